/*
 * Picks the encoding of a page's bytes and converts them to UTF-8. An Encoding is only an index
 * into one constant table, which gives its canonical name and the ICU converter to open; labels
 * found in headers and meta tags reach that index through a second table built on first use.
 * Choosing goes from byte order mark to Content-Type, meta tag and finally the bytes themselves,
 * and decoding then either maps single bytes here or goes through ICU by way of UTF-16. The table
 * row order, the label list and the names compared in the code have to agree, since they are
 * linked by spelling alone.
 */
#include "html/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace tessalytack::html {

namespace {

struct EncodingInfo {
  // The canonical spelling, compared exactly and with case by index_of, decode_bytes and
  // meta_charset.
  std::string_view name;
  // The ICU converter that decodes it; empty for those decoded here.
  const char* converter;
};

// Index order is fixed: Encoding holds an index into this table.
constexpr std::array<EncodingInfo, 40> encodings{{
    {"UTF-8", "UTF-8"},
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", ""},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    // The web's GBK decoder is its gb18030 decoder.
    {"GBK", "GB18030"},
    {"gb18030", "GB18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
    {"replacement", ""},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
    {"x-user-defined", ""},
}};

// Finds the row by a linear, case-sensitive search. The name must be spelled as in the table:
// "utf-8" would throw where "UTF-8" gives 0.
constexpr std::uint8_t index_of(std::string_view name) {
  for (std::uint8_t i = 0; i < encodings.size(); ++i)
    if (encodings[i].name == name)
      return i;
  throw "no such encoding";
}

// One accepted spelling and the table row it stands for. Labels must be lower case, because
// for_label lower-cases its key and then compares exactly. The views point at string literals, so
// they stay valid for the whole run.
struct Label {
  std::string_view label;
  std::uint8_t index;
};

// Adds one entry per spelling to a local vector that must be called labels. NAME has to be a
// canonical table name, or index_of throws while the list is being built.
#define TT_LABELS(NAME, ...)                                                                                           \
  for (std::string_view each : {__VA_ARGS__})                                                                          \
    labels.push_back({each, index_of(NAME)});

// Several labels differ from what their names suggest, as the web's standard has it: "iso-8859-1"
// and "ascii" give windows-1252, and plain "utf-16" gives UTF-16LE. The labels "utf-16le" and
// "utf-16be" must stay, since bom_encoding looks them up.
std::vector<Label> build_labels() {
  std::vector<Label> labels;
  TT_LABELS("UTF-8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8")
  TT_LABELS("IBM866", "866", "cp866", "csibm866", "ibm866")
  TT_LABELS("ISO-8859-2", "csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
            "iso_8859-2:1987", "l2", "latin2")
  TT_LABELS("ISO-8859-3", "csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
            "iso_8859-3:1988", "l3", "latin3")
  TT_LABELS("ISO-8859-4", "csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
            "iso_8859-4:1988", "l4", "latin4")
  TT_LABELS("ISO-8859-5", "csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
            "iso_8859-5", "iso_8859-5:1988")
  TT_LABELS("ISO-8859-6", "arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
            "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
            "iso_8859-6:1987")
  TT_LABELS("ISO-8859-7", "csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
            "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek")
  TT_LABELS("ISO-8859-8", "csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
            "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual")
  TT_LABELS("ISO-8859-8-I", "csiso88598i", "iso-8859-8-i", "logical")
  TT_LABELS("ISO-8859-10", "csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6")
  TT_LABELS("ISO-8859-13", "iso-8859-13", "iso8859-13", "iso885913")
  TT_LABELS("ISO-8859-14", "iso-8859-14", "iso8859-14", "iso885914")
  TT_LABELS("ISO-8859-15", "csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9")
  TT_LABELS("ISO-8859-16", "iso-8859-16")
  TT_LABELS("KOI8-R", "cskoi8r", "koi", "koi8", "koi8-r", "koi8_r")
  TT_LABELS("KOI8-U", "koi8-ru", "koi8-u")
  TT_LABELS("macintosh", "csmacintosh", "mac", "macintosh", "x-mac-roman")
  TT_LABELS("windows-874", "dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874")
  TT_LABELS("windows-1250", "cp1250", "windows-1250", "x-cp1250")
  TT_LABELS("windows-1251", "cp1251", "windows-1251", "x-cp1251")
  TT_LABELS("windows-1252", "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
            "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
            "windows-1252", "x-cp1252")
  TT_LABELS("windows-1253", "cp1253", "windows-1253", "x-cp1253")
  TT_LABELS("windows-1254", "cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
            "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254")
  TT_LABELS("windows-1255", "cp1255", "windows-1255", "x-cp1255")
  TT_LABELS("windows-1256", "cp1256", "windows-1256", "x-cp1256")
  TT_LABELS("windows-1257", "cp1257", "windows-1257", "x-cp1257")
  TT_LABELS("windows-1258", "cp1258", "windows-1258", "x-cp1258")
  TT_LABELS("x-mac-cyrillic", "x-mac-cyrillic", "x-mac-ukrainian")
  TT_LABELS("GBK", "chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
            "x-gbk")
  TT_LABELS("gb18030", "gb18030")
  TT_LABELS("Big5", "big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5")
  TT_LABELS("EUC-JP", "cseucpkdfmtjapanese", "euc-jp", "x-euc-jp")
  TT_LABELS("ISO-2022-JP", "csiso2022jp", "iso-2022-jp")
  TT_LABELS("Shift_JIS", "csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis")
  TT_LABELS("EUC-KR", "cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
            "ksc5601", "ksc_5601", "windows-949")
  TT_LABELS("replacement", "csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement")
  TT_LABELS("UTF-16BE", "unicodefffe", "utf-16be")
  TT_LABELS("UTF-16LE", "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le")
  TT_LABELS("x-user-defined", "x-user-defined")
  return labels;
}

#undef TT_LABELS

// Changes A to Z only, whatever the locale, so bytes of 0x80 and above pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The web's ASCII white space, which leaves out the vertical tab that isspace would accept.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back()))
    text.remove_suffix(1);
  return text;
}

// Recognises a byte order mark and reports its length, so that the caller can cut it off. FF FE
// gives UTF-16LE with length 2; without a mark the result is none and the length 0.
std::optional<Encoding> bom_encoding(std::string_view bytes, size_t& bom_length) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    bom_length = 3;
    return Encoding::utf8();
  }
  // Set ahead of both two-byte tests, and put back to 0 below when neither mark is there.
  bom_length = 2;
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE"))
    return Encoding::for_label("utf-16le");
  if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF"))
    return Encoding::for_label("utf-16be");
  bom_length = 0;
  return std::nullopt;
}

// Walks the parameters after the first semicolon until one is named charset, in any case. For
// text/html; Charset="UTF-8" the name becomes "charset", the quotes are stripped and the label
// "UTF-8" is looked up. A header with no parameters gives none.
std::optional<Encoding> content_type_charset(std::string_view content_type) {
  const size_t semicolon = content_type.find(';');
  if (semicolon == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = content_type.substr(semicolon + 1);
  while (true) {
    // For the last parameter end is npos, so substr takes all that remains and the loop returns
    // after this turn.
    const size_t end = rest.find(';');
    const std::string_view parameter = rest.substr(0, end);
    if (const size_t equals = parameter.find('='); equals != std::string_view::npos) {
      std::string name(trim_space(parameter.substr(0, equals)));
      std::ranges::transform(name, name.begin(), ascii_lower);
      if (name == "charset") {
        std::string_view value = trim_space(parameter.substr(equals + 1));
        while (!value.empty() && (value.front() == '"' || value.front() == '\''))
          value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\''))
          value.remove_suffix(1);
        // An unknown label ends the search: a later charset parameter is not looked at.
        return Encoding::for_label(trim_space(value));
      }
    }
    if (end == std::string_view::npos)
      return std::nullopt;
    rest = rest.substr(end + 1);
  }
}

// Looks for an encoding in the meta tags by plain text search, with no HTML parsing. For <meta
// charset="utf-8"> the content is everything between "<meta" and ">", the value starts after the
// opening quote and ends at the closing one. The same search also finds the charset inside
// content="text/html; charset=utf-8".
std::optional<Encoding> meta_charset(std::string_view bytes) {
  // Only the first 16,384 bytes are copied and lower-cased, which bounds the work on large pages
  // and lets the searches below use lower-case text alone.
  std::string window(bytes.substr(0, 16384));
  std::ranges::transform(window, window.begin(), ascii_lower);
  const std::string_view text = window;
  size_t position = 0;
  while (true) {
    const size_t start = text.find("<meta", position);
    if (start == std::string_view::npos)
      return std::nullopt;
    const size_t content_start = start + 5;
    const size_t close = text.find('>', content_start);
    const std::string_view content =
        text.substr(content_start, close == std::string_view::npos ? std::string_view::npos : close - content_start);
    // Moved past this tag before any continue, so that each turn makes progress. An unclosed tag
    // moves it to the end, and the next search then finds nothing.
    position = close == std::string_view::npos ? text.size() : close + 1;
    const size_t charset = content.find("charset");
    if (content.size() < 7 || charset == std::string_view::npos)
      continue;
    size_t at = charset + 7;
    while (at < content.size() && is_ascii_space(content[at]))
      ++at;
    // The word charset without an equals sign after it declares nothing, so the search goes on
    // with the next tag.
    if (at >= content.size() || content[at] != '=')
      continue;
    ++at;
    while (at < content.size() && is_ascii_space(content[at]))
      ++at;
    if (at < content.size() && (content[at] == '"' || content[at] == '\''))
      ++at;
    // The value ends at a quote, white space, slash, semicolon or ">", whether or not it was
    // quoted. With none of these it runs to the end of the tag.
    const size_t value_end = content.find_first_of("\t\n\f\r \"'/;>", at);
    const std::string_view value = content.substr(at, value_end == std::string_view::npos ? value_end : value_end - at);
    // An unknown or empty label does not end the search here, unlike in the Content-Type header: a
    // later meta tag may still name a known encoding.
    auto found = Encoding::for_label(value);
    if (!found)
      continue;
    // A page that reached us as bytes cannot be UTF-16 on the strength of its own ASCII meta tag.
    if (found->name() == "UTF-16LE" || found->name() == "UTF-16BE")
      return Encoding::utf8();
    // The web's rules read x-user-defined in a meta tag as windows-1252. The same label in a
    // Content-Type header is kept as it is.
    if (found->name() == "x-user-defined")
      return Encoding::windows_1252();
    return found;
  }
}

// Code points for the bytes 0x80 to 0x9F, indexed by byte minus 0x80: 0x80 gives U+20AC and 0x93,
// at index 19, gives U+201C. The five bytes without a character of their own, such as 0x81, map to
// the control code of the same number.
constexpr std::array<char16_t, 32> windows_1252_high{0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                     0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The macro checks neither the room nor the code point, so c must be a valid one; four bytes hold
// the longest UTF-8 sequence.
void append_utf8(std::string& out, UChar32 c) {
  char buffer[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, static_cast<size_t>(length));
}

// Decodes windows-1252 or x-user-defined byte by byte. Every byte has a result, so this cannot
// fail, which is why decode_with_icu can fall back on it.
std::string decode_single_byte_here(std::string_view bytes, bool user_defined) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto b = static_cast<std::uint8_t>(byte);
    // ASCII is the same in both encodings. Above it, x-user-defined maps 0x80 to 0xFF onto U+F780
    // to U+F7FF, while windows-1252 uses the table below 0xA0 and from there on the byte's own
    // number, so 0xE9 becomes U+00E9.
    if (b < 0x80)
      out.push_back(byte);
    else if (user_defined)
      append_utf8(out, 0xF780 + b - 0x80);
    else
      append_utf8(out, b < 0xA0 ? windows_1252_high[b - 0x80] : b);
  }
  return out;
}

// Lets unique_ptr close the converter on every way out of decode_with_icu.
struct ConverterDeleter {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Malformed input becomes one U+FFFD, never the converter's own substitute byte.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  // The higher reasons are reset, close and clone notices rather than bad input, and nothing may
  // be written for them.
  if (reason > UCNV_IRREGULAR)
    return;
  // Clearing the error below tells ICU that the bad sequence has been dealt with; left set, it
  // would stop the conversion there and lose the rest of the page.
  static const UChar replacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

// Converts in two steps, from the source bytes to UTF-16 and from there to UTF-8, reusing one
// error variable that is reset before each step.
std::string decode_with_icu(std::string_view bytes, const char* converter_name) {
  UErrorCode error = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, ConverterDeleter> converter(ucnv_open(converter_name, &error));
  // If ICU cannot open the converter, the bytes are read as windows-1252, so that the caller still
  // gets text.
  if (U_FAILURE(error))
    return decode_single_byte_here(bytes, false);
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
  // ICU writes into a fixed buffer and stops when it is full, so the room is set aside in advance:
  // two units per input byte and a few spare.
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  UChar* target = reinterpret_cast<UChar*>(wide.data());
  const char* source = bytes.data();
  error = U_ZERO_ERROR;
  // The true argument marks the end of the input, so a sequence cut off at the end is reported to
  // the callback instead of being held back for more bytes.
  ucnv_toUnicode(converter.get(), &target, target + wide.size(), &source, bytes.data() + bytes.size(), nullptr, true,
                 &error);
  // ICU has moved target past the last unit written; the unused zeros behind it must go, or they
  // would end up in the text.
  wide.resize(static_cast<size_t>(target - reinterpret_cast<UChar*>(wide.data())));
  // Three bytes per UTF-16 unit is the most UTF-8 can need: a surrogate pair takes four bytes for
  // its two units.
  std::string out(wide.size() * 3, '\0');
  std::int32_t length = 0;
  error = U_ZERO_ERROR;
  // A surrogate without its partner has no UTF-8 form and becomes U+FFFD.
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(wide.data()), static_cast<std::int32_t>(wide.size()), 0xFFFD,
                     nullptr, &error);
  out.resize(static_cast<size_t>(std::max(length, 0)));
  return out;
}

} // namespace

// Valid UTF-8, allowing one incomplete sequence at the very end, as a body cut at its cap has.
bool is_utf8_allowing_cut(std::string_view bytes) {
  // Steps through the bytes one sequence at a time; U8_NEXT moves i forward and gives a negative c
  // for an ill-formed one. Empty input counts as valid.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(data, i, length, c);
    if (c >= 0)
      continue;
    // A bad sequence is forgiven only if it reaches the end, starts with a lead byte and is
    // shorter than that lead promises. E2 82 at the end passes, two bytes present where E2 calls
    // for three; a lone 82 fails, as does any bad sequence with more bytes behind it.
    return i == length && length - start <= 3 && U8_IS_LEAD(data[start]) &&
           length - start <= U8_COUNT_TRAIL_BYTES(data[start]);
  }
  return true;
}

// A friend of Encoding, through which decode_bytes reads the private table index without a public
// accessor.
struct EncodingAccess {
  static Encoding make(std::uint8_t index) { return Encoding(index); }
  static std::uint8_t index(Encoding encoding) { return encoding.index_; }
};

// Trims and lower-cases the label, then compares it exactly: " Latin1 " becomes "latin1" and gives
// windows-1252. The list is built once, on the first call, and C++ makes that initialisation safe
// between threads.
std::optional<Encoding> Encoding::for_label(std::string_view label) {
  static const std::vector<Label> labels = build_labels();
  std::string key(trim_space(label));
  std::ranges::transform(key, key.begin(), ascii_lower);
  const auto found = std::ranges::find(labels, std::string_view(key), &Label::label);
  if (found == labels.end())
    return std::nullopt;
  return Encoding(found->index);
}

Encoding Encoding::utf8() { return Encoding(index_of("UTF-8")); }
Encoding Encoding::windows_1252() { return Encoding(index_of("windows-1252")); }

std::string_view Encoding::name() const { return encodings[index_].name; }

// The first source that yields a known encoding wins. An unknown label in the header counts as no
// answer, so the meta tags are still asked.
Encoding choose_html_encoding(std::string_view bytes, const std::optional<std::string>& content_type) {
  size_t bom_length = 0;
  if (auto from_bom = bom_encoding(bytes, bom_length))
    return *from_bom;
  if (content_type)
    if (auto declared = content_type_charset(*content_type))
      return *declared;
  // Fewer than five bytes cannot hold "<meta".
  if (bytes.size() >= 5)
    if (auto from_meta = meta_charset(bytes))
      return *from_meta;
  // Plain ASCII and an empty body count as UTF-8. One ill-formed sequence before the end is enough
  // to choose windows-1252.
  return is_utf8_allowing_cut(bytes) ? Encoding::utf8() : Encoding::windows_1252();
}

DecodedHtml decode_html(std::string_view bytes, const std::optional<std::string>& content_type) {
  Encoding encoding = choose_html_encoding(bytes, content_type);
  size_t bom_length = 0;
  // Looked up again because choose_html_encoding does not hand back the mark's length. The mark
  // has to go, since decode_bytes expects bytes without one.
  if (auto from_bom = bom_encoding(bytes, bom_length)) {
    encoding = *from_bom;
    bytes.remove_prefix(bom_length);
  }
  return {decode_bytes(bytes, encoding), encoding};
}

std::string decode_bytes(std::string_view bytes, Encoding encoding) {
  const EncodingInfo& info = encodings[EncodingAccess::index(encoding)];
  // The replacement encoding is never really decoded: a body of any length becomes a single
  // U+FFFD, and an empty one stays empty.
  if (info.name == "replacement")
    return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  // These two have no converter name in the table, so they must be taken out before the ICU call
  // below.
  if (info.name == "windows-1252" || info.name == "x-user-defined")
    return decode_single_byte_here(bytes, info.name == "x-user-defined");
  return decode_with_icu(bytes, info.converter);
}

} // namespace tessalytack::html
