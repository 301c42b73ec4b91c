/*
 * Checks the sort keys that a Collator makes for a language tag by comparing them with each other
 * rather than looking at their bytes. Each test takes a collator from collator_for_language and
 * mostly turns texts into keys through one helper, which reports a failed conversion. Less-than on
 * two keys stands for sort order and equality for texts the collation does not tell apart. The
 * fallback tests also read rules_locale to see which rules a tag ended up with.
 */
#include "sorting/collator.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tessalytack::sorting;

// A refused text is recorded as a failure and gives a default key, so the test carries on with its
// other texts.
SortKey key(Collator& collator, std::string_view text) {
  auto made = collator.sort_key(text);
  EXPECT_TRUE(made.has_value()) << text;
  return made.value_or(SortKey{});
}

// Each list is in the order a reader of the language expects; neighbours must have rising keys.
TEST(Collator, OrdersTextsAsTheLanguageDoes) {
  const struct {
    const char* tag;
    std::vector<const char*> order;
  } cases[] = {
      {"en", {"apple", "Banana", "cote", "coté", "côte", "item 9", "item 10", "Item 11", "zebra"}},
      {"en", {"a2", "a10", "a10b", "a100"}},
      {"de", {"Apfel", "Äpfel", "Apfelsine", "Öl", "Zucker"}},
      {"de", {"ägg", "öl", "zebra"}},
      {"de", {"Teil 9", "Teil 10", "Teil 100"}},
      {"de-u-co-phonebk", {"Ad", "Äb"}}, // the phone book's ä is "ae"
      {"de", {"Äb", "Ad"}},
      {"sv", {"zebra", "ål", "äl", "öl"}},
      {"sv", {"del 9", "del 10", "Del 11"}},
      {"el", {"άλφα", "βήτα", "γάμμα", "ωμέγα"}},
      {"el", {"αλφα", "άλφα"}},
      {"el", {"μέρος 9", "μέρος 10"}},
      {"ja", {"abc", "あお", "いえ", "うみ", "漢字"}},
      {"ja", {"第9章", "第10章"}},
      {"not a tag", {"item 9", "item 10"}},
  };
  for (const auto& c : cases) {
    Collator collator = collator_for_language(c.tag);
    // Only neighbours are compared; since less-than on keys is transitive, eight checks prove the
    // first list of nine. "item 9" before "item 10" needs digits read as numbers, as character by
    // character 1 comes before 9.
    for (std::size_t i = 1; i < c.order.size(); ++i)
      EXPECT_LT(key(collator, c.order[i - 1]), key(collator, c.order[i]))
          << c.tag << ": " << c.order[i - 1] << " before " << c.order[i];
  }
}

TEST(Collator, LetterCaseDoesNotSeparateTexts) {
  const struct {
    const char* tag;
    const char* one;
    const char* other;
  } cases[] = {
      {"en", "Hello World", "hello world"},
      {"en", "HELLO", "hello"},
      {"de", "STRASSE", "strasse"},
      {"el", "ΟΔΟΣ", "οδοσ"},
      {"sv", "Ål", "ål"},
      {"en-u-kf-upper", "Hello", "hello"},
  };
  for (const auto& c : cases) {
    Collator collator = collator_for_language(c.tag);
    EXPECT_EQ(key(collator, c.one), key(collator, c.other)) << c.tag << ": " << c.one;
  }
}

TEST(Collator, TagsThatDoNotParseSortAsEnglish) {
  Collator english = collator_for_language("en");
  using namespace std::literals;
  // The sv suffix keeps the full length, so the last tag arrives as five characters. As a plain C
  // string it would end at the null and be read as a valid "sv".
  for (const std::string_view tag : {""sv, "not a tag"sv, "en_US"sv, "x"sv, "xx-yy-zz-qq-1234567890"sv, "sv\0de"sv}) {
    Collator collator = collator_for_language(tag);
    EXPECT_EQ(collator.rules_locale(), "en") << tag;
    for (const char* text : {"Äpfel", "item 10", "zebra"})
      EXPECT_EQ(key(collator, text), key(english, text)) << tag;
  }
  // Tags that do parse do not become English: a region falls back to its language, and a language
  // without rules of its own gets the root.
  EXPECT_EQ(collator_for_language("sv-SE").rules_locale(), "sv");
  EXPECT_EQ(collator_for_language("tlh").rules_locale(), "root");
}

TEST(Collator, RefusedPreferencesFallBackToTheRootCollation) {
  // ICU refuses the case-first value, so no collator for the language can be made: the root
  // collation is used without the numeric override.
  Collator collator = collator_for_language("en-u-kf-bogus");
  EXPECT_EQ(collator.rules_locale(), "root");
  // Without the numeric override digits compare one at a time, so 1 against 9 puts "10" first.
  EXPECT_LT(key(collator, "10"), key(collator, "9"));
  EXPECT_EQ(key(collator, "A"), key(collator, "a"));
}

TEST(Collator, RefusesInvalidUtf8AndKeysEmptyText) {
  Collator collator = collator_for_language("en");
  EXPECT_EQ(collator.sort_key("a\xff"), std::unexpected(SortKeyError::invalid_utf8));
  EXPECT_EQ(collator.sort_key("\xed\xa0\x80"), std::unexpected(SortKeyError::invalid_utf8)); // a lone surrogate
  EXPECT_LT(key(collator, ""), key(collator, "a"));
  // A key buffer that is reused keeps no bytes of a longer earlier key.
  SortKey reused;
  // The long text has to go first, or leftover bytes could not show up.
  ASSERT_TRUE(collator.sort_key("a much longer title than the next one", reused));
  ASSERT_TRUE(collator.sort_key("b", reused));
  EXPECT_EQ(reused, key(collator, "b"));
}

} // namespace
