/*
 * Pins down the exact text that small value helpers produce or accept: UTC timestamps, version 7
 * uids, id lists, decimal ids and case folding. Several tests run a table of inputs against exact
 * outputs. The uid tests that need known bits call next_uid_bytes with their own UidCounterState
 * and a scripted random source, while the thread test goes through new_uid, which takes neither.
 */
#include "values/fold.hpp"
#include "values/id_text.hpp"
#include "values/timestamp.hpp"
#include "values/uid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;
using namespace tessalytack::values;

TEST(Timestamp, FixedFormInUtcWithCutMilliseconds) {
  const sys_days pi_day = year{2025} / March / 14;
  const sys_days new_year = year{2025} / January / 1;
  const struct {
    UtcTime time;
    const char* text;
  } cases[] = {
      {pi_day + 9h + 26min + 53s + 589ms, "2025-03-14T09:26:53.589Z"},
      {pi_day + 9h + 26min + 53s + 589900us, "2025-03-14T09:26:53.589Z"},
      {pi_day + 23h + 59min + 59s + 999900us, "2025-03-14T23:59:59.999Z"},
      {new_year, "2025-01-01T00:00:00.000Z"},
      // 00:30 local time in a zone one hour east of UTC.
      {new_year + 30min - 1h, "2024-12-31T23:30:00.000Z"},
      {sys_days{year{2024} / February / 29} + 1ns, "2024-02-29T00:00:00.000Z"},
      {sys_days{year{1970} / January / 1}, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_timestamp(c.time), c.text);
}

TEST(Timestamp, NowIsTheCurrentTimeAsText) {
  const std::string before = format_timestamp(system_clock::now());
  const std::string now = now_timestamp();
  const std::string after = format_timestamp(system_clock::now());
  // The form has a fixed width of 24 characters with zero padding, so comparing the strings
  // compares the times, which the next two checks rest on.
  EXPECT_EQ(now.size(), 24u);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// A random source that answers the given values in turn, then repeats the last.
RandomBits script(std::vector<std::uint64_t> values) {
  // The position sits behind a shared_ptr because the lambda's captures are const when it is
  // called, and copies of it go on through one sequence. Two values a, b are answered as a, b, b,
  // b. The list must not be empty, as size() - 1 would wrap around.
  auto index = std::make_shared<std::size_t>(0);
  return [values = std::move(values), index] { return values[std::min(values.size() - 1, (*index)++)]; };
}

TEST(Uid, BitLayoutOfVersion7WithCounter) {
  UidCounterState state;
  // The restart keeps 41 bits (0x1AB_CDEF_0123 after masking); the tail keeps 32 (0x89ABCDEF).
  const auto random = script({0xFFFF'FFAB'CDEF'0123, 0x0123'4567'89AB'CDEF});
  // The first draw sets the counter and the second fills the random tail.
  const std::string uid = uid_text(next_uid_bytes(state, 0x0193'2B4C'5D6E, random));
  // 48 bits of millis, 7, counter >> 30 (0x6AF), variant 10 + the counter's low 30 bits (0x0DEF0123), random.
  EXPECT_EQ(uid, "01932b4c-5d6e-76af-8def-012389abcdef");
  EXPECT_EQ(state.millis, 0x0193'2B4C'5D6Eu);
  EXPECT_EQ(state.counter, 0x1AB'CDEF'0123u);
}

TEST(Uid, CounterRestartsCountsOnAndNeverGoesBack) {
  UidCounterState state;
  // A restart takes two draws, counter then tail; counting on takes one, for the tail. So 0x10 and
  // 0x11 go to the first step, 0x12 and 0x13 to the next two tails, and 0x14 and 0x15 to the
  // restart at 1001. The all-ones value is left for the full counter at the end.
  const auto random = script({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xFFFF'FFFF'FFFF'FFFF});
  const struct {
    std::uint64_t now;
    std::uint64_t millis;
    std::uint64_t counter;
  } steps[] = {
      {1000, 1000, 0x10}, // a new millisecond restarts at random
      {1000, 1000, 0x11}, // the same millisecond counts on
      {990, 1000, 0x12},  // a clock that went back keeps the last millisecond
      {1001, 1001, 0x14},
  };
  std::string previous;
  for (const auto& step : steps) {
    const std::string uid = uid_text(next_uid_bytes(state, step.now, random));
    EXPECT_EQ(state.millis, step.millis);
    EXPECT_EQ(state.counter, step.counter);
    // Lower-case hex of fixed width sorts as the bytes do, so comparing the text checks the order
    // of the uids themselves.
    EXPECT_GT(uid, previous);
    previous = uid;
  }
  // A full counter moves the millisecond on and restarts below 2^41.
  state = {5000, (std::uint64_t{1} << 42) - 1};
  const std::string uid = uid_text(next_uid_bytes(state, 5000, random));
  EXPECT_EQ(state.millis, 5001u);
  // The all-ones draw is cut to 41 bits. The counter has 42, so even this highest start leaves
  // 2^41 steps before it is full again.
  EXPECT_EQ(state.counter, (std::uint64_t{1} << 41) - 1);
  EXPECT_GT(uid, previous);
}

TEST(Uid, SameMillisecondSharesThePrefixAndKeepsOrder) {
  UidCounterState state;
  // 0x20 is the counter, 0x99 the first tail and 0x07 the second. The second tail is the smaller
  // one, so the order can only come from the counter going from 0x20 to 0x21.
  const auto random = script({0x20, 0x99, 0x07});
  const std::string first = uid_text(next_uid_bytes(state, 1'700'000'000'000, random));
  const std::string second = uid_text(next_uid_bytes(state, 1'700'000'000'000, random));
  EXPECT_EQ(first.substr(0, 14), second.substr(0, 14)); // 13 hex digits and one hyphen
  EXPECT_LT(first, second);
}

TEST(Uid, ManyThreadsGetDistinctIncreasingUids) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12'500;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // Each jthread joins when this vector is destroyed at the end of the inner block, so the lists
    // are complete before they are read. Each thread appends to its own list only and needs no
    // lock.
    std::vector<std::jthread> threads;
    for (auto& list : made)
      threads.emplace_back([&list] {
        for (int i = 0; i < kPerThread; ++i)
          list.push_back(new_uid());
      });
  }
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> all;
  for (const auto& list : made) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), std::less_equal<>{}) &&
                std::adjacent_find(list.begin(), list.end()) == list.end());
    EXPECT_TRUE(std::regex_match(list.front(), form)) << list.front();
    EXPECT_TRUE(std::regex_match(list.back(), form)) << list.back();
    all.insert(list.begin(), list.end());
  }
  // The set drops duplicates, so 8 * 12,500 = 100,000 entries mean that no uid was given twice,
  // within a thread or across them.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  EXPECT_GT(new_uid(), *all.rbegin());
}

TEST(IdText, JsonArrayKeepsOrderAndRepeats) {
  EXPECT_EQ(ids_to_json({}), "[]");
  const std::int64_t ids[] = {3, 17, 42};
  EXPECT_EQ(ids_to_json(ids), "[3,17,42]");
  // Negative ids are written as they are, although parse_i64_text below refuses a minus sign.
  const std::int64_t mixed[] = {9, -1, 9, INT64_MAX};
  EXPECT_EQ(ids_to_json(mixed), "[9,-1,9,9223372036854775807]");
}

TEST(IdText, StrictDecimalReader) {
  // The limit is on digits, not on the value: 1000000000000000000 would fit in 64 bits but has 19
  // digits, while any number of 18 digits fits.
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"000000000000000001", 1},
      {"999999999999999999", 999999999999999999},
      {"1000000000000000000", std::nullopt}, // 19 digits
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt}, // an Arabic-Indic digit
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_i64_text(c.text), c.value) << '"' << c.text << '"';
}

TEST(Fold, LowerCasePerCharacterWithTwoSubstitutions) {
  // The substitutions are ё to е and final ς to σ. A result can be longer than its input: İ
  // becomes i and U+0307. The invalid byte 0xFF becomes U+FFFD; its literal is split because the
  // hex escape would otherwise take in the b.
  const struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"Ёлка", "елка"},
      {"ЁЖИК", "ежик"},
      {"ё", "е"},
      {"ΟΔΟΣ", "οδοσ"},
      {"ΣΟΦΟΣ", "σοφοσ"}, // no final form at the end of the word
      {"οδός", "οδόσ"},
      {"ς", "σ"},
      {"Straße", "straße"},
      {"\u1E9E", "ß"}, // capital sharp s
      {"Éclair", "éclair"},
      {"E\u0301CLAIR", "e\u0301clair"}, // no normalisation
      {"İzmir", "i\u0307zmir"},
      {"ABC 12", "abc 12"},
      {"", ""},
      {"a\xff"
       "b",
       "a\uFFFDb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folded(c.text), c.folded) << c.text;
  // fold_text appends, so what the string held before must stay.
  std::string out = "kept:";
  fold_text("ЁЖ", out);
  EXPECT_EQ(out, "kept:еж");
}

} // namespace
