// The failure of making, checking and unpacking a library archive, with the texts the person
// reads. Plain values; any thread.
#pragma once

#include "base/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalytack::archive {

enum class PackErrorKind : std::uint8_t {
  NoSnapshot,  // `name`, `reason`
  Io,          // `path`, `reason`
  Zip,         // `reason`
  Changed,     // `name`
  BadManifest, // `reason`
  UnsafePath,  // `name`
  Mismatch,    // `reason`
};

struct PackError {
  PackErrorKind kind = PackErrorKind::Zip;
  std::string name{};
  std::string path{};
  std::string reason{};

  static PackError no_snapshot(std::string_view name, std::string reason) {
    return {.kind = PackErrorKind::NoSnapshot, .name = std::string(name), .reason = std::move(reason)};
  }
  // The path as the system shows it, bytes that are not UTF-8 replaced.
  static PackError io(const std::filesystem::path& path, std::string reason);
  static PackError io(const std::filesystem::path& path, const IoError& error) { return io(path, error.describe()); }
  static PackError zip(std::string reason) { return {.kind = PackErrorKind::Zip, .reason = std::move(reason)}; }
  static PackError changed(std::string_view name) {
    return {.kind = PackErrorKind::Changed, .name = std::string(name)};
  }
  static PackError bad_manifest(std::string reason) {
    return {.kind = PackErrorKind::BadManifest, .reason = std::move(reason)};
  }
  static PackError unsafe_path(std::string_view name) {
    return {.kind = PackErrorKind::UnsafePath, .name = std::string(name)};
  }
  static PackError mismatch(std::string reason) {
    return {.kind = PackErrorKind::Mismatch, .reason = std::move(reason)};
  }

  friend bool operator==(const PackError&, const PackError&) = default;
};

[[nodiscard]] std::string pack_error_text(const PackError& error);

// In double quotes, with backslash, quote, tab, CR, LF and NUL escaped and other control
// characters as \u{…}: a name shown so that nothing in it can pass for something else.
[[nodiscard]] std::string quoted_name(std::string_view name);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

} // namespace tessalytack::archive
