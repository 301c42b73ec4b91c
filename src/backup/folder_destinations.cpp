/*
 * Adds and removes destinations in the shared list and copies a finished backup to the folders in
 * it. Changes to the list are functions handed to the state's update, which edit the file record
 * in place. A copy run works from a snapshot on several threads and later looks its entry up
 * again, because the list may have changed meanwhile. The names a removed destination had written
 * are kept, so that a folder added again takes them back and hands them to pruning.
 */
#include "backup/folder_destinations.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "io/runtime.hpp"
#include "transfer/backup_retention.hpp"
#include "url/percent_encode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace tessalytack::backup {
namespace {

namespace fs = std::filesystem;
using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

// A copy under way renews the file's modification time with its writes, so a ".part" file
// untouched for this long counts as abandoned.
constexpr std::chrono::seconds kStaleTemporary{3600};

// Resolving fails for a folder that is not there, such as one on an unplugged drive. The given
// path then stands in, so the comparison still works on its components.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// Inside, or the same, component by component: a sibling that only begins with the same name is
// not inside.
bool lies_within(const fs::path& path, const fs::path& folder) {
  std::vector<fs::path> inner;
  std::vector<fs::path> outer;
  for (const fs::path& part : path)
    if (!part.empty())
      inner.push_back(part);
  for (const fs::path& part : folder)
    if (!part.empty())
      outer.push_back(part);
  // The size test has to come first: this form of std::equal reads as many parts from the inner
  // path as the outer one has.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// A bare library file name has no parent. Returning the empty path would give lies_within an outer
// folder without components, which contains every path, and no folder could be added.
fs::path library_folder(const library_state::LibraryPaths& paths) {
  const fs::path folder = paths.library_file.parent_path();
  return folder.empty() ? fs::current_path() : folder;
}

void sweep_stale_temporaries(const fs::path& folder, values::UtcTime now) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error)
    return;
  // Stepping with an error code ends the sweep quietly if the folder disappears midway, where ++
  // would throw.
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error)
      return;
    const std::string name = it->path().filename().native();
    if (!url::is_valid_utf8(name) || !name.starts_with(transfer::kAutomaticCopyPrefix) || !name.ends_with(".part"))
      continue;
    std::error_code unreadable;
    const auto written = fs::last_write_time(it->path(), unreadable);
    if (unreadable)
      continue;
    const auto at = std::chrono::file_clock::to_sys(written);
    // With now at 12:00:00, a file written at 10:59:59 is 3601 seconds old and goes, while one
    // written at 11:00:00 stays. A time in the future, as from another machine's clock, also keeps
    // the file.
    if (at <= now && now - at > kStaleTemporary) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Writes the bytes but does not finish the target; the caller does that once the whole source has
// been copied.
std::expected<void, IoError> copy_file_into(const fs::path& source, files::Replacement& target) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(IoError::at(source));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any byte arrived, so it is simply repeated.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      // Built before the close, which could overwrite errno.
      const IoError failed = IoError::at(source);
      ::close(fd);
      return std::unexpected(failed);
    }
    if (got == 0)
      break;
    if (auto written = target.write(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written) {
      ::close(fd);
      return written;
    }
  }
  ::close(fd);
  return {};
}

std::vector<std::string> folder_names(const std::vector<std::string>& names, const fs::path& folder) {
  std::vector<std::string> still;
  for (const std::string& name : names) {
    std::error_code error;
    if (fs::exists(folder / name, error))
      still.push_back(name);
  }
  return still;
}

} // namespace

std::expected<std::string, CommandError> add_backup_folder_entry(BackupFolderState& state, events::EventSink& events,
                                                                 const library_state::LibraryPaths& paths,
                                                                 const fs::path& chosen) {
  // Held until the return, so two additions of one folder cannot both pass the duplicate check
  // before either is saved.
  auto operations = state.lock_operations();
  if (!operations)
    return std::unexpected(error::error_from_poisoned_lock(operations.error()));
  const BackupFolderFile snapshot = state.snapshot();
  const fs::path canonical = canonical_or_given(chosen);
  // Both sides are resolved, so a link that leads into the library is refused too, as is any
  // subfolder. A folder that contains the library is allowed.
  if (lies_within(canonical, canonical_or_given(library_folder(paths))) ||
      lies_within(canonical, canonical_or_given(paths.backups_folder)))
    return std::unexpected(error::command_error_new(ErrorCode::invalid_request, ErrorDetail::backup_folder_in_library,
                                                    "The folder is the library's own"));
  for (const Destination& destination : snapshot.destinations)
    if (const auto* folder = std::get_if<records::FolderEntry>(&destination);
        folder != nullptr && same_folder(canonical_or_given(folder->folder), canonical))
      return std::unexpected(error::command_error_new(ErrorCode::invalid_request, ErrorDetail::backup_folder_taken,
                                                      "The folder is in the list already"));
  // Gathered before the update because resolving paths touches the disk. The update then matches
  // these records by their exact stored text.
  std::vector<std::string> returning;
  for (const records::Removed& removed : snapshot.removed)
    if (same_folder(canonical_or_given(removed.folder), canonical))
      returning.push_back(removed.folder);

  // The folder is stored as chosen, not in its resolved form, which serves the comparisons alone.
  records::FolderEntry entry = new_folder_entry(chosen.native());
  std::string id = entry.id;
  auto updated = state.update(events, [&](BackupFolderFile& file) {
    std::vector<records::Removed> kept;
    for (records::Removed& removed : file.removed) {
      if (std::ranges::find(returning, removed.folder) == returning.end()) {
        kept.push_back(std::move(removed));
        continue;
      }
      // One folder can have several removed records under different spellings. Lists of a, b and
      // b, c merge into a, b, c, and the merged records leave the removed list.
      for (std::string& name : removed.written)
        if (std::ranges::find(entry.written, name) == entry.written.end())
          entry.written.push_back(std::move(name));
    }
    file.removed = std::move(kept);
    file.destinations.emplace_back(entry);
  });
  if (!updated)
    return std::unexpected(std::move(updated.error()));
  return id;
}

std::expected<std::vector<records::DestinationView>, CommandError>
remove_backup_folder(BackupFolderState& state, events::EventSink& events, const std::string& id,
                     const BucketRemoved& bucket_removed) {
  // Copied before the update, since the entry is gone from the list by the time the callback needs
  // it.
  std::optional<records::BucketEntry> removed_bucket;
  for (const Destination& destination : state.snapshot().destinations)
    if (const auto* bucket = std::get_if<records::BucketEntry>(&destination); bucket != nullptr && bucket->id == id) {
      removed_bucket = *bucket;
      break;
    }
  auto views = state.update(events, [&](BackupFolderFile& file) {
    const auto found = std::ranges::find_if(file.destinations, [&](const Destination& each) {
      return std::visit([](const auto& e) { return e.id; }, each) == id;
    });
    // An unknown id is not an error: nothing is changed and the caller still receives the views.
    if (found == file.destinations.end())
      return;
    // A copy, because the erase invalidates what the iterator points to.
    const Destination gone = *found;
    file.destinations.erase(found);
    if (const auto* folder = std::get_if<records::FolderEntry>(&gone)) {
      // An older record of the same folder goes first, so the new one replaces it at the front.
      // With 20 other records the insertion makes 21, and the resize drops the last, which is the
      // oldest.
      std::erase_if(file.removed,
                    [&](const records::Removed& each) { return same_folder(each.folder, folder->folder); });
      file.removed.insert(file.removed.begin(), records::Removed{folder->folder, folder->written});
      if (file.removed.size() > kRemovedKept)
        file.removed.resize(kRemovedKept);
      return;
    }
    const auto& bucket = std::get<records::BucketEntry>(gone);
    const std::string place = bucket_place(bucket.bucket);
    std::erase_if(file.removed_buckets, [&](const records::RemovedBucket& each) { return each.place == place; });
    file.removed_buckets.insert(file.removed_buckets.begin(), records::RemovedBucket{place, bucket.written});
    if (file.removed_buckets.size() > kRemovedKept)
      file.removed_buckets.resize(kRemovedKept);
  });
  // After a failed update the callback must not run, as it would act on a bucket whose removal was
  // not saved.
  if (!views)
    return views;
  if (removed_bucket && bucket_removed)
    bucket_removed(*removed_bucket);
  return views;
}

std::optional<records::FolderEntry> find_folder_destination(BackupFolderState& state, const std::string& id) {
  for (const Destination& destination : state.snapshot().destinations)
    if (const auto* folder = std::get_if<records::FolderEntry>(&destination); folder != nullptr && folder->id == id)
      return *folder;
  return std::nullopt;
}

// Answers the copy's file name, or a text that says why it failed. The order matters: pruning
// comes after the new copy is in place, so a failed copy costs no older one.
std::expected<std::string, std::string> copy_to_folder(const fs::path& folder, const fs::path& copy,
                                                       const std::vector<std::string>& written, values::UtcTime now) {
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return std::unexpected("the folder is not there");
  sweep_stale_temporaries(folder, now);
  const std::string name = copy.filename().native();
  // The name is later recorded in the JSON list, which cannot hold text that is not UTF-8.
  if (name.empty() || !url::is_valid_utf8(name))
    return std::unexpected("a copy without a name");
  // In the target folder itself, so that the rename stays within one file system. The random id
  // keeps two runs with the same copy name apart, and the ending lets a later sweep find what a
  // crash left behind.
  const fs::path temporary = folder / (name + "." + new_destination_id() + ".part");
  // Flushed to the disk before the rename, so that a power loss never leaves an empty file under
  // the copy's name.
  auto target = files::Replacement::create(folder / name, files::ReplaceOptions{.temporary = temporary});
  if (!target)
    return std::unexpected(target.error().describe());
  if (auto copied = copy_file_into(copy, *target); !copied)
    return std::unexpected(copied.error().describe());
  if (auto finished = target->finish(); !finished)
    return std::unexpected(finished.error().describe());
  // The written list dates from the start of the run and may lack the new copy, so its name is
  // passed separately.
  transfer::prune_folder_copies(folder, name, written);
  return name;
}

// Returns the change instead of applying it, and the function owns its values because it runs
// after this call has returned.
BackupFolderState::Change record_folder_copy(std::string id, std::string folder,
                                             std::expected<std::string, std::string> outcome, values::UtcTime now) {
  return [id = std::move(id), folder = std::move(folder), outcome = std::move(outcome), now](BackupFolderFile& file) {
    for (Destination& destination : file.destinations) {
      auto* entry = std::get_if<records::FolderEntry>(&destination);
      // Both id and folder have to match, so an entry that was removed or now names another folder
      // is not given this outcome.
      if (entry == nullptr || entry->id != id || !same_folder(entry->folder, folder))
        continue;
      // A failure sets the flag alone; the time of the last good copy and the written names stay.
      entry->failed = !outcome.has_value();
      if (outcome) {
        entry->last_copy = records::Instant{now};
        if (std::ranges::find(entry->written, *outcome) == entry->written.end())
          entry->written.push_back(*outcome);
        // Pruning or the user may have deleted older copies, so names no longer in the folder
        // leave the list here.
        entry->written = folder_names(entry->written, entry->folder);
      }
      return;
    }
  };
}

void copy_to_destinations(const CopyRun& run, const fs::path& copy, const std::optional<std::string>& id) {
  if (!run.state || run.events == nullptr || run.clock == nullptr)
    return;
  std::vector<records::FolderEntry> folders;
  std::vector<records::BucketEntry> buckets;
  for (Destination& destination : run.state->snapshot().destinations) {
    // The explicit return type makes this a reference into the destination instead of a copy. It
    // has to be used before the entry is moved from below.
    const std::string& each = std::visit([](const auto& entry) -> const std::string& { return entry.id; }, destination);
    if (id && each != *id)
      continue;
    if (auto* folder = std::get_if<records::FolderEntry>(&destination))
      folders.push_back(std::move(*folder));
    else
      buckets.push_back(std::move(std::get<records::BucketEntry>(destination)));
  }
  // Read anew at each call, so the recorded time is when a copy ended, not when the run began.
  const auto now = [&run] { return values::UtcTime(run.clock->utc_now()); };
  // Declared last, so it is destroyed first: the jthreads join before the variables they refer to
  // go away. The function therefore returns only when all copies are done.
  std::vector<std::jthread> threads;
  // All buckets share one thread, while each folder gets its own, so a slow drive does not hold up
  // the others.
  if (!buckets.empty() && run.bucket_job)
    threads.emplace_back([&run, buckets = std::move(buckets)]() mutable { run.bucket_job(std::move(buckets)); });
  for (records::FolderEntry& folder : folders) {
    threads.emplace_back([&run, &copy, &now, folder = std::move(folder)] {
      auto outcome = copy_to_folder(folder.folder, copy, folder.written, now());
      if (!outcome)
        diag("Copying the backup to a chosen folder failed: {}", outcome.error());
      (void)run.state->update(*run.events, record_folder_copy(folder.id, folder.folder, std::move(outcome), now()));
    });
  }
}

// The task owns its arguments, because this function may return before the run has used them. The
// run blocks while it joins its threads, which is why it goes to run_blocking.
void start_copy_run(io::Runtime& runtime, CopyRun run, fs::path copy, std::optional<std::string> id) {
  runtime.run_blocking(
      [run = std::move(run), copy = std::move(copy), id = std::move(id)] { copy_to_destinations(run, copy, id); });
}

} // namespace tessalytack::backup
