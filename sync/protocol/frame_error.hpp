// The failure of every encoder and decoder of the sync wire, with its display texts, and the
// check that an object names only the keys its record has. Any thread.
#pragma once

#include "sync/protocol/json/value.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::sync {

struct FrameError {
  enum class Kind : std::uint8_t {
    Truncated,
    FrameType,
    TooLarge,
    Inflate,
    Malformed,
    UnknownVersion,
    UnknownKind,
    UnknownMessage,
    UnknownField,
    Outdated,
  };

  Kind kind = Kind::Malformed;
  // The frame type, body version or body kind byte of the three header variants.
  std::uint8_t byte = 0;
  // The text of Malformed, the tag of UnknownMessage and Outdated, the key path of UnknownField.
  std::string text;

  static FrameError of(Kind kind) { return FrameError{kind, 0, {}}; }
  static FrameError of_byte(Kind kind, std::uint8_t byte) { return FrameError{kind, byte, {}}; }
  static FrameError malformed(std::string text) { return FrameError{Kind::Malformed, 0, std::move(text)}; }
  static FrameError unknown_field(std::string path) { return FrameError{Kind::UnknownField, 0, std::move(path)}; }
  static FrameError unknown_message(std::string tag) { return FrameError{Kind::UnknownMessage, 0, std::move(tag)}; }
  static FrameError outdated(std::string tag) { return FrameError{Kind::Outdated, 0, std::move(tag)}; }

  // "truncated", "unknown frame type 0x07", "too large", "not raw deflate", "malformed: …",
  // "unknown body version 2", "unknown body kind 3", "unknown message …", "unknown field …",
  // "outdated message …".
  std::string message() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Every key of `object` must be in `allowed`; the first other one in ascending byte order gives
// UnknownField "<context>.<key>".
[[nodiscard]] std::expected<void, FrameError>
check_known_keys(const json::Object& object, std::span<const std::string_view> allowed, std::string_view context);

} // namespace tessalytack::sync
