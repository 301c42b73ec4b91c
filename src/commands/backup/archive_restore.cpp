/*
 * Replaces the library with one taken from a bucket, in two halves. Up to
 * replace_library_with_file the code here writes only below the restore folder, so an error simply
 * ends the command. After it the new library stands, and extras that could not be put back become
 * flags in the answer instead of errors. The feed cache has two moments: inside the hook when no
 * library is open, or after the replacement when one was open before. Both report through the
 * shared `feeds_back`.
 */
#include "commands/backup/archive_restore.hpp"

#include "archive/archive_key.hpp"
#include "archive/sealed_archive.hpp"
#include "archive/verify_archive.hpp"
#include "backup/archive_names.hpp"
#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/backup/bucket_commands.hpp"
#include "commands/feeds/feed_commands.hpp"
#include "commands/transfer/restore_commands.hpp"
#include "commands/with_library.hpp"
#include "feeds/feed_cache_file.hpp"
#include "library_db/db_state.hpp"
#include "net/s3/object_transfers.hpp"
#include "offline/offline_folders.hpp"

#include <atomic>
#include <thread>

namespace tessalytack::commands {

namespace fs = std::filesystem;
using backup::BucketJobError;
using error::CommandError;
using net::s3::BucketError;
using net::s3::BucketResult;

namespace {

template <class T> BucketResult<T> wait_result(const App& app, net::s3::asio::awaitable<BucketResult<T>> operation) {
  return net::s3::wait_bucket_result(app.runtime(), std::move(operation));
}

CommandError job_failure(BucketJobError failure) { return backup::job_error_to_command_error(failure); }

// The restore folder and everything in it goes when the command ends, whatever its outcome.
class RestoreFolder {
public:
  explicit RestoreFolder(fs::path path) : path_(std::move(path)) {}
  // Uses the overload that takes an error code, since a destructor must not throw. A folder that
  // was never made is no error for remove_all, so an early return before fetch_and_check creates
  // it is covered too.
  ~RestoreFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  RestoreFolder(const RestoreFolder&) = delete;
  RestoreFolder& operator=(const RestoreFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

template <class T>
std::expected<T, CommandError> on_pool(std::move_only_function<std::expected<T, CommandError>()> work) {
  // Empty until `work` has answered, so a step that failed before that is told apart from a
  // result; this is why the failure is looked at before `answer` is read. The lambda writes to
  // this frame, so it must have ended when run_plain_step returns.
  std::optional<std::expected<T, CommandError>> answer;
  if (auto failed = detail::run_plain_step([&] { answer.emplace(work()); }))
    return std::unexpected(std::move(*failed));
  return std::move(*answer);
}

// The size the bucket lists for the object, so that its download can take no more.
std::expected<std::optional<std::uint64_t>, CommandError>
listed_size(const App& app, const net::s3::BucketClient& client, const std::string& key) {
  // The key is used as a listing prefix, so longer names can come back too: "x/a.zip" also matches
  // "x/a.zip.old". Only the entry with exactly this name gives the size.
  const auto listed = wait_result(app, net::s3::list_bucket_objects(client, key));
  if (!listed)
    return std::unexpected(backup::bucket_error_text(listed.error()));
  for (const net::s3::ListedObject& object : *listed)
    if (object.name == key)
      return object.size;
  // Not being listed is no error here; the download is still tried, without a size.
  return std::nullopt;
}

// Fetches, opens and checks the archive; answers the "unpacked" folder.
std::expected<fs::path, CommandError> fetch_and_check(const App& app, const net::s3::BucketClient& client,
                                                      const fs::path& folder, const std::string& key,
                                                      const backup::ArchiveKey& parsed,
                                                      const std::optional<std::string>& passphrase) {
  std::error_code failed;
  // Makes the staging folder above it as well when this is the first restore.
  fs::create_directories(folder, failed);
  if (failed)
    return std::unexpected(error::error_from_io(IoError{failed, folder}));
  // The archive holds the whole library: nobody else on the computer is to read it here.
  fs::permissions(folder.parent_path(), fs::perms::owner_all, failed);
  fs::permissions(folder, fs::perms::owner_all, failed);
  // The part after the last "/": for "x/a.zip" the slash is at 1, and substr(2) gives "a.zip". The
  // file therefore lands directly in the restore folder.
  const std::string object_name = key.substr(key.rfind('/') + 1);
  const std::optional<std::uint64_t> size = TRY(listed_size(app, client, key));
  const fs::path downloaded = folder / object_name;
  if (auto fetched = wait_result(app, net::s3::download_bucket_object(client, key, downloaded, size)); !fetched)
    return std::unexpected(backup::bucket_error_text(fetched.error()));

  // Points at whatever the check below has to read: the download itself, or the opened copy when
  // the archive is sealed.
  fs::path archive = downloaded;
  if (parsed.name.sealed) {
    if (!passphrase || passphrase->empty())
      return std::unexpected(job_failure({backup::NoPassphrase{}}));
    auto key_id = archive::read_sealed_key_id(downloaded);
    if (!key_id)
      return std::unexpected(backup::seal_error_to_command_error(key_id.error()));
    // The sealed file names its own key. The object name built here has to match the one under
    // which new_key_file uploads.
    auto key_file = fetch_key_file(app, client, "keys/" + *key_id + ".json", folder);
    if (!key_file)
      return std::unexpected(job_failure(std::move(key_file.error())));
    archive = folder / "archive.zip";
    TRY(on_pool<std::monostate>([&]() -> std::expected<std::monostate, CommandError> {
      // The private key is wiped when `secret` goes, whether the opening worked or not.
      auto secret = archive::unwrap_key_file(*key_file, archive::passphrase_bytes(*passphrase));
      if (!secret)
        return std::unexpected(backup::seal_error_to_command_error(secret.error()));
      if (auto opened = archive::open_sealed_archive(downloaded, *secret, archive); !opened)
        return std::unexpected(backup::seal_error_to_command_error(opened.error()));
      return std::monostate{};
    }));
    // Dropped before unpacking, so the disk need not hold the sealed, the opened and the unpacked
    // form together. A failure does not matter, as the whole folder goes at the end.
    fs::remove(downloaded, failed);
  }
  const fs::path unpacked = folder / "unpacked";
  TRY(on_pool<std::monostate>([&]() -> std::expected<std::monostate, CommandError> {
    if (auto checked = archive::verify_archive_contents(archive, unpacked); !checked)
      return std::unexpected(job_failure({checked.error()}));
    return std::monostate{};
  }));
  fs::remove(archive, failed);
  return unpacked;
}

// Swaps the folders by renaming: the present copies step aside under a fresh name, then the new
// ones take their place. The order matters because a folder cannot be renamed onto one that has
// content. On failure `why` holds the system's text.
bool put_offline_once(const fs::path& library_folder, const fs::path& from, std::string& why) {
  const fs::path root = offline::offline_root_in(library_folder);
  const fs::path old = library_folder / ("offline.replaced-" + backup::new_destination_id());
  std::error_code failed;
  // symlink_status looks at the entry itself, so a link counts as present even if its target is
  // gone, and the link is what gets moved aside.
  const bool had = fs::exists(fs::symlink_status(root, failed));
  if (had) {
    fs::rename(root, old, failed);
    if (failed) {
      why = failed.message();
      return false;
    }
  }
  fs::rename(from, root, failed);
  std::error_code ignored;
  if (failed) {
    why = failed.message();
    // Tries to bring the earlier copies back, so that a failed swap does not leave the library
    // without them; `why` keeps the error of the swap.
    if (had)
      fs::rename(old, root, ignored);
    return false;
  }
  // The earlier copies are deleted only once the new ones are in place. Failing to delete them
  // does not turn the swap into a failure.
  if (had)
    fs::remove_all(old, ignored);
  return true;
}

} // namespace

bool restore_offline_copies_from_archive(const fs::path& library_folder, const fs::path& unpacked) {
  const fs::path from = unpacked / "offline";
  std::error_code missing;
  if (!fs::is_directory(fs::symlink_status(from, missing)))
    return true;
  std::string why;
  if (put_offline_once(library_folder, from, why))
    return true;
  // Blocks the calling thread for a second, and only after a first failure. The second try
  // overwrites `why`, so the line below reports the latest error.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (put_offline_once(library_folder, from, why))
    return true;
  diag("The offline copies of the archive could not be put back: {}", why);
  return false;
}

bool restore_feed_cache_from_archive(const App& app, const fs::path& library_folder, const fs::path& unpacked) {
  const fs::path file = unpacked / feeds::kFeedCacheFileName;
  std::error_code failed;
  if (!fs::is_regular_file(fs::symlink_status(file, failed)))
    return true;
  // An open cache takes the content in through its own restore; its files are not overwritten
  // underneath it.
  if (const auto cache = app.states().find<feeds::FeedCache>()) {
    if (auto restored = feeds::restore_feed_cache_from_file(*cache, file); !restored) {
      diag("The feed cache of the archive was left out: {}", restored.error());
      return false;
    }
    return true;
  }
  // No cache is open: the files go beside the library, where the next open finds them.
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    const fs::path from = unpacked / (std::string(feeds::kFeedCacheFileName) + std::string(suffix));
    const fs::path to = library_folder / (std::string(feeds::kFeedCacheFileName) + std::string(suffix));
    // A side file the archive lacks is removed beside the library as well: SQLite could otherwise
    // apply an old "-wal" to the new database. Removing a file that is not there succeeds and
    // resets `failed`.
    if (fs::is_regular_file(from, failed))
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, failed);
    else
      fs::remove(to, failed);
    if (failed) {
      diag("The feed cache of the archive was left out: {}", failed.message());
      return false;
    }
  }
  return true;
}

std::expected<Json, CommandError> restore_archive(const App& app, std::shared_ptr<library_state::Library> library,
                                                  std::shared_ptr<library_open::LibraryOpen> opening,
                                                  std::shared_ptr<backup::BackupFolderState> destinations,
                                                  backup::BucketRef bucket, std::string key,
                                                  std::optional<std::string> passphrase) {
  auto [settings, secret] = TRY(backup::resolve_bucket(*destinations, bucket));
  auto client = net::s3::bucket_handle(settings, std::move(secret), bucket_http(app));
  if (!client)
    return std::unexpected(backup::bucket_error_text(client.error()));
  const fs::path library_folder = library->paths().library_file.parent_path();
  const fs::path staging = library_folder / "archive-staging";
  // A key the page sends names no file outside the restore folder: an archive's key has one
  // "/" and a name that parses, and carries no NUL.
  const auto parsed = backup::parse_archive_key(key);
  if (!parsed || key.find('\0') != std::string::npos)
    return std::unexpected(job_failure({archive::PackError::bad_manifest("not an archive's name")}));
  // Declared before the replacement and alive until the return, because the hook and the later
  // feed step still read from `unpacked`. The new id keeps two restores out of each other's
  // folder.
  const RestoreFolder folder(staging / ("restore-" + backup::new_destination_id()));
  const fs::path unpacked = TRY(fetch_and_check(app, *client, folder.path(), key, *parsed, passphrase));
  std::error_code failed;
  if (!fs::is_regular_file(fs::symlink_status(unpacked / "tessalytack.db", failed)))
    return std::unexpected(job_failure({archive::PackError::mismatch("no library in the archive")}));

  // Sampled now, since the replacement may change which library is open.
  const bool was_open = app.states().find<library_db::DbState>() != nullptr;
  // Written by the hook or by the step after the replacement, read only once both are done.
  auto feeds_back = std::make_shared<std::atomic<bool>>(true);
  const PlacedHook put_back_archive_extras = [library_folder, unpacked, feeds_back](const App& with) {
    const bool offline = restore_offline_copies_from_archive(library_folder, unpacked);
    // With a library open at this point, the feed cache is left to the step after the replacement.
    if (!with.states().find<library_db::DbState>())
      feeds_back->store(restore_feed_cache_from_archive(with, library_folder, unpacked));
    return offline;
  };
  const Replaced replaced = TRY(replace_library_with_file(app, library, std::move(opening), unpacked / "tessalytack.db",
                                                          put_back_archive_extras));
  Json answer = restore_outcome_json(replaced.outcome);
  // In the other outcomes the library was not restored, so the feed step and the flags do not
  // apply.
  if (!std::holds_alternative<library_state::RestoreRestored>(replaced.outcome))
    return answer;
  if (was_open) {
    const auto restored = on_pool<bool>([&]() -> std::expected<bool, CommandError> {
      return restore_feed_cache_from_archive(app, library_folder, unpacked);
    });
    // A step that fails on the pool counts as feeds left out. The store overrides whatever the
    // hook wrote.
    feeds_back->store(restored.value_or(false));
    // Looked up again instead of being kept from before the replacement, so the event concerns the
    // library open now.
    if (const auto state = app.states().find<library_db::DbState>())
      emit_feeds_changed(app, *state);
  }
  // Each flag is added only when something was left out; an answer without them means nothing was
  // lost.
  if (!replaced.hook)
    answer["offline_left_out"] = true;
  if (!feeds_back->load())
    answer["feeds_left_out"] = true;
  return answer;
}

} // namespace tessalytack::commands
