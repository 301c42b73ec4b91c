// Charset detection and decoding: whatever the bytes and the declared charset, the text is UTF-8
// and names the encoding chosen; every encoding of the web decodes any bytes to UTF-8; UTF-8
// text is taken for UTF-8 and decodes to itself.
#include "fuzz_checks.hpp"
#include "html/charset.hpp"

#include <array>

using namespace tessalytack;

namespace {

const std::array<std::optional<std::string>, 6> kContentTypes = {
    std::nullopt,
    "text/html",
    "text/html; charset=utf-8",
    "text/html; charset=\"Shift_JIS\"",
    "text/html;charset=windows-1251",
    "text/html; charset=x-unknown",
};

const std::array<std::string_view, 16> kLabels = {
    "utf-8",   "windows-1252", "windows-1251", "shift_jis", "euc-jp",   "iso-2022-jp", "euc-kr",         "gbk",
    "gb18030", "big5",         "koi8-r",       "utf-16le",  "utf-16be", "iso-8859-7",  "x-user-defined", "replacement",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  // Two declarations an input: none, and one the input picks by its size.
  for (const auto* content_type : {&kContentTypes[0], &kContentTypes[size % kContentTypes.size()]}) {
    const html::DecodedHtml decoded = html::decode_html(bytes, *content_type);
    fuzz::check_utf8(decoded.text, "a decoded page");
    fuzz::check(decoded.encoding == html::choose_html_encoding(bytes, *content_type),
                "a page decoded in another encoding than the one chosen");
  }
  // The encoding the input's first bytes name, and each of a fixed set.
  const std::size_t line = bytes.find('\n');
  if (line != std::string_view::npos && line < 40)
    if (const auto named = html::Encoding::for_label(bytes.substr(0, line)))
      fuzz::check_utf8(html::decode_bytes(bytes.substr(line + 1), *named), "bytes in the named encoding");
  const auto label = kLabels[(size / 7) % kLabels.size()];
  if (const auto encoding = html::Encoding::for_label(label))
    fuzz::check_utf8(html::decode_bytes(bytes, *encoding), label);
  if (fuzz::is_utf8(bytes)) {
    fuzz::check(html::is_utf8_allowing_cut(bytes), "UTF-8 taken for another encoding");
    if (!bytes.starts_with("\xef\xbb\xbf"))
      fuzz::check(html::decode_bytes(bytes, html::Encoding::utf8()) == bytes, "UTF-8 text changed when decoded");
  }
  return 0;
}
