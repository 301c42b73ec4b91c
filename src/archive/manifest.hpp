// The manifest, the first entry of every library archive: which files follow, each with its
// size and SHA-256, and who made the archive when. Its JSON form, its reader and the content
// fingerprint that tells two archives of the same files apart from different ones. Plain
// values; any thread.
#pragma once

#include "base/clock.hpp"
#include "records/json_form.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::archive {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::uint32_t kManifestSchema = 1;

struct Computer {
  std::string id{};
  std::string name{};
  friend bool operator==(const Computer&, const Computer&) = default;
};

constexpr auto json_form(std::type_identity<Computer>) {
  using records::field;
  return records::record<Computer>("Computer", field("id", &Computer::id), field("name", &Computer::name));
}

struct ManifestFile {
  std::string path{}; // the entry name
  std::uint64_t size = 0;
  std::string sha256{}; // 64 lower-case hexadecimal digits
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

constexpr auto json_form(std::type_identity<ManifestFile>) {
  using F = ManifestFile;
  using records::field;
  return records::record<F>("ManifestFile", field("path", &F::path), field("size", &F::size),
                            field("sha256", &F::sha256));
}

struct Manifest {
  std::uint32_t schema = kManifestSchema;
  std::string app_version{};
  Computer computer{};
  std::string created_at{};
  std::vector<ManifestFile> files{};
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

constexpr auto json_form(std::type_identity<Manifest>) {
  using M = Manifest;
  using records::field;
  return records::record<M>("Manifest", field("schema", &M::schema), field("app_version", &M::app_version),
                            field("computer", &M::computer), field("created_at", &M::created_at),
                            field("files", &M::files));
}

// UTC, "T" between date and time, "Z" at the end; a fraction only when there is one, in 3, 6 or
// 9 digits, the fewest that hold it.
[[nodiscard]] std::string manifest_time_text(UtcClockTime time);

// Pretty JSON with two spaces of indentation and no line feed after the closing brace.
[[nodiscard]] std::string manifest_json(const Manifest& manifest);

// Every member required and of its type, none given twice; unknown members ignored. The error is
// the JSON reader's text.
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// SHA-256 over the files by path: path, NUL, size in decimal, NUL, digest, line feed. Who made
// the archive and when do not enter it.
[[nodiscard]] std::string manifest_fingerprint(const Manifest& manifest);

} // namespace tessalytack::archive
