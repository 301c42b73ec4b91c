/*
 * Unpacks an archive into a missing or empty folder and accepts it only if its entries match the
 * manifest stored as the first entry. The manifest is read and checked first, then the target, and
 * only after that is anything written. Each further entry is then matched to its manifest line and
 * streamed through a hash into a working file, which is renamed once size and hash agree. One Undo
 * object is handed down through the writing steps, so that an early return from them takes back
 * what was made so far.
 */
#include "archive/verify_archive.hpp"

#include "archive/crypto.hpp"
#include "archive/output_file.hpp"
#include "archive/zip_reader.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

namespace tessalytack::archive {

namespace fs = std::filesystem;

namespace {

// Unpacked files pass through a buffer of this size, so memory use does not grow with their
// length.
constexpr std::size_t kPieceBytes = 64 * 1024;

// What this call made, removed again newest first unless the call succeeds.
struct Undo {
  // The last element follows the file being unpacked: first its ".part" name, then the final one.
  std::vector<fs::path> files;
  // Parents come before their children here, so the reverse walk meets the children first.
  std::vector<fs::path> folders;
  bool done = false;

  // Files go before folders because rmdir refuses a folder that still holds something.
  ~Undo() {
    if (done)
      return;
    std::error_code ignored;
    for (auto file = files.rbegin(); file != files.rend(); ++file)
      fs::remove(*file, ignored);
    // Only when empty: a folder never loses what someone else put there.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
      ::rmdir(folder->c_str());
  }
};

// Creates each missing folder from the top down with owner-only permissions, recording it; a
// file in the way fails. Folders above the target may be reached through symbolic links, as the
// person's data folder may be.
std::expected<void, PackError> create_folders(const fs::path& folder, Undo& undo) {
  fs::path path;
  for (const fs::path& part : folder) {
    path /= part;
    struct stat facts {};
    if (::stat(path.c_str(), &facts) == 0) {
      if (!S_ISDIR(facts.st_mode))
        return std::unexpected(PackError::io(path, IoError::at(path, ENOTDIR)));
      continue;
    }
    // Only a missing part is created; a stat that failed for another reason is reported.
    if (errno != ENOENT || ::mkdir(path.c_str(), 0700) != 0)
      return std::unexpected(PackError::io(path, IoError::at(path)));
    // Recorded only after mkdir succeeded, so the undo does not touch a folder that was already
    // there.
    undo.folders.push_back(path);
  }
  return {};
}

// The nearest folder at or above the path that exists, for its file system's free space.
fs::path existing_ancestor(fs::path path) {
  std::error_code error;
  // With only "/data" present, "/data/a/b" is cut to "/data/a" and then to "/data", where the walk
  // stops. A relative path that runs out of parents gives ".".
  while (!path.empty() && !fs::exists(path, error)) {
    if (!path.has_parent_path() || path.parent_path() == path)
      return ".";
    path = path.parent_path();
  }
  return path.empty() ? fs::path(".") : path;
}

// Unpacking goes only into a folder that holds nothing yet, so that no file of the person's is
// replaced and the undo can take away everything in it.
std::expected<void, PackError> check_target(const fs::path& target, std::uint64_t total) {
  struct stat facts {};
  if (::stat(target.c_str(), &facts) == 0) {
    if (!S_ISDIR(facts.st_mode))
      return std::unexpected(PackError::io(target, IoError::at(target, ENOTDIR)));
    std::error_code error;
    // is_empty returns false when it fails, so `error` tells an unreadable folder from a filled
    // one and picks the reported cause.
    if (!fs::is_empty(target, error) || error)
      return std::unexpected(PackError::io(target, IoError::at(target, error ? error.value() : ENOTEMPTY)));
  } else if (errno != ENOENT) {
    return std::unexpected(PackError::io(target, IoError::at(target)));
  }
  struct statvfs space {};
  // statvfs needs a path that exists, and the target may not exist yet.
  const fs::path base = existing_ancestor(target);
  if (::statvfs(base.c_str(), &space) != 0)
    return std::unexpected(PackError::io(base, IoError::at(base)));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  if (total > free_bytes)
    return std::unexpected(PackError::io(
        target, fmt::format("the archive holds {} bytes, its file system has {} free", total, free_bytes)));
  return {};
}

// The archive must have at least one entry, as front() is taken unchecked; verify_archive_contents
// tests that first.
std::expected<std::string, PackError> read_manifest_bytes(const ZipReader& zip) {
  const ZipEntryInfo& first = zip.entries().front();
  if (first.name != kManifestName)
    return std::unexpected(PackError::bad_manifest(fmt::format("the first entry is not {}", kManifestName)));
  if (first.size > kMaxManifestBytes)
    return std::unexpected(PackError::bad_manifest("too large"));
  auto entry = zip.open_entry(0);
  if (!entry)
    return std::unexpected(PackError::bad_manifest(entry.error()));
  std::string bytes;
  std::vector<std::byte> piece(kPieceBytes);
  // The test above concerns the declared size. This one bounds what is really read, to at most one
  // piece beyond kMaxManifestBytes.
  while (bytes.size() <= kMaxManifestBytes) {
    auto got = entry->read(piece);
    if (!got)
      return std::unexpected(PackError::bad_manifest(got.error().reason));
    if (*got == 0)
      break;
    bytes.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
  return bytes;
}

// Indexes the manifest by path. The pointers lead into manifest.files, so the manifest must
// outlive the map and its list must not change meanwhile.
std::expected<std::map<std::string, const ManifestFile*>, PackError> listed_files(const Manifest& manifest) {
  std::map<std::string, const ManifestFile*> listed;
  for (const ManifestFile& file : manifest.files) {
    if (file.path == kManifestName || !safe_archive_path(file.path))
      return std::unexpected(PackError::unsafe_path(file.path));
    if (!listed.emplace(file.path, &file).second)
      return std::unexpected(PackError::mismatch(fmt::format("{} is listed twice", file.path)));
  }
  return listed;
}

// Gives the file its final name only after size and hash match. The caller has already checked
// that the destination lies inside the target and that the name is new.
std::expected<void, PackError> unpack_entry(ZipEntryReader& entry, const ManifestFile& file,
                                            const fs::path& destination, Undo& undo) {
  const std::string& name = file.path;
  TRY(create_folders(destination.parent_path(), undo));
  const fs::path working = destination.native() + ".part";
  // Recorded before the file is created, so that no file exists that the undo does not know of.
  undo.files.push_back(working);
  auto out = OutputFile::create_new(working);
  if (!out)
    return std::unexpected(PackError::io(working, out.error()));

  std::vector<std::byte> piece(kPieceBytes);
  Sha256 digest;
  std::uint64_t count = 0;
  // Never more than one byte past the listed size, however long the entry's data runs.
  while (count <= file.size) {
    // For a listed size of 100 at most 101 bytes are asked for: a matching entry stops at 100, a
    // longer one reaches 101 and fails the size test below. The sum cannot wrap in practice,
    // because check_target has already refused sizes beyond the free space.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size + 1 - count));
    auto got = entry.read(std::span(piece).first(want));
    if (!got && got.error().kind == ZipReadError::Kind::invalid_data)
      return std::unexpected(PackError::mismatch(fmt::format("{} does not read: {}", name, got.error().reason)));
    if (!got)
      return std::unexpected(PackError::io(working, got.error().reason));
    if (*got == 0)
      break;
    const auto bytes = std::span<const std::byte>(piece).first(*got);
    digest.update(bytes);
    if (auto written = out->write(bytes); !written)
      return std::unexpected(PackError::io(working, written.error()));
    count += *got;
  }
  // Buffered bytes may fail to reach the file as late as here, so both steps are checked before
  // the file is accepted.
  for (auto step : {&OutputFile::flush, &OutputFile::close})
    if (auto done = ((*out).*step)(); !done)
      return std::unexpected(PackError::io(working, done.error()));
  const auto hash = digest.finish();
  if (count != file.size || lower_hex(hash) != file.sha256)
    return std::unexpected(PackError::mismatch(fmt::format("{} has another size or hash", name)));
  if (std::error_code error; fs::rename(working, destination, error), error)
    return std::unexpected(PackError::io(destination, IoError{error, destination}));
  // From here on the undo must remove the final name; had the rename failed, the list would still
  // hold the working one.
  undo.files.back() = destination;
  return {};
}

} // namespace

std::optional<fs::path> safe_archive_path(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.starts_with('/'))
    return std::nullopt;
  fs::path path;
  // The bound is <= so that a trailing slash yields one more, empty part and is refused: for "a/"
  // the second round starts at 2, the length of the name. For "a/b" start runs 0, 2, 4 and the
  // loop ends.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos)
      return std::nullopt;
    path /= std::string(part);
    start = end + 1;
  }
  return path;
}

std::expected<Manifest, PackError> verify_archive_contents(const fs::path& archive, const fs::path& target) {
  auto opened = ZipReader::open(archive);
  if (!opened && opened.error().io)
    return std::unexpected(PackError::io(archive, opened.error().io_error));
  if (!opened)
    return std::unexpected(PackError::zip(opened.error().reason));
  const ZipReader& zip = *opened;
  if (zip.entries().empty())
    return std::unexpected(PackError::bad_manifest("the archive is empty"));
  if (zip.entries().size() > kMaxArchiveEntries)
    return std::unexpected(PackError::zip(fmt::format("the archive holds more than {} entries", kMaxArchiveEntries)));

  const std::string bytes = TRY(read_manifest_bytes(zip));
  auto parsed = parse_manifest(bytes);
  if (!parsed)
    return std::unexpected(PackError::bad_manifest(parsed.error()));
  const Manifest manifest = std::move(*parsed);
  if (manifest.schema != kManifestSchema)
    return std::unexpected(PackError::bad_manifest(fmt::format("schema {} is not supported", manifest.schema)));
  const auto listed = TRY(listed_files(manifest));

  // The sizes come from the archive and could wrap the sum to a small number, so it sticks at the
  // maximum, which the free-space test then refuses.
  std::uint64_t total = 0;
  for (const ManifestFile& file : manifest.files)
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + file.size;
  TRY(check_target(target, total));

  // Declared after the checks, so a refused target is left alone. If the target folder has to be
  // made, it is recorded too.
  Undo undo;
  TRY(create_folders(target, undo));
  std::set<std::string> seen;
  // Entry 0 is the manifest, already read. A second entry of that name is refused below, since
  // listed_files does not let the manifest list itself.
  for (std::size_t index = 1; index < zip.entries().size(); ++index) {
    auto reader = zip.open_entry(index);
    if (!reader)
      return std::unexpected(PackError::zip(reader.error()));
    const ZipEntryInfo& entry = zip.entries()[index];
    const std::string& name = entry.name;
    // A name ending in a slash fails here as well, so folders arise only from the paths of files.
    const std::optional<fs::path> relative = safe_archive_path(name);
    if (!relative)
      return std::unexpected(PackError::unsafe_path(name));
    if (entry.is_symbolic_link())
      return std::unexpected(PackError::mismatch(fmt::format("{} is not a plain file", name)));
    const auto file = listed.find(name);
    if (file == listed.end())
      return std::unexpected(PackError::mismatch(fmt::format("{} is not in the manifest", name)));
    if (!seen.insert(name).second)
      return std::unexpected(PackError::mismatch(fmt::format("{} is in the archive twice", name)));
    // Compares the size the archive declares before any data is unpacked; unpack_entry then counts
    // the real bytes.
    if (entry.size != file->second->size)
      return std::unexpected(PackError::mismatch(fmt::format("{} has another size", name)));
    TRY(unpack_entry(*reader, *file->second, target / *relative, undo));
  }
  // The entries seen are all listed and unique by now, so only absences are left to find.
  for (const ManifestFile& file : manifest.files)
    if (!seen.contains(file.path))
      return std::unexpected(PackError::mismatch(fmt::format("{} is missing", file.path)));
  undo.done = true;
  return manifest;
}

} // namespace tessalytack::archive
