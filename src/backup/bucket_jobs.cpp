/*
 * Sends the library's archive to the buckets among the backup destinations. A run claims its
 * destinations, makes at most one archive for all of them, and gives each destination a thread
 * that prepares its own upload file, sends it, prunes old archives and records the outcome in the
 * destination list. The upload file and its state file stay in the destination's staging folder
 * until an upload succeeds, so a later run can find the file and send it instead of a new archive.
 * Claims are taken before the staging folder is touched and given back after the threads have
 * ended.
 */
#include "backup/bucket_jobs.hpp"

#include "archive/library_archive.hpp"
#include "archive/sealed_archive.hpp"
#include "backup/archive_names.hpp"
#include "base/diag.hpp"
#include "net/s3/object_transfers.hpp"
#include "url/percent_encode.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace tessalytack::backup {

namespace fs = std::filesystem;
using net::s3::BucketClient;
using net::s3::BucketError;
using net::s3::BucketResult;

namespace {

constexpr std::chrono::seconds kDay{86400};

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> modified_at(const fs::path& path) {
  std::error_code unreadable;
  const auto written = fs::last_write_time(path, unreadable);
  if (unreadable)
    return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(written));
}

// More than a day since it was last changed; a time in the future is not old.
bool older_than_a_day(values::UtcTime changed, values::UtcTime now) { return changed < now && now - changed > kDay; }

// The status is that of the entry itself, not of a link's target, so a link to a folder is removed
// as a link and what it points to stays.
void remove_entry(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(path, ignored)))
    fs::remove_all(path, ignored);
  else
    fs::remove(path, ignored);
}

// What the folder holds; none when it is missing or cannot be read.
std::optional<std::vector<fs::path>> folder_items(const fs::path& folder) {
  // The whole list is gathered before callers delete from the folder, because a directory iterator
  // need not cope with entries vanishing under it. An error halfway drops the partial list.
  std::error_code unreadable;
  std::vector<fs::path> items;
  for (fs::directory_iterator it(folder, unreadable), end; !unreadable && it != end; it.increment(unreadable))
    items.push_back(it->path());
  if (unreadable)
    return std::nullopt;
  return items;
}

// Aborts the uploads the folder's state files record, then empties the folder.
void abort_old_uploads(io::Runtime& runtime, const fs::path& folder, const BucketClient& client) {
  const auto items = folder_items(folder);
  if (!items)
    return;
  for (const fs::path& item : *items) {
    if (item.filename().native().ends_with(".upload.json"))
      if (auto aborted = net::s3::wait_bucket_result(runtime, net::s3::abort_recorded_upload(client, item)); !aborted)
        diag("An old upload to a bucket could not be aborted: {}", aborted.error().describe());
    // This comes after the abort, which needs the state file. The entry goes even when the abort
    // failed, so one bad record does not hold up the rest of the folder.
    remove_entry(item);
  }
}

// Puts the shared pack under the destination's own upload name, either sealed for its public key
// or unchanged.
std::expected<void, BucketJobError> prepare_upload_file(const fs::path& pack,
                                                        const std::optional<archive::ArchivePublicKey>& public_key,
                                                        const fs::path& target) {
  if (public_key) {
    if (auto sealed = archive::seal_archive(pack, *public_key, target); !sealed)
      return std::unexpected(BucketJobError{sealed.error()});
    return {};
  }
  // The temporary name ends in ".tmp", which the archive name parser rejects, so a half-written
  // copy is never taken for a pending upload. It lies in the target's folder so that the rename
  // stays within one file system.
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().native() + "." + new_destination_id() + ".tmp");
  std::error_code failed;
  // A hard link costs no copying and no space; the copy is for file systems that refuse links.
  fs::create_hard_link(pack, temporary, failed);
  if (failed) {
    failed.clear();
    fs::copy_file(pack, temporary, fs::copy_options::overwrite_existing, failed);
  }
  if (!failed)
    fs::rename(temporary, target, failed);
  // Reached by a failed copy as well as by a failed rename.
  if (failed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(job_message(failed.message()));
  }
  return {};
}

// The answer when the destination left the list while its upload ran.
struct Removed {};
struct StoredObject {
  std::string key;
  std::uint64_t size = 0;
  std::chrono::sys_seconds time{};
};

// Whether the destination is still listed; a list that cannot be read is taken as listed, since
// giving up a long upload on a lock fault would lose it.
using StillListed = std::function<bool()>;

// Runs the upload as a coroutine on the runtime's executor while this thread waits in slices,
// checking between them that the destination is still listed. It blocks until the upload has
// ended, also after asking it to stop. On failure the file and its state file are left in place
// for a later run.
std::expected<std::variant<StoredObject, Removed>, BucketJobError>
upload_archive_file(const BucketRun& run, const BucketClient& base, const fs::path& file, const std::string& computer,
                    const StillListed& still_listed) {
  const std::string name = file.filename().native();
  if (name.empty() || !url::is_valid_utf8(name))
    return std::unexpected(job_message("an archive without a name"));
  // The time comes from the name, so an archive sent late is still recorded under the time it was
  // made. The clock is used only for a name that does not parse.
  const auto parsed = parse_archive_name(name);
  const std::chrono::sys_seconds time = parsed ? parsed->time : std::chrono::floor<std::chrono::seconds>(run.now());
  const std::string key = computer + "/" + name;
  std::error_code failed;
  // Read before the upload, because the file is gone after a successful one.
  const std::uintmax_t size = fs::file_size(file, failed);
  if (failed)
    return std::unexpected(job_message(failed.message()));
  const fs::path state = file.parent_path() / (name + ".upload.json");

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The stop flag is set on a copy, as the caller goes on using its own client to abort uploads
  // and prune.
  BucketClient client = base;
  client.stop_when(stop);
  auto answer = std::make_shared<std::promise<BucketResult<void>>>();
  std::future<BucketResult<void>> done = answer->get_future();
  net::s3::asio::co_spawn(run.runtime->io_executor(), net::s3::upload_object(client, key, file, state),
                          [answer](std::exception_ptr thrown, BucketResult<void> result) {
                            // An exception is turned into an Offline failure, so the waiting loop
                            // gets its answer on this path too.
                            if (thrown)
                              result = std::unexpected(BucketError(BucketError::Offline));
                            answer->set_value(std::move(result));
                          });
  // The client holds the settings the coroutine reads; it stays until the upload has ended.
  bool removed = false;
  for (;;) {
    if (!removed && !still_listed()) {
      removed = true;
      stop->store(true);
    }
    // After the stop request the slice shrinks to 100 ms, so the end of the upload is noticed soon
    // whatever watch_every is.
    if (done.wait_for(removed ? std::chrono::milliseconds(100) : run.watch_every) == std::future_status::ready)
      break;
  }
  BucketResult<void> uploaded = done.get();
  // A removal outweighs the upload's own result. The files stay here, and the caller clears the
  // folder.
  if (removed)
    return Removed{};
  if (!uploaded)
    return std::unexpected(BucketJobError{uploaded.error()});
  // The archive goes first. If the program ends between the two steps, the state file left alone
  // does not parse as an archive name, whereas an archive left alone would be sent again.
  fs::remove(file, failed);
  fs::remove(state, failed);
  return StoredObject{key, static_cast<std::uint64_t>(size), time};
}

// Deletes the destination's archives the calendar rule no longer keeps; answers the final list.
std::vector<std::string> prune(io::Runtime& runtime, const BucketClient& client, const std::string& computer,
                               const std::string& uploaded, std::vector<std::string> written) {
  // A failed listing answers the written keys unchanged, with nothing deleted; the old archives
  // wait for the next upload.
  const auto listed = net::s3::wait_bucket_result(runtime, net::s3::list_bucket_objects(client, computer + "/"));
  if (!listed) {
    diag("Pruning old archives in a bucket failed: {}", listed.error().describe());
    return written;
  }
  std::vector<std::string> names;
  for (const net::s3::ListedObject& object : *listed)
    names.push_back(object.name);
  std::vector<std::string> deleted;
  for (const std::string& key : archives_to_prune(names, written, computer)) {
    // An archive sent late can be one the calendar rule would drop. It is kept in this pass, since
    // the job is about to report it as stored.
    if (key == uploaded)
      continue;
    if (auto gone = net::s3::wait_bucket_result(runtime, net::s3::delete_bucket_object(client, key)); !gone) {
      diag("Pruning old archives in a bucket failed: {}", gone.error().describe());
      // Keys deleted earlier in this loop stay in the answer. The next prune that succeeds no
      // longer finds them in its listing and drops them then.
      return written;
    }
    deleted.push_back(key);
  }
  std::vector<std::string> kept;
  // Keys missing from the bucket are dropped as well as those just deleted. With A, B and C
  // written, C just uploaded, a listing of A and C, and A pruned, only C remains. The uploaded key
  // stays even if the listing did not show it.
  for (std::string& key : written)
    if (std::ranges::find(deleted, key) == deleted.end() &&
        (key == uploaded || std::ranges::find(names, key) != names.end()))
      kept.push_back(std::move(key));
  return kept;
}

// Filled in before the first job thread starts and only read by the threads, so it needs no lock.
// It must outlive them, as they hold it by reference.
struct RunShared {
  const BucketRun* run = nullptr;
  fs::path staging;
  fs::path pack;
  // None: no archive was needed; else its fingerprint or the builder's failure.
  std::optional<std::expected<std::string, archive::PackError>> archive;
  std::string computer_name;
  values::UtcTime time{};
};

// Takes one destination from staging to a stored object. A pending file goes straight to the
// upload; otherwise the folder is cleared and a fresh upload file is made from the shared pack,
// unless the bucket already holds this content. Nothing is written to the destination list here:
// the caller records the outcome.
std::expected<BucketJobOutcome, BucketJobError> run_bucket_job(const RunShared& shared,
                                                               const records::BucketEntry& entry,
                                                               std::optional<PendingFile> pending,
                                                               const std::optional<std::string>& secret) {
  const BucketRun& run = *shared.run;
  if (!secret)
    return std::unexpected(job_message("the bucket's secret is missing"));
  auto made = net::s3::bucket_handle(entry.bucket, *secret, run.http);
  if (!made)
    return std::unexpected(BucketJobError{made.error()});
  const BucketClient& client = *made;
  const fs::path folder = shared.staging / entry.id;
  // This needs try_snapshot: with a poisoned lock, snapshot would answer an empty list, which
  // would look like a removal and stop the upload.
  const StillListed still_listed = [&run, &entry] {
    const auto file = run.state->try_snapshot();
    if (!file)
      return true;
    return std::ranges::any_of(file->destinations, [&](const Destination& each) {
      const auto* bucket = std::get_if<records::BucketEntry>(&each);
      return bucket != nullptr && bucket->id == entry.id;
    });
  };

  fs::path upload;
  // Stays empty for a pending file, whose content may be older than the library. Recording no
  // fingerprint makes the next run send a fresh archive instead of finding the bucket current.
  std::optional<std::string> fingerprint;
  if (pending) {
    upload = pending->path;
  } else {
    // Without a usable pending file, whatever lies in the folder is left over, including a stale
    // archive and its state file.
    abort_old_uploads(*run.runtime, folder, client);
    if (!shared.archive)
      return std::unexpected(job_message("no archive was made"));
    if (!*shared.archive)
      return std::unexpected(BucketJobError{shared.archive->error()});
    const std::string& made_fingerprint = **shared.archive;
    // The upload is skipped only if the last job did not fail, the content is the same and the
    // newest written archive is still in the bucket. A listing that fails proves nothing, so the
    // job goes on and uploads.
    if (!entry.failed && entry.fingerprint == made_fingerprint)
      if (const auto newest = newest_archive_key(entry.written)) {
        const auto listed =
            net::s3::wait_bucket_result(*run.runtime, net::s3::list_bucket_objects(client, entry.computer + "/"));
        if (listed && std::ranges::any_of(*listed, [&](const auto& object) { return object.name == *newest; }))
          return BucketCurrent{};
      }
    std::error_code failed;
    fs::create_directories(folder, failed);
    if (failed)
      return std::unexpected(job_message(failed.message()));
    std::optional<archive::ArchivePublicKey> public_key;
    if (entry.public_key) {
      // A key that does not parse ends the job. Going on without one would send the archive
      // unsealed.
      auto parsed = archive::parse_archive_public_key(*entry.public_key);
      if (!parsed)
        return std::unexpected(BucketJobError{parsed.error()});
      public_key = *parsed;
    }
    upload = folder / archive_object_name(shared.computer_name, std::chrono::floor<std::chrono::seconds>(shared.time),
                                          public_key.has_value());
    if (auto prepared = prepare_upload_file(shared.pack, public_key, upload); !prepared)
      return std::unexpected(std::move(prepared.error()));
    fingerprint = made_fingerprint;
  }

  auto stored = upload_archive_file(run, client, upload, entry.computer, still_listed);
  if (!stored)
    return std::unexpected(std::move(stored.error()));
  // The upload has ended by now, so its state file can be used to abort what it left in the
  // bucket.
  if (std::holds_alternative<Removed>(*stored)) {
    abort_old_uploads(*run.runtime, folder, client);
    return std::unexpected(job_message("the bucket was removed"));
  }
  const StoredObject& object = std::get<StoredObject>(*stored);
  std::vector<std::string> written = entry.written;
  // A pending file can carry a key that is already in the list, which must not hold it twice.
  if (std::ranges::find(written, object.key) == written.end())
    written.push_back(object.key);
  // Asked once more because the destination may have been removed since the last check; its older
  // archives are then left alone.
  if (still_listed())
    written = prune(*run.runtime, client, entry.computer, object.key, std::move(written));
  return BucketUploaded{.key = object.key,
                        .size = object.size,
                        .time = object.time,
                        .written = std::move(written),
                        .fingerprint = std::move(fingerprint)};
}

// Only failures that came from the bucket client can name a problem. Local ones, LocalFile among
// them, give none, and the entry is then marked failed without a reason.
std::optional<records::BucketProblem> problem_of(const BucketJobError& failure) {
  const auto* bucket = std::get_if<BucketError>(&failure.failure);
  if (bucket == nullptr)
    return std::nullopt;
  switch (bucket->kind) {
  case BucketError::WrongKeys:
    return records::BucketProblem::wrong_keys;
  case BucketError::NoSuchBucket:
    return records::BucketProblem::no_bucket;
  case BucketError::Offline:
    return records::BucketProblem::offline;
  case BucketError::Refused:
  case BucketError::PlainHttp:
  case BucketError::BadEndpoint:
  case BucketError::Unreadable:
    return records::BucketProblem::refused;
  case BucketError::LocalFile:
    break;
  }
  return std::nullopt;
}

// Takes the busy marks of the entries that have none yet and gives them back at the end.
class Claim {
public:
  // Entries already busy in another run are erased from the caller's list. The test also sets the
  // mark, which is sound because erase_if asks once per element. An id given twice is kept once,
  // as its second claim fails.
  Claim(BackupFolderState& state, std::vector<records::BucketEntry>& entries) : state_(state) {
    std::erase_if(entries, [&](const records::BucketEntry& entry) {
      if (!state_.begin_job(entry.id))
        return true;
      ids_.push_back(entry.id);
      return false;
    });
  }
  // Releases just the ids this object marked, so the marks of another run stay.
  ~Claim() {
    for (const std::string& id : ids_)
      state_.end_job(id);
  }
  // A copy would give the same marks back twice, perhaps after another run had taken them.
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

private:
  BackupFolderState& state_;
  std::vector<std::string> ids_;
};

void record(const BucketRun& run, const std::string& id, std::expected<BucketJobOutcome, BucketJobError> outcome) {
  (void)run.state->update(*run.events, record_bucket_result(id, std::move(outcome), run.now()));
}

} // namespace

// Folders named after a listed bucket stay whatever their age. Anything else goes once it is more
// than 86,400 seconds old, which spares the fresh pack of a run still under way. An item whose
// time cannot be read stays.
void tidy_archive_staging(const fs::path& staging, const std::vector<std::string>& bucket_ids, values::UtcTime now) {
  const auto items = folder_items(staging);
  if (!items)
    return;
  for (const fs::path& item : *items) {
    const std::string name = item.filename().native();
    if (url::is_valid_utf8(name) && std::ranges::find(bucket_ids, name) != bucket_ids.end())
      continue;
    const auto changed = modified_at(item);
    if (changed && older_than_a_day(*changed, now))
      remove_entry(item);
  }
}

// Picks the greatest name. Under one computer name that is the newest archive, since the time is
// written from year down to second: "20240201T000000Z" sorts after "20240131T235959Z". A missing
// folder gives none.
std::optional<PendingFile> pending_upload_file(const fs::path& folder, values::UtcTime now) {
  std::error_code unreadable;
  std::optional<std::pair<std::string, values::UtcTime>> best;
  for (fs::directory_iterator it(folder, unreadable), end; !unreadable && it != end; it.increment(unreadable)) {
    const std::string name = it->path().filename().native();
    if (!url::is_valid_utf8(name) || !parse_archive_name(name))
      continue;
    const auto changed = modified_at(it->path());
    if (changed && (!best || name > best->first))
      best = {name, *changed};
  }
  if (!best)
    return std::nullopt;
  // Age is taken from the file's modification time, not from the time in its name.
  return PendingFile{folder / best->first, older_than_a_day(best->second, now)};
}

// The change looks the entry up again by id in the list as it is when applied, and sets only the
// result fields, so settings edited during the upload survive. If the destination is gone, nothing
// is altered.
BackupFolderState::Change record_bucket_result(std::string id, std::expected<BucketJobOutcome, BucketJobError> outcome,
                                               values::UtcTime now) {
  return [id = std::move(id), outcome = std::move(outcome), now](BackupFolderFile& file) {
    for (Destination& destination : file.destinations) {
      auto* entry = std::get_if<records::BucketEntry>(&destination);
      if (entry == nullptr || entry->id != id)
        continue;
      if (!outcome) {
        // The written keys, fingerprint and last copy stay as they were. The failed flag alone
        // keeps the next run from taking the unchanged fingerprint as proof that the bucket is
        // current.
        entry->failed = true;
        entry->problem = problem_of(outcome.error());
      } else if (std::holds_alternative<BucketCurrent>(*outcome)) {
        entry->failed = false;
        entry->problem = std::nullopt;
        // No object was stored, so the last copy, its size and the written keys keep their values
        // and only the time of the check moves.
        entry->checked = records::Instant{now};
      } else {
        const auto& uploaded = std::get<BucketUploaded>(*outcome);
        entry->failed = false;
        entry->problem = std::nullopt;
        entry->last_copy = records::Instant{uploaded.time};
        entry->size = uploaded.size;
        entry->written = uploaded.written;
        entry->fingerprint = uploaded.fingerprint;
        // A check belongs to the copy it confirmed, so a new copy starts without one.
        entry->checked = std::nullopt;
      }
      return;
    }
  };
}

// Blocks until every claimed destination has its outcome. Trouble that concerns the whole run,
// such as unreadable secrets, is recorded on each of them, so none is left showing an older
// result.
void run_bucket_archives(const BucketRun& run, std::vector<records::BucketEntry> entries) {
  if (!run.state || run.events == nullptr || run.runtime == nullptr || run.library_file.empty())
    return;
  // Claimed before staging is searched or cleared, so two runs cannot work in the same
  // destination's folder. Being declared ahead of the threads, it is released after they are
  // joined.
  const Claim claim(*run.state, entries);
  if (entries.empty())
    return;
  RunShared shared;
  shared.run = &run;
  shared.staging = archive_staging_path(run.state->path());
  // These are the ids of all listed buckets, not just this run's, or tidying could remove the
  // pending upload of a bucket another run is serving.
  std::vector<std::string> ids;
  for (const Destination& destination : run.state->snapshot().destinations)
    if (const auto* bucket = std::get_if<records::BucketEntry>(&destination))
      ids.push_back(bucket->id);
  tidy_archive_staging(shared.staging, ids, run.now());
  if (!run.http) {
    for (const records::BucketEntry& entry : entries)
      record(run, entry.id, std::unexpected(job_message("the HTTP client for buckets could not be built")));
    return;
  }
  const auto secrets = bucket_secrets(*run.state);
  if (!secrets) {
    diag("The bucket secrets could not be read: {}", secrets.error());
    for (const records::BucketEntry& entry : entries)
      record(run, entry.id, std::unexpected(job_message("the bucket secrets could not be read")));
    return;
  }
  // Filled in the order of the entries; the threads are given their file by the same index.
  std::vector<std::optional<PendingFile>> pending;
  bool archive_needed = false;
  for (const records::BucketEntry& entry : entries) {
    auto found = pending_upload_file(shared.staging / entry.id, run.now());
    // A stale file counts as none, so a new archive is made and the job clears the old one away.
    if (found && found->stale)
      found.reset();
    archive_needed = archive_needed || !found;
    pending.push_back(std::move(found));
  }
  shared.time = run.now();
  shared.computer_name = run.computer_name ? run.computer_name() : archive::computer_name();
  // Runs for different destinations may overlap, so each names its pack with an id of its own.
  shared.pack = shared.staging / ("pack-" + new_destination_id() + ".zip");
  // Skipped when all entries have a pending file; building the archive would then be wasted work.
  if (archive_needed) {
    std::error_code failed;
    fs::create_directories(shared.staging, failed);
    shared.archive = archive::archive_with_fingerprint(
        archive::Computer{.id = entries.front().computer, .name = shared.computer_name}, run.library_file, shared.pack,
        run.runtime->clock());
  }
  {
    // Leaving this block joins the threads. The pack must not be removed earlier, as the jobs
    // link, copy or seal from it.
    std::vector<std::jthread> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto secret = secrets->find(entries[i].id);
      // Entry, file and secret are copied into the thread; the shared data and the run are held by
      // reference, which the join makes possible.
      jobs.emplace_back([&shared, &run, entry = entries[i], file = pending[i],
                         secret = secret == secrets->end() ? std::nullopt : std::optional(secret->second)] {
        std::expected<BucketJobOutcome, BucketJobError> outcome = std::unexpected(job_message("the job failed"));
        // An exception that left the thread function would end the whole program, so both the job
        // and the recording of its result are guarded.
        try {
          outcome = run_bucket_job(shared, entry, file, secret);
        } catch (const std::exception& failed) {
          outcome = std::unexpected(job_message(failed.what()));
        }
        if (!outcome)
          diag("An archive for a bucket failed: {}", outcome.error().describe());
        try {
          record(run, entry.id, std::move(outcome));
        } catch (const std::exception& failed) {
          diag("An archive for a bucket failed: {}", failed.what());
        }
      });
    }
  }
  std::error_code ignored;
  // Upload files made as hard links keep their data when this name goes, so one whose upload
  // failed can still be sent later.
  fs::remove(shared.pack, ignored);
}

// Runs the one destination through the same path as a full run, claim included: if its job is
// already running, or the id is not listed, nothing happens.
void archive_new_bucket(const BucketRun& run, const std::string& id) {
  if (!run.state)
    return;
  for (const Destination& destination : run.state->snapshot().destinations)
    if (const auto* bucket = std::get_if<records::BucketEntry>(&destination); bucket != nullptr && bucket->id == id) {
      run_bucket_archives(run, {*bucket});
      return;
    }
}

// Takes the settings and secret as arguments because the destination has already left the list.
// Without a secret or a client the recorded uploads are not aborted, but the folder is removed all
// the same.
void clean_up_removed_bucket(io::Runtime& runtime, std::shared_ptr<const net::s3::BucketHttp> http,
                             const records::BucketSettings& settings, const std::optional<std::string>& secret,
                             const fs::path& folder) {
  if (secret && http)
    if (auto client = net::s3::bucket_handle(settings, *secret, std::move(http)))
      abort_old_uploads(runtime, folder, *client);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

} // namespace tessalytack::backup
