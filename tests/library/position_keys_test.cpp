/*
 * Checks the text keys that hold a list in order: a new key must sort strictly between its
 * neighbours, and a damaged list must become valid and increasing with the fewest rewrites. Keys
 * are digits in base 62 written with 0-9, A-Z and a-z, whose byte order equals their digit order,
 * so plain string comparison sorts them. Tables of worked examples fix the exact results. Seeded
 * random runs check the general rules, with KeySource for input and a separate longest-run count
 * as the yardstick.
 */
#include "library/collections/position_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tessalytack::library {
namespace {

using Bound = std::optional<std::string_view>;
constexpr std::nullopt_t kAbsent = std::nullopt;

TEST(PositionKeys, DigitValues) {
  EXPECT_EQ(key_digit('0'), 0);
  EXPECT_EQ(key_digit('9'), 9);
  EXPECT_EQ(key_digit('A'), 10);
  EXPECT_EQ(key_digit('Z'), 35);
  EXPECT_EQ(key_digit('a'), 36);
  EXPECT_EQ(key_digit('z'), 61);
  // A character outside the alphabet has the value of '0', so the digit value cannot tell whether
  // a key is valid.
  for (unsigned char outside : {'!', '/', ':', '@', '[', '`', '{', '~', '\0', '\xC3', '\xFF'})
    EXPECT_EQ(key_digit(outside), 0) << int(outside);
}

TEST(PositionKeys, Validity) {
  for (std::string_view key : {"1", "V", "z", "0V", "00V", "a1V", "zzzz"})
    EXPECT_TRUE(is_valid_key(key)) << key;
  // A trailing '0' is refused because no key fits between "1" and "10". Leading zeros are fine and
  // make room below "1".
  for (std::string_view key : {"", "0", "10", "x0", "a-b", "a b", "\xC3\xA9", "V\n"})
    EXPECT_FALSE(is_valid_key(key)) << key;
}

struct BetweenCase {
  Bound lower;
  Bound upper;
  std::string_view expected;
};

TEST(PositionKeys, KeyBetweenExamples) {
  // The middle digit rounds up: 5 and 8 give 6.5, so 7. An absent lower bound counts as 0 and an
  // absent upper one as 62, so two absent bounds give 31, which is V. Neighbouring digits leave no
  // room, so "1" and "2" keep the 1 and add V. An upper bound equal to the lower one counts as
  // absent: for "a" twice, 36 and 62 give 49, which is n.
  const BetweenCase cases[] = {
      {kAbsent, kAbsent, "V"},
      {"1", "2", "1V"},
      {"a", kAbsent, "n"},
      {kAbsent, "V", "G"},
      {"z", kAbsent, "zV"},
      {"1", "2V", "2"},
      {"a1", "a2", "a1V"},
      {"aV", "b", "al"},
      {"a", "a", "n"},
      {kAbsent, "1", "0V"},
      {kAbsent, "01", "00V"},
      {"b", "a", "b"},
      {"", kAbsent, "V"},
      {"", "V", "G"},
      {"1", "", "W"},
      {"", "", "V"},
      {"a", "a000", "n"},
      {"ab", "a", "n"},
      {"zz", kAbsent, "zzV"},
      {"5", "8", "7"},
      {"8", kAbsent, "Z"},
      {"8", "Z", "M"},
      {"1", "1V", "1G"},
      {"1V", "2", "1l"},
      // A non-ASCII upper bound (damaged data) counts as absent so the answer stays valid text.
      {"a", "\xC3\xA9", "n"},
  };
  for (const BetweenCase& c : cases)
    EXPECT_EQ(key_between(c.lower, c.upper), c.expected)
        << "lower " << c.lower.value_or("<absent>") << " upper " << c.upper.value_or("<absent>");
}

struct SpreadCase {
  Bound lower;
  Bound upper;
  std::size_t count;
  std::vector<std::string> expected;
};

TEST(PositionKeys, KeysBetweenExamples) {
  // The lists follow from halving: the middle key first, then each side. Two keys between F (15)
  // and T (29) start with 22, which is M. The one left goes below it, where 15 and 22 give 18.5,
  // rounded up to 19, which is J.
  const SpreadCase cases[] = {
      {"1", "2", 3, {"1G", "1V", "1l"}},
      {kAbsent, kAbsent, 3, {"G", "V", "l"}},
      {kAbsent, kAbsent, 7, {"8", "G", "O", "V", "d", "l", "t"}},
      {kAbsent, kAbsent, 0, {}},
      {kAbsent, kAbsent, 1, {"V"}},
      {kAbsent, kAbsent, 2, {"G", "V"}},
      {"", "", 3, {"G", "V", "l"}},
      {"F", "T", 2, {"J", "M"}},
      {"5", "8", 2, {"6", "7"}},
      {"8", kAbsent, 2, {"M", "Z"}},
  };
  for (const SpreadCase& c : cases)
    EXPECT_EQ(keys_between(c.lower, c.upper, c.count), c.expected) << "count " << c.count;
}

TEST(PositionKeys, ThousandKeysBetweenAbsentBoundsStayShort) {
  // One digit gives 61 valid keys and two give 62 * 61 = 3782 more, so a thousand fit in two
  // digits if they are spread evenly.
  const std::vector<std::string> keys = keys_between(kAbsent, kAbsent, 1000);
  ASSERT_EQ(keys.size(), 1000u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(is_valid_key(keys[i])) << keys[i];
    EXPECT_LE(keys[i].size(), 2u) << keys[i];
    if (i > 0) {
      EXPECT_LT(keys[i - 1], keys[i]);
    }
  }
}

// Random valid keys, biased towards the places where the digit step has no room: shared
// prefixes, runs of '0' and 'z', and bounds that extend each other.
class KeySource {
public:
  explicit KeySource(unsigned seed) : random_(seed) {}

  std::string key() {
    std::string key;
    const std::size_t length = pick(1, 5);
    for (std::size_t i = 0; i < length; ++i)
      key += digit();
    return finish(std::move(key));
  }

  // A key near `other`: a prefix of it, an extension, or one digit changed.
  std::string near(const std::string& other) {
    std::string key = other;
    switch (pick(0, 3)) {
    case 0:
      // Needs a non-empty key, which finish() guarantees for keys made here.
      key.resize(pick(1, key.size()));
      break;
    case 1:
      for (std::size_t i = pick(1, 3); i > 0; --i)
        key += digit();
      break;
    default:
      key[pick(0, key.size() - 1)] = digit();
      break;
    }
    return finish(std::move(key));
  }

  std::size_t pick(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

private:
  char digit() {
    // Half of the draws on average are '0', 'z' or '1', the digits at the edges of the range.
    switch (pick(0, 5)) {
    case 0:
      return '0';
    case 1:
      return 'z';
    case 2:
      return '1';
    default:
      return kKeyAlphabet[pick(0, 61)];
    }
  }

  // Turns a string of digits into a valid key. One of zeros alone, such as "000", ends up empty
  // and is replaced by a random digit other than '0'.
  std::string finish(std::string key) {
    while (!key.empty() && key.back() == '0')
      key.pop_back();
    return key.empty() ? std::string(1, kKeyAlphabet[pick(1, 61)]) : key;
  }

  // A fixed seed repeats the same run, though the distribution may pick differently with another
  // standard library.
  std::mt19937 random_;
};

TEST(PositionKeys, KeyBetweenValidBoundsIsStrictlyBetween) {
  KeySource source(20261215);
  int pairs = 0;
  while (pairs < 20000) {
    std::string lower = source.key();
    std::string upper = source.pick(0, 1) == 0 ? source.near(lower) : source.key();
    // Nothing lies between equal keys, so such a pair is not counted.
    if (lower == upper)
      continue;
    if (upper < lower)
      std::swap(lower, upper);
    ++pairs;
    const std::string between = key_between(lower, upper);
    ASSERT_TRUE(is_valid_key(between)) << lower << " " << upper << " gave " << between;
    ASSERT_LT(lower, between) << upper;
    ASSERT_LT(between, upper) << lower;

    const std::string above = key_between(lower, kAbsent);
    ASSERT_TRUE(is_valid_key(above)) << above;
    ASSERT_LT(lower, above);
    const std::string below = key_between(kAbsent, upper);
    ASSERT_TRUE(is_valid_key(below)) << below;
    ASSERT_LT(below, upper);

    const std::vector<std::string> spread = keys_between(lower, upper, source.pick(1, 12));
    ASSERT_LT(lower, spread.front());
    ASSERT_LT(spread.back(), upper);
    for (std::size_t i = 0; i < spread.size(); ++i) {
      ASSERT_TRUE(is_valid_key(spread[i])) << spread[i];
      if (i > 0) {
        ASSERT_LT(spread[i - 1], spread[i]);
      }
    }
  }
}

using Keys = std::vector<std::optional<std::string>>;

struct RepairCase {
  Keys keys;
  std::vector<KeyRepair> expected;
};

TEST(PositionKeys, RepairExamples) {
  // In the first list 5 and the first 8 stay. Positions 1 and 2 get keys between them, 6 and 7,
  // and the last two go above 8 as M and Z.
  const RepairCase cases[] = {
      {{"5", std::nullopt, "3", "8", "8", "x0"}, {{1, "6"}, {2, "7"}, {4, "M"}, {5, "Z"}}},
      {{"8", "8", "9"}, {{1, "8V"}}},
      {{}, {}},
      {{"1", "2", "V"}, {}},
      {{std::nullopt, std::nullopt, std::nullopt}, {{0, "G"}, {1, "V"}, {2, "l"}}},
      {{"", "x0", "a b"}, {{0, "G"}, {1, "V"}, {2, "l"}}},
      // Keys with characters outside the alphabet never survive.
      {{"1", "5!", "9"}, {{1, "5"}}},
      {{"V", "l", std::nullopt, std::nullopt}, {{2, "p"}, {3, "t"}}},
      {{std::nullopt, "V"}, {{0, "G"}}},
      {{"l", "V"}, {{1, "t"}}},
  };
  for (const RepairCase& c : cases)
    EXPECT_EQ(repair_keys(c.keys), c.expected) << "list of " << c.keys.size();
}

// Longest strictly increasing run of valid keys, by patience sorting.
std::size_t longest_increasing_valid_run(const Keys& keys) {
  // tails[n] is the smallest key that ends a run of n + 1 keys.
  std::vector<std::string> tails;
  for (const std::optional<std::string>& key : keys) {
    if (!key || !is_valid_key(*key))
      continue;
    // lower_bound finds an equal key too, which is replaced and not extended, so duplicates do not
    // lengthen the run.
    auto at = std::ranges::lower_bound(tails, *key);
    if (at == tails.end())
      tails.push_back(*key);
    else
      *at = *key;
  }
  return tails.size();
}

TEST(PositionKeys, RepairMakesAnyListValidAndIncreasingWithFewestWrites) {
  KeySource source(7);
  for (int round = 0; round < 3000; ++round) {
    Keys keys(source.pick(0, 12));
    for (std::optional<std::string>& key : keys) {
      switch (source.pick(0, 6)) {
      case 0:
        break; // no key
      case 1:
        key = source.key() + "0";
        break;
      case 2:
        key = round % 2 == 0 ? "a-b" : "";
        break;
      default:
        key = source.key();
      }
    }
    Keys repaired = keys;
    const std::vector<KeyRepair> repairs = repair_keys(keys);
    for (std::size_t i = 0; i < repairs.size(); ++i) {
      ASSERT_LT(repairs[i].position, keys.size());
      if (i > 0) {
        ASSERT_LT(repairs[i - 1].position, repairs[i].position);
      }
      repaired[repairs[i].position] = repairs[i].key;
    }
    // Keys on a longest increasing run can stay, and the others must be rewritten. The first
    // repair example has six keys and a run of two, so four repairs.
    ASSERT_EQ(repairs.size(), keys.size() - longest_increasing_valid_run(keys));
    for (std::size_t i = 0; i < repaired.size(); ++i) {
      ASSERT_TRUE(repaired[i] && is_valid_key(*repaired[i]));
      if (i > 0) {
        ASSERT_LT(*repaired[i - 1], *repaired[i]);
      }
    }
  }
}

TEST(PositionKeys, AnyValidKey) {
  EXPECT_FALSE(any_valid_key(Keys{}));
  EXPECT_FALSE(any_valid_key(Keys{std::nullopt, "x0", "", "a?"}));
  EXPECT_TRUE(any_valid_key(Keys{std::nullopt, "x0", "V"}));
}

} // namespace
} // namespace tessalytack::library
