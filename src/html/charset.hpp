// Turning a page's bytes into text the way a browser would pick its encoding: a byte order
// mark, the Content-Type charset, a meta charset near the start, else UTF-8 or windows-1252 by
// whether the bytes are valid UTF-8. Labels and decoders are those of the web's encoding
// standard. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::html {

// One encoding of the web; compare by value.
class Encoding {
public:
  // The encoding a label names (ASCII white space trimmed, ASCII case ignored), or none.
  [[nodiscard]] static std::optional<Encoding> for_label(std::string_view label);
  [[nodiscard]] static Encoding utf8();
  [[nodiscard]] static Encoding windows_1252();

  // The canonical name, such as "UTF-8", "windows-1251" or "Shift_JIS".
  [[nodiscard]] std::string_view name() const;

  bool operator==(const Encoding&) const = default;

private:
  explicit Encoding(std::uint8_t index) : index_(index) {}
  friend struct EncodingAccess;

  std::uint8_t index_ = 0;
};

[[nodiscard]] Encoding choose_html_encoding(std::string_view bytes, const std::optional<std::string>& content_type);

struct DecodedHtml {
  std::string text; // UTF-8
  Encoding encoding;
};

// Never fails: bytes the encoding cannot read become U+FFFD.
[[nodiscard]] DecodedHtml decode_html(std::string_view bytes, const std::optional<std::string>& content_type);

// Whether the bytes are UTF-8, allowing a sequence cut short at the very end.
[[nodiscard]] bool is_utf8_allowing_cut(std::string_view bytes);

// The bytes (without a byte order mark) read in the given encoding, as UTF-8. Never fails: bytes
// the encoding cannot read become U+FFFD.
[[nodiscard]] std::string decode_bytes(std::string_view bytes, Encoding encoding);

} // namespace tessalytack::html
