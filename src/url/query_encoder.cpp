/*
 * Turns a charset label into an encoder and writes UTF-8 query text in that charset,
 * percent-encoded. for_label looks the label up in a fixed table and keeps just the ICU converter
 * name, empty for UTF-8. encode_append opens a converter for each call, decodes the text to UTF-16
 * units and passes them to convert_run, which encodes the resulting bytes. Characters that cannot
 * be written go through append_reference.
 */
#include "url/query_encoder.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

namespace tessalytack::url {

namespace {

struct Charset {
  // Kept in lower case, because for_label lower-cases its input and then compares byte for byte.
  std::string_view label;
  std::string_view converter; // empty: UTF-8
};

// The charsets whose queries we write, by the labels documents use, with the ICU converter
// whose mapping matches the web's for each.
constexpr std::array charsets{
    Charset{"utf-8", ""},
    Charset{"utf8", ""},
    Charset{"unicode-1-1-utf-8", ""},
    Charset{"windows-1252", "windows-1252"},
    Charset{"iso-8859-1", "windows-1252"},
    Charset{"latin1", "windows-1252"},
    Charset{"us-ascii", "windows-1252"},
    Charset{"ascii", "windows-1252"},
    Charset{"iso-8859-2", "ISO-8859-2"},
    Charset{"latin2", "ISO-8859-2"},
    Charset{"shift_jis", "windows-31j"},
    Charset{"sjis", "windows-31j"},
    Charset{"windows-31j", "windows-31j"},
    Charset{"euc-kr", "windows-949"},
    Charset{"big5", "windows-950-2000"},
    Charset{"gb18030", "gb18030"},
    Charset{"iso-2022-jp", "ISO-2022-JP"},
};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// A character the charset cannot hold, written as a decimal reference, all of it encoded.
void append_reference(std::string& out, UChar32 code_point) {
  // "&#" and ";" are appended already encoded, whatever the set holds: U+20AC becomes
  // %26%238364%3B.
  out.append("%26%23");
  out.append(std::to_string(code_point));
  out.append("%3B");
}

// Converts units and appends the bytes; flush ends the stream (and any shift state).
void convert_run(UConverter* converter, const std::vector<UChar>& units, bool flush, std::string& out,
                 const EncodeSet& set) {
  const UChar* source = units.data();
  const UChar* const end = units.data() + units.size();
  std::array<char, 256> bytes{};
  while (true) {
    char* target = bytes.data();
    // ICU does nothing when handed a failing status, so each round starts with a fresh one. source
    // is not reset: ICU advances it, and the next round goes on from there.
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(converter, &target, bytes.data() + bytes.size(), &source, end, nullptr, flush, &status);
    for (const char* byte = bytes.data(); byte != target; ++byte)
      percent_encode_append(out, *byte, set);
    if (status == U_BUFFER_OVERFLOW_ERROR)
      continue;
    // The bytes before the bad character were appended above, so the reference lands in its right
    // place. U16_NEXT joins a surrogate pair into one code point.
    if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND) {
      std::array<UChar, 8> invalid{};
      int8_t length = static_cast<int8_t>(invalid.size());
      UErrorCode ignored = U_ZERO_ERROR;
      ucnv_getInvalidUChars(converter, invalid.data(), &length, &ignored);
      UChar32 code_point = 0xFFFD;
      if (length > 0) {
        int32_t index = 0;
        U16_NEXT(invalid.data(), index, length, code_point);
      }
      append_reference(out, code_point);
      continue;
    }
    return;
  }
}

} // namespace

// Strips bytes up to 0x20 from both ends, so " Shift_JIS" matches "shift_jis" and yields
// windows-31j. An empty or unknown label gives unsupported_charset.
std::expected<QueryEncoder, ParseError> QueryEncoder::for_label(std::string_view label) {
  while (!label.empty() && static_cast<unsigned char>(label.front()) <= 0x20)
    label.remove_prefix(1);
  while (!label.empty() && static_cast<unsigned char>(label.back()) <= 0x20)
    label.remove_suffix(1);
  std::string lower(label);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  for (const Charset& charset : charsets) {
    if (charset.label == lower)
      return QueryEncoder(std::string(charset.converter));
  }
  return std::unexpected(ParseError::unsupported_charset);
}

void QueryEncoder::encode_append(std::string& out, std::string_view text, const EncodeSet& set) const {
  if (is_utf8()) {
    percent_encode_append(out, text, set);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(converter_name_.c_str(), &status));
  if (U_FAILURE(status))
    return;
  // ICU's default callback writes a substitute character and reports no error; with STOP the call
  // returns at the bad character, which convert_run needs to write a reference.
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  const bool iso_2022_jp = converter_name_ == "ISO-2022-JP";
  const bool gb18030 = converter_name_ == "gb18030";
  const bool shift_jis = converter_name_ == "windows-31j";
  std::vector<UChar> units;
  // Enough for any text: a sequence of up to three bytes gives one unit, one of four bytes gives
  // two.
  units.reserve(text.size());
  int32_t index = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (index < length) {
    UChar32 code_point = 0;
    U8_NEXT(text.data(), index, length, code_point);
    if (code_point < 0)
      code_point = 0xFFFD;
    // Where the web's encoders differ from ICU's tables: ISO-2022-JP refuses the shift and
    // escape controls (they would switch the decoder's state), gb18030 refuses U+E5E5, and
    // Shift_JIS writes the minus sign as the full-width hyphen-minus.
    const bool refused = (iso_2022_jp && (code_point == 0x0E || code_point == 0x0F || code_point == 0x1B)) ||
                         (gb18030 && code_point == 0xE5E5);
    if (refused) {
      // The units gathered so far go out first to keep the text in order, without a flush since
      // the stream goes on.
      convert_run(converter.get(), units, false, out, set);
      units.clear();
      append_reference(out, iso_2022_jp ? 0xFFFD : code_point);
      continue;
    }
    if (shift_jis && code_point == 0x2212)
      code_point = 0xFF0D;
    if (U_IS_BMP(code_point)) {
      units.push_back(static_cast<UChar>(code_point));
    } else {
      units.push_back(U16_LEAD(code_point));
      units.push_back(U16_TRAIL(code_point));
    }
  }
  // Runs even when units is empty, since the flush may still have bytes to write, such as
  // ISO-2022-JP's return to ASCII.
  convert_run(converter.get(), units, true, out, set);
}

} // namespace tessalytack::url
