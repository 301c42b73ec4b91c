// Whole files: reading one, replacing one so that no reader ever sees it half written (a
// temporary file beside it, flushed to the disk, renamed over it, the folder flushed too), and
// files and folders only their owner may read. Failures are the system's, with the path they
// concern. Any thread; the owner of a file serialises its writes.
#pragma once

#include "base/io_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tessalytack::files {

// The whole file, or its first `limit` bytes. A folder in its place fails (EISDIR).
[[nodiscard]] std::expected<std::string, IoError> read(const std::filesystem::path& path,
                                                       std::size_t limit = std::numeric_limits<std::size_t>::max());

// The same; none when the file does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_if_exists(const std::filesystem::path& path);

// Read and write for the owner only: for files that hold keys or the person's data.
inline constexpr unsigned kOwnerOnly = 0600;

enum class MissingFolders : std::uint8_t { fail, create };
enum class AfterFailure : std::uint8_t { remove_temporary, keep_temporary };
// `to_disk`: the file and then its folder are flushed, so the new content survives a power cut.
// `none`: for what can be made again (a cache), where the two flushes would cost more than it.
enum class Flush : std::uint8_t { to_disk, none };

struct ReplaceOptions {
  // None: 0666 less the umask. A mode: exactly these permission bits, whatever the umask.
  std::optional<unsigned> mode{};
  // `create`: the folder and those above it are made first (0777 less the umask).
  MissingFolders folders = MissingFolders::fail;
  // Beside the target; empty: ".<name>.<random UUID>.tmp". A named one is cleared before the
  // write.
  std::filesystem::path temporary{};
  // A kept temporary file is cleared by the next write under the same name, or by its owner's
  // sweep.
  AfterFailure after_failure = AfterFailure::remove_temporary;
  Flush flush = Flush::to_disk;
};

// A replacement written a part at a time, which then never needs to be in memory whole: each
// part goes to the temporary file as it comes, and `finish` puts the file in the target's
// place. Dropped before `finish` succeeds, or after a failed call, it leaves the temporary file
// as the options say.
class Replacement {
public:
  [[nodiscard]] static std::expected<Replacement, IoError> create(const std::filesystem::path& path,
                                                                  const ReplaceOptions& options = {});

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes);
  // Flushes the file to the device, closes it, renames it over the target and flushes the folder.
  [[nodiscard]] std::expected<void, IoError> finish();

private:
  Replacement(std::filesystem::path target, std::filesystem::path temporary, int fd, const ReplaceOptions& options);
  std::unexpected<IoError> fail(IoError error);
  void abandon();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  AfterFailure after_failure_;
  Flush flush_;
};

// Replaces the file with exactly these bytes. After a failure the target keeps its old contents
// (or stays absent).
[[nodiscard]] std::expected<void, IoError> replace(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                                   const ReplaceOptions& options = {});
[[nodiscard]] std::expected<void, IoError> replace(const std::filesystem::path& path, std::string_view text,
                                                   const ReplaceOptions& options = {});

// Creates the folder and every missing folder above it with mode 0700; folders that exist keep
// their mode. Empty when they all exist afterwards.
[[nodiscard]] std::error_code create_private_folders(const std::filesystem::path& folder);

// Creates an empty file with mode 0600; an existing file is a failure (EEXIST).
[[nodiscard]] std::error_code create_private_file(const std::filesystem::path& file);

// Takes the group's and others' permissions off an existing file; a missing file or a file of
// another owner is left as it is.
void keep_file_private(const std::filesystem::path& file);

// Sets an existing folder of this user's to 0700. A missing folder, a symbolic link (never
// followed) and a folder of another owner are left as they are.
void keep_folder_private(const std::filesystem::path& folder);

// Creates or empties the file with mode 0600 and writes the bytes, with no flush and no rename:
// for files built inside a folder that is itself moved into place. A failure may leave a part.
[[nodiscard]] std::expected<void, IoError> write_private_file(const std::filesystem::path& file,
                                                              std::string_view bytes);

// Flushes the folder's entries to the device, so that a rename into it outlasts a power loss.
[[nodiscard]] std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

} // namespace tessalytack::files
