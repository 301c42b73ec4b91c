// What the fuzz targets hold a reader to, besides the sanitizers: a failed check prints what broke
// and aborts, which libFuzzer keeps as a crash with its input.
#pragma once

#include "url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::fuzz {

// detail: the text that broke it, when there is one.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s%s%.*s\n", static_cast<int>(what.size()), what.data(),
               detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds)
    fail(what, detail);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut short.
[[nodiscard]] inline bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t least = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2, least = 0x80, code = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3, least = 0x800, code = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4, least = 0x10000, code = c & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3fu);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

// what: the text's name, which fails as "<what> is not UTF-8".
inline void check_utf8(std::string_view text, std::string_view what) {
  if (!is_utf8(text))
    fail("a text is not UTF-8", what);
}

inline void check_utf8(const std::string& text, std::string_view what) { check_utf8(std::string_view(text), what); }

inline void check_utf8(const std::optional<std::string>& text, std::string_view what) {
  if (text)
    check_utf8(*text, what);
}

inline void check_utf8(const std::vector<std::string>& texts, std::string_view what) {
  for (const std::string& text : texts)
    check_utf8(text, what);
}

// An absolute address in UTF-8; with web, an http or https one.
inline void check_address(const std::optional<std::string>& address, std::string_view what, bool web) {
  if (!address)
    return;
  check_utf8(*address, what);
  const auto parsed = url::Url::parse(*address);
  check(parsed.has_value(), "an address that is not absolute", *address);
  check(!web || parsed->scheme() == "http" || parsed->scheme() == "https", "an address not on the web", *address);
}

// Characters (code points) of a UTF-8 text.
[[nodiscard]] inline std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

[[nodiscard]] inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace tessalytack::fuzz
