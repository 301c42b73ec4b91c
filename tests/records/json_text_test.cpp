// Strings written straight into JSON text come out as the record writer writes them.
#include "records/json_text.hpp"

#include "records/json_form.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tessalytack::records
