/*
 * Checks how the encoding of an HTML page is chosen and how its bytes then become UTF-8 text. The
 * first table compares only the chosen encoding's name, the second the decoded text, and the last
 * test sends plain ASCII through a list of labels. Both tables pair raw page bytes with an
 * optional Content-Type value, where nullopt means there is no header to consult.
 */
#include "html/charset.hpp"

#include <gmock/gmock.h>

#include <string>

using namespace tessalytack;
using html::Encoding;
using namespace std::string_literals;

namespace {

std::optional<std::string> type(std::string_view text) { return std::string(text); }

// A byte order mark beats the header, and the header beats a meta tag. Only the first charset
// parameter counts: in "charset=foo; charset=utf-8" the unknown foo leaves the choice to the meta
// tag, giving EUC-KR. A utf-16 meta gives UTF-8, since a tag readable as ASCII cannot sit in
// UTF-16 text. With nothing declared, valid UTF-8 stays UTF-8 and other bytes give windows-1252; a
// sequence merely cut off at the end, such as a lone E9, still counts as valid.
TEST(Charset, ChoosesByMarkThenHeaderThenMetaThenValidity) {
  // The 16400 spaces put the tag too far into the page to be considered, so koi8-r is not chosen
  // and the bytes decide.
  const std::string late_meta = std::string(16400, ' ') + "<meta charset=koi8-r>";
  const struct {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string_view chosen;
  } cases[] = {
      {"\xEF\xBB\xBFh\xE9llo", type("text/html; charset=iso-8859-2"), "UTF-8"},
      {"\xFF\xFEh\0i\0"s, std::nullopt, "UTF-16LE"},
      {"\xFE\xFF\0h"s, std::nullopt, "UTF-16BE"},
      {"<p>", type("text/html; CHARSET=\"Shift_JIS\""), "Shift_JIS"},
      {"<p>", type("text/html;charset= 'windows-1251' "), "windows-1251"},
      {"<p>", type("text/html; charset=utf-16"), "UTF-16LE"},
      {"<meta charset=euc-kr>", type("text/html; charset=foo; charset=utf-8"), "EUC-KR"},
      {"<meta charset=euc-kr>", type("text/html; name; charset=latin1"), "windows-1252"},
      {"<HEAD><META CHARSET=\"Windows-1251\"/>", std::nullopt, "windows-1251"},
      {"<meta http-equiv=Content-Type content='text/html; charset=gb2312'>", std::nullopt, "GBK"},
      {"<meta name=x content=charset><meta charset=big5>", std::nullopt, "Big5"},
      {"<meta charset=utf-16>", std::nullopt, "UTF-8"},
      {"<meta charset=x-user-defined>", std::nullopt, "windows-1252"},
      {"<meta charset=nonsense><meta charset=iso-8859-7>", std::nullopt, "ISO-8859-7"},
      {late_meta, std::nullopt, "UTF-8"},
      {late_meta + "\xE9 ", std::nullopt, "windows-1252"},
      {"caf\xC3\xA9 \xE2\x82", std::nullopt, "UTF-8"},
      {"ab\xE9 cd", std::nullopt, "windows-1252"},
      {"\xE9", std::nullopt, "UTF-8"},
      {"", std::nullopt, "UTF-8"},
  };
  for (const auto& each : cases)
    EXPECT_EQ(html::choose_html_encoding(each.bytes, each.content_type).name(), each.chosen) << each.bytes;
}

// The iso-8859-1 label decodes as windows-1252, so 80 becomes the euro sign, while 81 becomes
// U+0081. For iso-2022-kr a non-empty body turns into a single replacement character and an empty
// one stays empty.
TEST(Charset, DecodesEachEncodingAndReplacesWhatItCannotRead) {
  const struct {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBFh\xC3\xA9", type("text/html; charset=iso-8859-2"), "h\xC3\xA9"},
      {"\xFF\xFEh\0i\0"s, std::nullopt, "hi"},
      {"\xCF\xF0\xE8\xE2\xE5\xF2", type("text/html; charset=windows-1251"),
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\x93\xFA\x96\x7B", type("text/html; charset=shift_jis"), "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\x80\x81 \xE9", type("text/html; charset=iso-8859-1"), "\xE2\x82\xAC\xC2\x81 \xC3\xA9"},
      {"caf\xC3\xA9 \xE2\x82", std::nullopt, "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"ok\xFF", type("text/html; charset=utf-8"), "ok\xEF\xBF\xBD"},
      {"abc", type("text/html; charset=iso-2022-kr"), "\xEF\xBF\xBD"},
      {"", type("text/html; charset=iso-2022-kr"), ""},
  };
  for (const auto& each : cases)
    EXPECT_EQ(html::decode_html(each.bytes, each.content_type).text, each.text) << each.bytes;
  // The header's encoding is reported even when there are no bytes to decode.
  EXPECT_EQ(html::decode_html("", type("text/html; charset=koi8-r")).encoding.name(), "KOI8-R");
}

TEST(Charset, EveryEncodingDecodesPlainAscii) {
  // Each label table entry must reach a working decoder, or its pages would come out empty.
  for (std::string_view label :
       {"utf-8",         "ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",     "iso-8859-5",
        "iso-8859-6",    "iso-8859-7",   "iso-8859-8",   "logical",      "iso-8859-10",    "iso-8859-13",
        "iso-8859-14",   "iso-8859-15",  "iso-8859-16",  "koi8-r",       "koi8-u",         "macintosh",
        "windows-874",   "windows-1250", "windows-1251", "windows-1252", "windows-1253",   "windows-1254",
        "windows-1255",  "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "gbk",
        "gb18030",       "big5",         "euc-jp",       "iso-2022-jp",  "sjis",           "euc-kr",
        "x-user-defined"}) {
    const auto encoding = Encoding::for_label(label);
    ASSERT_TRUE(encoding) << label;
    EXPECT_EQ(html::decode_html("Hello, page", type("text/html; charset=" + std::string(label))).text, "Hello, page")
        << label;
  }
  // Labels match regardless of case and surrounding whitespace.
  EXPECT_EQ(Encoding::for_label("  UTF8\t")->name(), "UTF-8");
  EXPECT_FALSE(Encoding::for_label("utf-7"));
}

} // namespace
