/*
 * Checks how contains_matcher prepares a search needle and what contains_match then finds with it.
 * A needle with few written forms becomes ContainsVariants, a list of those forms, and other
 * needles become ContainsFolded, one folded text. The first two tests look inside the result to
 * see which kind was chosen, and the last goes through contains_match for both kinds.
 */
#include "values/contains_matcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tessalytack::values;
using ::testing::ElementsAre;

// A folded matcher gives an empty list, so a needle that took the wrong route fails its
// comparison.
std::vector<std::string> forms_of(const ContainsMatcher& matcher) {
  const auto* variants = std::get_if<ContainsVariants>(&matcher);
  return variants ? variants->forms : std::vector<std::string>{};
}

TEST(ContainsMatcher, ShortNeedlesBecomeWrittenForms) {
  // The forms of each letter multiply, 2 x 2 = 4 here, with the last letter changing fastest. The
  // needle's own case does not affect the list or its order.
  EXPECT_THAT(forms_of(contains_matcher("ab")), ElementsAre("ab", "aB", "Ab", "AB"));
  EXPECT_THAT(forms_of(contains_matcher("AB")), ElementsAre("ab", "aB", "Ab", "AB"));
  EXPECT_THAT(forms_of(contains_matcher("е")), ElementsAre("е", "Е", "ё", "Ё"));
  EXPECT_THAT(forms_of(contains_matcher("Ё")), ElementsAre("е", "Е", "ё", "Ё"));
  EXPECT_THAT(forms_of(contains_matcher("σ")), ElementsAre("σ", "Σ", "ς"));
  EXPECT_THAT(forms_of(contains_matcher("1-")), ElementsAre("1-"));
  EXPECT_THAT(forms_of(contains_matcher("")), ElementsAre(""));
  // Four letters with two forms each give 16, which is exactly the limit and still counts as
  // short.
  EXPECT_EQ(forms_of(contains_matcher("abcd")).size(), kMaxContainsVariants);
}

TEST(ContainsMatcher, LongOrIrregularNeedlesAreFolded) {
  const struct {
    const char* needle;
    const char* folded;
  } cases[] = {
      {"abcdE", "abcde"},             // 32 forms
      {"ΣΟΦΟΣ", "σοφοσ"}, {"ß", "ß"}, // upper case is two letters
      {"ı", "ı"},                     // upper case I lowers to a different letter
      {"aſ", "aſ"},                   // so does the long s
  };
  for (const auto& c : cases) {
    const ContainsMatcher matcher = contains_matcher(c.needle);
    const auto* folded = std::get_if<ContainsFolded>(&matcher);
    // The assertion has to stop the test here, because the pointer is read on the next line.
    ASSERT_NE(folded, nullptr) << c.needle;
    EXPECT_EQ(folded->needle, c.folded);
  }
}

TEST(ContainsMatcher, MatchesWhateverTheCaseAndLetterVariant) {
  const struct {
    const char* needle;
    const char* value;
    bool matches;
  } cases[] = {
      {"ab", "xAbx", true},
      {"ab", "xaBx", true},
      {"ab", "a b", false},
      {"", "anything", true},
      {"", "", true},
      {"е", "Ёлка", true},
      {"е", "ёлка", true},
      {"ё", "ЕЛКА", true},
      {"ё", "дом", false},
      {"σ", "ΟΔΟΣ", true},
      {"σ", "οδός", true},
      {"hello", "say HeLLo there", true},   // folded
      {"hello", "say hel lo there", false}, // folded
      {"ёлочка", "ЕЛОЧКА", true},           // folded, with ё
      {"straße", "STRASSE", false},         // no full case folding
      {"straße", "STRAẞE", true},           // capital sharp s lowers to ß
      {"ΣΟΦΟΣ", "σοφος", true},
      {"é", "E\u0301", false}, // no normalisation
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains_match(contains_matcher(c.needle), c.value), c.matches) << c.needle << " in " << c.value;
}

} // namespace
