/*
 * Builds the sentence for a packing failure and makes arbitrary bytes printable. lossy_utf8
 * repairs the encoding; quoted_name runs it first and then escapes what a terminal or reader could
 * misread.
 */
#include "archive/pack_error.hpp"

#include "db/utf8.hpp"

#include <fmt/format.h>

namespace tessalytack::archive {

namespace {

// The length of the UTF-8 sequence that starts with this byte, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  // 0xC0 and 0xC1 would start only overlong forms, and leads above 0xF4 lie beyond U+10FFFF. The
  // bytes after the lead are left to the caller's check.
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (db::is_valid_utf8(bytes))
    return std::string(bytes);
  std::string text;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(bytes[at]));
    if (length != 0 && at + length <= bytes.size() && db::is_valid_utf8(bytes.substr(at, length))) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      // One replacement for each rejected byte: "a" followed by the cut sequence E2 82 gives "a"
      // and two U+FFFD, since 82 is then tried as a lead and starts nothing.
      text.append("\xEF\xBF\xBD");
      ++at;
    }
  }
  return text;
}

PackError PackError::io(const std::filesystem::path& path, std::string reason) {
  return {.kind = PackErrorKind::Io, .path = lossy_utf8(path.native()), .reason = std::move(reason)};
}

std::string quoted_name(std::string_view name) {
  const std::string text = lossy_utf8(name);
  std::string quoted = "\"";
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // `continue` moves on to the next byte of the loop, while `break` leads to the control
    // character tests below.
    switch (byte) {
    case '"':
      quoted += "\\\"";
      continue;
    case '\\':
      quoted += "\\\\";
      continue;
    case '\t':
      quoted += "\\t";
      continue;
    case '\r':
      quoted += "\\r";
      continue;
    case '\n':
      quoted += "\\n";
      continue;
    case '\0':
      quoted += "\\0";
      continue;
    default:
      break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second row of control characters.
      quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[at + 1]));
      ++at;
    } else {
      quoted.push_back(text[at]);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string pack_error_text(const PackError& error) {
  switch (error.kind) {
  case PackErrorKind::NoSnapshot:
    return fmt::format("no snapshot of {}: {}", error.name, error.reason);
  case PackErrorKind::Io:
    return fmt::format("{}: {}", error.path, error.reason);
  case PackErrorKind::Zip:
    return fmt::format("zip: {}", error.reason);
  case PackErrorKind::Changed:
    return fmt::format("{} changed while the archive was made", error.name);
  case PackErrorKind::BadManifest:
    return fmt::format("manifest: {}", error.reason);
  case PackErrorKind::UnsafePath:
    // The name is quoted here because it was refused as a path and may hold line breaks or control
    // characters.
    return fmt::format("unsafe path in the archive: {}", quoted_name(error.name));
  case PackErrorKind::Mismatch:
    return fmt::format("the archive does not match its manifest: {}", error.reason);
  }
  // Reached only by a value outside the enumeration; without a default case compilers can warn
  // when a new kind lacks its text.
  return {};
}

} // namespace tessalytack::archive
