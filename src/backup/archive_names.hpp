// The names of archives in a bucket: everything known of an archive (the computer that made it,
// when, whether it is sealed) is carried by its key "{computer id}/tessalytack-{slug}-{time}.tva"
// or ".zip". Making and reading those names, and the choices made over lists of keys: the
// newest, the ones to prune, and the entries the archive list answers. Pure; any thread.
#pragma once

#include "net/s3/bucket_client.hpp"
#include "records/destination_records.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::backup {

// Lower-case ASCII letters and digits with single "-" between, at most 40 characters;
// "computer" when nothing is left.
[[nodiscard]] std::string computer_slug(std::string_view computer_name);

[[nodiscard]] std::string archive_object_name(std::string_view computer_name, std::chrono::sys_seconds time,
                                              bool sealed);

struct ArchiveName {
  std::string computer{};
  std::chrono::sys_seconds time{};
  bool sealed = false;
  bool operator==(const ArchiveName&) const = default;
};

struct ArchiveKey {
  std::string folder{};
  ArchiveName name{};
  bool operator==(const ArchiveKey&) const = default;
};

[[nodiscard]] std::optional<ArchiveName> parse_archive_name(std::string_view name);
// A folder (not empty, not "keys"), one "/", and an archive name.
[[nodiscard]] std::optional<ArchiveKey> parse_archive_key(std::string_view key);

// The greatest time, then the greatest key; keys that are no archive keys are passed over.
[[nodiscard]] std::optional<std::string> newest_archive_key(const std::vector<std::string>& keys);

// The listed keys that this destination wrote (`written`), in `folder`, that the calendar rule
// does not keep: never another computer's archive, nor a key it did not write.
[[nodiscard]] std::vector<std::string> archives_to_prune(const std::vector<std::string>& listed,
                                                         const std::vector<std::string>& written,
                                                         std::string_view folder);

struct ArchiveEntry {
  std::string key{};
  std::string computer{};
  std::string computer_id{};
  records::Instant created_at{};
  std::uint64_t size = 0;
  bool sealed = false;
  bool operator==(const ArchiveEntry&) const = default;
};

// The listed objects that are archives, in listing order.
[[nodiscard]] std::vector<ArchiveEntry> archive_entries(const std::vector<net::s3::ListedObject>& listed);
// Newest first; equal times by key.
void sort_archive_entries(std::vector<ArchiveEntry>& entries);

constexpr auto json_form(std::type_identity<ArchiveEntry>) {
  using E = ArchiveEntry;
  using records::field;
  return records::record<E>("ArchiveEntry", field("key", &E::key), field("computer", &E::computer),
                            field("computer_id", &E::computer_id), field("created_at", &E::created_at),
                            field("size", &E::size), field("sealed", &E::sealed));
}

} // namespace tessalytack::backup
