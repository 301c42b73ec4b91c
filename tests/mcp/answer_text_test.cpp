// The texts of tool answers: what cleaning drops and keeps, where a cut falls, how many items fit
// one answer and the sentence a library failure becomes.
#include "db/result_codes.hpp"
#include "mcp/library_failure.hpp"
#include "mcp_tools/answer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack::mcp {
namespace {

using mcp_tools::clean_text;
using mcp_tools::cut_text;
using mcp_tools::fit_answer_budget;

// Runs the helpers that shape answer texts against fixed tables, with no database behind them.
// Cutting gets raw text and a character limit, so one table covers cleaning and cutting together;
// cleaning is then called by itself. The budget check gets lists of JSON values and returns how
// many fit one answer. The last test turns database errors into the sentence an assistant reads,
// where the error kind decides the wording and the raw message stays out.
TEST(AnswerText, CleansThenCutsByCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The broken-bytes literal is split after \xFF because a hexadecimal escape takes every hex
  // digit that follows, so a "b" in the same literal would join it.
  const Case cases[] = {
      {"cut", "abc", 2, "ab\u2026"},
      {"exactly the limit", "abc", 3, "abc"},
      {"zero-width space before counting", "a\u200Bbc", 3, "abc"},
      {"carriage return dropped, tab and line feed kept", "a\r\n\tb", 10, "a\n\tb"},
      {"controls, C1, marks, isolates and the byte-order mark",
       std::string("x\x01\x1F\x7F") + "\u0085\u200E\u202A\u202E\u2066\u2069\uFEFFy", 10, "xy"},
      {"dashes, quotes and separators stay", "\u2010\u2014\u201C\u2028\u2029", 5, "\u2010\u2014\u201C\u2028\u2029"},
      {"an emoji at the limit stays whole", "ab\U0001F600cd", 3, "ab\U0001F600\u2026"},
      {"invisible tag characters", "Read\U000E0049\U000E0047\U000E004E me", 20, "Read me"},
      {"a subdivision flag loses its tags", "\U0001F3F4\U000E0067\U000E0062\U000E007F", 5, "\U0001F3F4"},
      {"bytes that are no UTF-8",
       "a\xFF"
       "b",
       5, "a\uFFFDb"},
  };
  // The limit counts code points after cleaning, and the ellipsis comes on top: "abc" at 2 gives
  // two letters and the ellipsis, while "a", a zero-width space and "bc" at 3 is exactly three
  // characters and stays uncut.
  for (const Case& c : cases)
    EXPECT_EQ(cut_text(c.text, c.limit), c.expected) << c.what;
  EXPECT_EQ(clean_text("\u200Babc\u2026"), "abc\u2026");
}

TEST(AnswerText, BudgetCountsCompactBytesAndASeparatorPerItem) {
  // A JSON string's compact text is its content and two quotes.
  const auto text_of_length = [](std::size_t length) { return nlohmann::json(std::string(length - 2, 'x')); };
  // The single item meets the budget exactly: 1,024 + 64,511 + 1 separator = 65,536. One byte more
  // makes 65,537, and nothing fits.
  const std::vector<nlohmann::json> fits{text_of_length(64511)};
  const std::vector<nlohmann::json> over{text_of_length(64512)};
  EXPECT_EQ(fit_answer_budget(std::span<const nlohmann::json>(fits)), 1u);
  EXPECT_EQ(fit_answer_budget(std::span<const nlohmann::json>(over)), 0u);
  // An empty list gives 0 as well, so 0 alone does not mean that an item was too large.
  EXPECT_EQ(fit_answer_budget(std::span<const nlohmann::json>()), 0u);

  std::vector<nlohmann::json> many(100, text_of_length(1000));
  // 1,024 + 64 × 1,001 = 65,088; a 65th item passes 65,536.
  EXPECT_EQ(fit_answer_budget(std::span<const nlohmann::json>(many)), 64u);
}

TEST(AnswerText, LibraryFailuresNameTheirKind) {
  using db::DbError;
  using db::DbErrorKind;
  namespace code = db::result_code;
  struct Case {
    DbError error;
    const char* kind;
  };
  const Case cases[] = {
      {DbError::from_sqlite(code::constraint_foreign_key, "FOREIGN KEY constraint failed"), "NotFound"},
      {DbError::from_sqlite(code::constraint_primary_key, "PRIMARY KEY"), "Conflict"},
      {DbError::from_sqlite(code::constraint_unique, "UNIQUE"), "Conflict"},
      {DbError::from_sqlite(code::busy, "busy"), "DatabaseBusy"},
      {DbError::from_sqlite(code::locked, "locked"), "DatabaseBusy"},
      {DbError::from_sqlite(code::read_only, "readonly"), "ReadOnly"},
      {DbError::from_sqlite(code::full, "full"), "DiskFull"},
      {DbError::from_sqlite(code::constraint | (1 << 8), "CHECK constraint failed"), "InvalidRequest"},
      {DbError::from_sqlite(code::corrupt, "malformed"), "DatabaseError"},
      {DbError::of(DbErrorKind::WrongType, "column 0 is not text"), "DatabaseError"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(library_failure_text(c.error),
              std::string("Tessaly Tack could not use its library (") + c.kind + "). Try again later.")
        << c.error.message;
  // A missing row has its own sentence, without a kind or the advice to try again.
  EXPECT_EQ(library_failure_text(DbError::of(DbErrorKind::NoRows, "no row")),
            "Tessaly Tack has no such bookmark outside the trash.");
}

} // namespace
} // namespace tessalytack::mcp
