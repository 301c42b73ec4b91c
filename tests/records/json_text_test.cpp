// Strings and whole records written straight into JSON text come out as the record writer writes
// their values.
#include "records/json_text.hpp"

#include "helpers.hpp"
#include "records/edits.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tessalytack::records {
namespace {

TEST(JsonText, StringsAreWrittenAsTheRecordWriterWritesThem) {
  using namespace std::string_literals;
  std::string every_control;
  for (char c = 0; c < 0x20; ++c)
    every_control += c;
  for (const std::string& text : {""s, "plain"s, "\"quoted\" \\ back/slash"s, every_control, "\x7f del"s,
                                  "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"s,
                                  // Not UTF-8: a lone continuation byte, a cut sequence, an
                                  // overlong form, a surrogate, and a bad byte after good ones.
                                  "a\x80z"s, "cut \xe2\x82"s, "\xc0\xaf"s, "\xed\xa0\x80"s, "\xc3\xa9\xff\"\n"s}) {
    const std::string whole = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string written = "[";
    append_json_string_content(written, text);
    EXPECT_EQ(written, "[" + whole.substr(1, whole.size() - 2)) << whole;
  }
}

// Plain bytes are passed over several at a time, so each byte that needs a look is tried at every
// place in and across those steps.
TEST(JsonText, EveryByteThatNeedsALookIsFoundWhereverItStands) {
  using namespace std::string_literals;
  for (const std::string& odd : {"\""s, "\\"s, "\x1f"s, "\n"s, "\xc3\xa9"s, "\xff"s, "\xe2\x82"s, "\x7f"s}) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text(24, 'a');
      text.insert(at, odd);
      const std::string whole = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
      std::string written;
      append_json_string_content(written, text);
      EXPECT_EQ(written, whole.substr(1, whole.size() - 2)) << at;
    }
  }
}

// The text form of a value is the compact text of its value form, byte for byte.
template <class T> void expect_same_text(const T& value) {
  EXPECT_EQ(to_json_text(value), compact_json(to_json(value)));
}

TEST(JsonText, RecordsAreWrittenAsTheirValuesWouldBe) {
  using namespace std::string_literals;
  Bookmark full = testing::bare_bookmark(-9'007'199'254'740'993);
  full.url = "https://example.org/\"a\"?q=\\x";
  full.title = "Caf\xc3\xa9 \xe2\x80\xa8 line\nbreak\ttab \x01 \x7f \xf0\x9f\x98\x80";
  full.description = "bad \xc3 byte \xff and more \"";
  full.image_url = ""s;
  full.site_name = "港町";
  full.notes = std::string("nul \0 inside", 13);
  full.is_favorite = true;
  full.collection_id = std::numeric_limits<std::int64_t>::max();
  full.tags = std::vector<std::string>{"a", "b \"c\"", "\xed\xa0\x80"};
  full.revision = std::numeric_limits<std::int64_t>::min();
  full.triaged_at = "2024-05-02T00:00:00.000Z";
  full.source_name = "Firefox";
  full.title_key = "0A1B";
  full.reading_progress = 0.1;
  Bookmark without_tags = testing::bare_bookmark(7);
  Bookmark no_tags = testing::bare_bookmark(8);
  no_tags.tags = std::vector<std::string>{};
  for (const double progress : {0.0, -0.0, 1.0, 0.5, 1.0 / 3.0, 1e-300, 1.7976931348623157e308, 123456789.125,
                                std::nan(""), std::numeric_limits<double>::infinity()}) {
    Bookmark read = testing::bare_bookmark(9);
    read.reading_progress = progress;
    expect_same_text(read);
  }
  for (const Bookmark& bookmark : {full, without_tags, no_tags})
    expect_same_text(bookmark);
  expect_same_text(std::vector<Bookmark>{full, without_tags});
  expect_same_text(std::vector<Bookmark>{});
  expect_same_text(ChangeEvent{ChangeKind::updated, full.id, full.revision, full});
  expect_same_text(ChangeEvent{ChangeKind::deleted, 4, 5, std::nullopt});
  expect_same_text(UndoOutcome{UndoUndone{UndoAction::trash, {full, no_tags}}});
  expect_same_text(UndoOutcome{UndoNothing{}});
  expect_same_text(Collection{3, "Work \"x\"", "#fff", std::nullopt, 0, "t", 1, std::nullopt});
  expect_same_text(Page{{full, no_tags}, 2, PageCursor{"2024", 9, "KEY"}, std::vector<std::int64_t>{0, 5, -1}});
  expect_same_text(Page{{}, std::nullopt, std::nullopt, std::nullopt});
}

} // namespace
} // namespace tessalytack::records
