// The list of backup destinations and its file `backup-folder.json` beside the library: reading
// it (the list form, and the one-folder form older versions wrote), writing it with sorted keys
// and the one-folder keys of the first folder, and the views the page sees. Blocking file work;
// any thread, the caller serialising the writes.
#pragma once

#include "base/io_error.hpp"
#include "error/command_error.hpp"
#include "records/destination_records.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::backup {

// No tag tells the two apart: an object is a bucket when it reads as one.
using Destination = std::variant<records::FolderEntry, records::BucketEntry>;

struct BackupFolderFile {
  // In the order they were added.
  std::vector<Destination> destinations{};
  // Newest first, at most 20.
  std::vector<records::Removed> removed{};
  std::optional<std::string> computer{};
  std::vector<records::RemovedBucket> removed_buckets{};
  bool operator==(const BackupFolderFile&) const = default;
};

inline constexpr std::string_view kDestinationFileName = "backup-folder.json";
inline constexpr std::size_t kRemovedKept = 20;

// The library folder joined with "backup-folder.json"; the bare name when the library file has
// no folder.
[[nodiscard]] std::filesystem::path destination_file_path(const std::filesystem::path& library_file);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
[[nodiscard]] std::string new_destination_id();
[[nodiscard]] records::FolderEntry new_folder_entry(std::string folder);

struct LoadedFile {
  BackupFolderFile file{};
  // The file was in the one-folder form: it is to be written back as a list at once.
  bool rewrite = false;
};

// Reads the file: missing gives the empty list; a record that cannot be read is left out with
// one line on standard error; a file that cannot be read or understood at all is set aside as
// "backup-folder.json.damaged" with one line, so that the next save does not erase it unseen.
[[nodiscard]] LoadedFile read_destination_file(const std::filesystem::path& path);

// The file's text: two-space indentation, sorted keys, absent optional values as null.
[[nodiscard]] std::expected<std::string, error::CommandError> destination_file_text(const BackupFolderFile& file);

// Writes the text through "backup-folder.json.tmp", flushed to the disk, and renames it into place.
[[nodiscard]] std::expected<void, error::CommandError> save_backup_folders(const std::filesystem::path& path,
                                                                           const BackupFolderFile& file);

[[nodiscard]] std::vector<records::DestinationView> destination_views(const std::vector<Destination>& destinations);

// "bucket/prefix · host[:port]".
[[nodiscard]] std::string bucket_view_path(const records::BucketSettings& settings);
// "scheme://host[:port]|bucket|prefix": what a removed bucket is remembered by.
[[nodiscard]] std::string bucket_place(const records::BucketSettings& settings);

// Whether two paths name the same folder, component by component (a trailing or doubled
// separator makes no difference).
[[nodiscard]] bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace tessalytack::backup
