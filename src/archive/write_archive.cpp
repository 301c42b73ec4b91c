/*
 * Builds a library archive in two passes over a list of candidates: the first hashes each file for
 * the manifest, the second copies the files into the zip and compares them with the first result.
 * The databases are copied into a snapshot folder beforehand, while offline files are read where
 * they lie, so a change to one between the passes ends the call with an error. The zip grows under
 * a ".part" name beside the destination and is renamed once synced. WorkingNames clears up on each
 * way out, and snapshot folders left by a run that was cut short are swept by a later one.
 */
#include "archive/write_archive.hpp"

#include "archive/crypto.hpp"
#include "archive/input_file.hpp"
#include "archive/output_file.hpp"
#include "archive/working_name.hpp"
#include "base/ascii.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "db/connection.hpp"
#include "db/connection_options.hpp"
#include "db/utf8.hpp"
#include "library_state/check.hpp"
#include "library_state/open_failure.hpp"
#include "library_state/paths.hpp"
#include "transfer/vacuum_into.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tessalytack::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::string_view kSnapshotInfix = ".snapshots-";
constexpr std::string_view kFeedCacheName = "feeds.db";
// Bounds the wait for a lock on the feed cache; after that the archive goes on without it.
constexpr auto kFeedCacheWait = std::chrono::seconds(5);
// A snapshot folder older than this is taken as abandoned; a younger one may belong to a run still
// at work.
constexpr auto kStaleSnapshotAge = std::chrono::hours(24);

// One file to archive: its name in the zip and the place its bytes are read from, which for a
// database is the snapshot.
struct Candidate {
  std::string name;
  fs::path source;
};

// Whether the name is one this writer gives its snapshot folders: "." + file + ".snapshots-" +
// 32 hexadecimal digits + ".tmp".
bool is_snapshot_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp"))
    return false;
  // The last occurrence counts, as the file's own name may contain the infix. In
  // ".books.zip.snapshots-" it is found at 10, and the digits start at 21.
  const std::size_t infix = name.rfind(kSnapshotInfix);
  if (infix == std::string_view::npos || infix == 0)
    return false;
  const std::string_view hex = name.substr(infix + kSnapshotInfix.size());
  // The 4 is the length of ".tmp", tested above. The match is strict because sweep_stale_snapshots
  // deletes what passes.
  return hex.size() == 32 + 4 && std::ranges::all_of(hex.substr(0, 32), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Walks depth-first and appends regular files under names such as "offline/a/page.html". Symbolic
// links and special files are passed over without an error.
std::expected<void, PackError> add_folder_entries(const fs::path& folder, const std::string& prefix,
                                                  std::vector<Candidate>& candidates) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error)
    return std::unexpected(PackError::io(folder, IoError{error, folder}));
  // A directory promises no order, so the listing is read in full and sorted by the bytes of the
  // names; the same tree then gives the same order of entries.
  std::vector<fs::directory_entry> items;
  for (auto end = fs::directory_iterator(); listing != end; listing.increment(error)) {
    if (error)
      return std::unexpected(PackError::io(folder, IoError{error, folder}));
    items.push_back(*listing);
  }
  // A failed increment turns the iterator into the end iterator, which stops the loop before its
  // own check can run.
  if (error)
    return std::unexpected(PackError::io(folder, IoError{error, folder}));
  std::ranges::sort(items, {}, [](const fs::directory_entry& item) { return item.path().filename().native(); });

  for (const fs::directory_entry& item : items) {
    const std::string& file_name = item.path().filename().native();
    if (!db::is_valid_utf8(file_name))
      return std::unexpected(PackError::io(item.path(), "the name is not UTF-8"));
    std::string entry_name = prefix + "/" + file_name;
    // Tested before the type, so that an excluded folder is not entered at all.
    if (is_left_out_of_archive(entry_name))
      continue;
    const fs::file_status status = item.symlink_status(error);
    // Removed since the listing was taken, so it is treated as if it had not been there.
    if (error == std::errc::no_such_file_or_directory)
      continue;
    if (error)
      return std::unexpected(PackError::io(item.path(), IoError{error, item.path()}));
    if (status.type() == fs::file_type::regular)
      candidates.push_back({std::move(entry_name), item.path()});
    else if (status.type() == fs::file_type::directory)
      TRY(add_folder_entries(item.path(), entry_name, candidates));
  }
  return {};
}

// The feed cache is a cache: when it cannot be copied the archive goes without it.
void add_feed_cache(const fs::path& library_folder, const fs::path& snapshots, std::vector<Candidate>& candidates) {
  const fs::path source = library_folder / kFeedCacheName;
  struct stat facts {};
  // A cache that cannot be found is skipped without a log line, unlike a copy that fails.
  if (::stat(source.c_str(), &facts) != 0)
    return;
  auto copy = [&]() -> std::expected<void, std::string> {
    auto connection = db::Connection::open(source, db::OpenMode::ReadOnly);
    if (!connection)
      return std::unexpected(connection.error().message);
    if (auto waiting = db::set_busy_timeout(*connection, kFeedCacheWait); !waiting)
      return std::unexpected(waiting.error().message);
    return transfer::vacuum_into(*connection, snapshots / kFeedCacheName);
  };
  if (auto copied = copy(); !copied) {
    diag("The archive leaves out the feed cache: {}", copied.error());
    return;
  }
  // Added only after a complete copy; whatever a failed attempt leaves in the snapshot folder goes
  // when that folder is removed.
  candidates.push_back({std::string(kFeedCacheName), snapshots / kFeedCacheName});
}

// Reads the whole file (or, for the second pass, at most `limit` bytes), hashing it and handing
// each piece on.
template <class Each> std::expected<std::pair<std::uint64_t, std::string>, IoError>
read_hashed(InputFile& in, std::uint64_t limit, Each&& each) {
  std::vector<std::byte> piece(kPieceBytes);
  Sha256 digest;
  std::uint64_t count = 0;
  // Ends at the limit or at the end of the file, whichever comes first, so the count returned is
  // what was really read and not a size asked of the file system.
  while (count < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - count));
    const std::size_t got = TRY(in.read_some(std::span(piece).first(want)));
    if (got == 0)
      break;
    const auto bytes = std::span<const std::byte>(piece).first(got);
    digest.update(bytes);
    TRY(each(bytes));
    count += got;
  }
  const auto hash = digest.finish();
  return std::pair{count, lower_hex(hash)};
}

// The first pass. Size and hash come from the same read, so they describe the same bytes even if
// the file is being changed.
std::expected<ManifestFile, PackError> describe_file(const Candidate& candidate) {
  auto in = InputFile::open(candidate.source);
  if (!in)
    return std::unexpected(PackError::io(candidate.source, in.error()));
  auto read =
      read_hashed(*in, UINT64_MAX, [](std::span<const std::byte>) -> std::expected<void, IoError> { return {}; });
  if (!read)
    return std::unexpected(PackError::io(candidate.source, read.error()));
  return ManifestFile{.path = candidate.name, .size = read->first, .sha256 = std::move(read->second)};
}

// The second pass. The bytes are already in the zip when a difference shows, so an error here
// means the whole temporary file has to go, which WorkingNames sees to.
std::expected<void, PackError> copy_entry(ZipWriter& zip, const Candidate& candidate, const ManifestFile& file) {
  if (auto started = zip.start_entry(file.path, entry_options(file.path, file.size)); !started)
    return std::unexpected(PackError::zip(started.error().reason));
  auto in = InputFile::open(candidate.source);
  // A file that vanished since the first pass counts as changed, not as an I/O error.
  if (!in && in.error().code == std::errc::no_such_file_or_directory)
    return std::unexpected(PackError::changed(file.path));
  if (!in)
    return std::unexpected(PackError::io(candidate.source, in.error()));
  // One byte past the size tells a file that grew without reading all of it.
  auto read = read_hashed(*in, file.size + 1, [&](std::span<const std::byte> bytes) { return zip.write(bytes); });
  if (!read)
    return std::unexpected(PackError::io(candidate.source, read.error()));
  // If 100 bytes were listed and the file has grown to 150, reading stops at 101 and the counts
  // differ. Other bytes at the same size show in the hash.
  if (read->first != file.size || read->second != file.sha256)
    return std::unexpected(PackError::changed(file.path));
  return {};
}

// Removes the working names of a run however it ends.
struct WorkingNames {
  fs::path snapshots;
  fs::path temporary;
  // Set once the rename has succeeded, as the temporary name then no longer belongs to this run.
  bool keep_temporary = false;

  ~WorkingNames() {
    std::error_code ignored;
    fs::remove_all(snapshots, ignored);
    if (!keep_temporary)
      fs::remove(temporary, ignored);
  }
};

// Candidates and manifest.files are paired by index, so they must have the same length and order.
// The manifest goes in first because verify_archive_contents expects it there.
std::expected<void, PackError> write_zip(const fs::path& temporary, const Manifest& manifest,
                                         const std::vector<Candidate>& candidates) {
  auto out = OutputFile::create_new(temporary);
  if (!out)
    return std::unexpected(PackError::io(temporary, out.error()));
  ZipWriter zip(*out);
  const std::string json = manifest_json(manifest);
  if (auto started = zip.start_entry(kManifestName, entry_options(kManifestName, json.size())); !started)
    return std::unexpected(PackError::zip(started.error().reason));
  if (auto written = zip.write(json); !written)
    return std::unexpected(PackError::io(temporary, written.error()));
  for (std::size_t i = 0; i < candidates.size(); ++i)
    TRY(copy_entry(zip, candidates[i], manifest.files[i]));
  if (auto finished = zip.finish(); !finished)
    return std::unexpected(PackError::zip(finished.error().reason));
  // These steps follow finish, which still writes to the file, and come before the caller's
  // rename, so that the final name does not stand for unsynced contents.
  for (auto step : {&OutputFile::flush, &OutputFile::sync, &OutputFile::close})
    if (auto done = ((*out).*step)(); !done)
      return std::unexpected(PackError::io(temporary, done.error()));
  return {};
}

} // namespace

// Goes by the name alone. The endings count only in the last part, the two prefixes in any part.
bool is_left_out_of_archive(std::string_view entry_name) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken.
  const std::string_view own = entry_name.substr(entry_name.rfind('/') + 1);
  for (const std::string_view ending : {"-wal", "-shm", ".part", ".tmp"})
    if (own.ends_with(ending))
      return true;
  // A marked folder rules out what lies below it: "offline/.old-x/page.html" is left out because
  // of its second part.
  for (std::size_t start = 0; start <= entry_name.size();) {
    const std::size_t end = std::min(entry_name.find('/', start), entry_name.size());
    const std::string_view part = entry_name.substr(start, end - start);
    if (part.starts_with(".partial-") || part.starts_with(".old-"))
      return true;
    start = end + 1;
  }
  return false;
}

ZipEntryOptions entry_options(std::string_view name, std::uint64_t size) {
  // Lowered so that "A.JPG" is recognised too. These formats are compressed already, so deflating
  // them again would cost time and save little.
  const std::string lower = ascii_lowered(name);
  bool compressed = false;
  for (const std::string_view ending : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".avif", ".zip", ".gz"})
    compressed = compressed || std::string_view(lower).ends_with(ending);
  return ZipEntryOptions{.method = compressed ? ZipMethod::stored : ZipMethod::deflated,
                         .unix_mode = kRegularFileMode,
                         .large = size >= kZip64EntryBytes};
}

// Best effort: an error in the listing ends the sweep and a failed removal is passed over, and
// neither stops the archive from being written.
void sweep_stale_snapshots(const fs::path& folder, UtcClockTime now) {
  std::error_code error;
  for (fs::directory_iterator listing(folder, error), end; !error && listing != end; listing.increment(error)) {
    const fs::path& path = listing->path();
    if (!is_snapshot_name(path.filename().native()))
      continue;
    struct stat facts {};
    // lstat does not follow links, so a link that carries such a name is left alone.
    if (::lstat(path.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode))
      continue;
    const auto changed = std::chrono::system_clock::from_time_t(facts.st_mtim.tv_sec);
    if (now - changed > kStaleSnapshotAge) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
}

std::expected<Manifest, PackError> write_archive(const fs::path& library_file, const Computer& computer,
                                                 const fs::path& destination, const Clock& clock,
                                                 const WriteArchiveHooks& hooks) {
  // A bare file name has no parent, so the current folder is named outright for the steps below
  // that need a folder.
  const fs::path place = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  // Serves only to build the working names, so it may be lossy; the destination path keeps its own
  // bytes.
  const std::string name = lossy_utf8(destination.filename().native());
  if (std::error_code error = files::create_private_folders(place); error)
    return std::unexpected(PackError::io(place, IoError{error, place}));
  sweep_stale_snapshots(place, clock.utc_now());

  // Both names lie beside the destination, which keeps the final rename within one folder. The
  // object exists before either name is created, so each later return cleans up.
  WorkingNames working{.snapshots = place / ("." + name + std::string(kSnapshotInfix) + working_name_uuid() + ".tmp"),
                       .temporary = place / (name + ".part")};
  const fs::path library_folder = library_file.parent_path();

  if (std::error_code error = files::create_private_folders(working.snapshots); error)
    return std::unexpected(PackError::no_snapshot(library_state::kLibraryFileName, error.message()));
  const fs::path library_copy = working.snapshots / library_state::kLibraryFileName;
  // Both passes read this copy, so writes to the live library cannot make them differ. Unlike the
  // feed cache, the library is required: without its copy the call fails.
  if (auto saved = library_state::save_library_copy_checked(library_state::LibraryPaths::for_library_file(library_file),
                                                            library_copy);
      !saved)
    return std::unexpected(PackError::no_snapshot(library_state::kLibraryFileName, saved.error()));
  std::vector<Candidate> candidates{{std::string(library_state::kLibraryFileName), library_copy}};
  add_feed_cache(library_folder, working.snapshots, candidates);
  const fs::path offline = library_folder / "offline";
  // A missing offline folder is no error and adds nothing.
  if (std::error_code error; fs::is_directory(offline, error))
    TRY(add_folder_entries(offline, "offline", candidates));

  Manifest manifest{.schema = kManifestSchema,
                    .app_version = std::string(library_state::kProgramVersion),
                    .computer = computer,
                    .created_at = manifest_time_text(clock.utc_now())};
  manifest.files.reserve(candidates.size());
  // Keeps manifest.files in the order of the candidates, on which write_zip relies.
  for (const Candidate& candidate : candidates)
    manifest.files.push_back(TRY(describe_file(candidate)));
  // Runs after the hashes are taken and before anything is copied, so an offline file changed here
  // makes copy_entry report the change.
  if (hooks.between_passes)
    hooks.between_passes();

  std::error_code ignored;
  // The ".part" name is the same for each run to this destination, so one that was cut short may
  // have left its file there.
  fs::remove(working.temporary, ignored);
  TRY(write_zip(working.temporary, manifest, candidates));
  // The rename replaces an existing destination in one step, so an earlier archive stays whole
  // until the new one is complete.
  if (std::error_code error; fs::rename(working.temporary, destination, error), error)
    return std::unexpected(PackError::io(destination, IoError{error, destination}));
  working.keep_temporary = true;
  // The archive is complete and synced under its name; flushing the folder's entry only makes
  // the rename outlast a power loss, so its failure does not undo the archive.
  (void)files::sync_folder(place);
  return manifest;
}

} // namespace tessalytack::archive
