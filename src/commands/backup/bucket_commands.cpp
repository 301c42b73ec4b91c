/*
 * Tests, lists and adds buckets as backup destinations. Every command here builds a client from
 * settings and secret and then waits for its requests one after another. Adding runs from the
 * cheapest refusal to the lasting change: duplicate, connection test, archive key, saved
 * destination, first archive. The key steps speak BucketJobError, whose kind decides whether
 * key_step goes on to the next key file or stops; the command turns it into a CommandError at the
 * end. The restore of an archive shares bucket_http and fetch_key_file.
 */
#include "commands/backup/bucket_commands.hpp"

#include "backup/bucket_jobs.hpp"
#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/with_library.hpp"
#include "library_state/library.hpp"
#include "net/s3/object_transfers.hpp"
#include "net/s3/s3_helpers.hpp"
#include "transfer/library_export.hpp"

#include <fstream>
#include <iterator>
#include <thread>

namespace tessalytack::commands {

namespace fs = std::filesystem;
using backup::BucketJobError;
using error::CommandError;
using error::ErrorCode;
using net::s3::BucketClient;
using net::s3::BucketError;
using net::s3::BucketResult;

namespace {

constexpr std::string_view kTestBody = "Tessaly Tack connection test\n";
// A body of 29 bytes that takes longer than this will not come through at all.
constexpr std::chrono::seconds kTestPutTime{60};

template <class T> BucketResult<T> wait_result(const App& app, net::s3::asio::awaitable<BucketResult<T>> operation) {
  return net::s3::wait_bucket_result(app.runtime(), std::move(operation));
}

std::expected<BucketClient, CommandError> bucket_client(const App& app, const records::BucketSettings& settings,
                                                        std::string secret) {
  auto client = net::s3::bucket_handle(settings, std::move(secret), bucket_http(app));
  if (!client)
    return std::unexpected(backup::bucket_error_text(client.error()));
  return std::move(*client);
}

// The test object written and deleted again; a delete that fails leaves it.
std::expected<void, CommandError> connection_test(const App& app, const BucketClient& client) {
  // Has to pass before the first signed request is sent.
  if (auto allowed = wait_result(app, net::s3::check_bucket_endpoint(client)); !allowed)
    return std::unexpected(backup::bucket_error_text(allowed.error()));
  // A fresh id per test, so that two tests at once do not delete each other's object.
  const std::string name = ".tessalytack-test-" + backup::new_destination_id();
  net::s3::BucketCall put{.method = "PUT", .path = client.object_path(client.prefix() + name)};
  // The digest is taken from the same constant as the body; a digest of other bytes would make the
  // storage refuse the upload.
  put.headers = {{"content-md5", net::s3::content_md5(kTestBody)}};
  put.body = std::string(kTestBody);
  put.time_limit = kTestPutTime;
  auto sent = wait_bucket(app, net::s3::send_signed_request(client, std::move(put)),
                          std::expected<net::StorageResponse, net::s3::RequestFailure>(
                              std::unexpected(net::s3::RequestFailure{BucketError(BucketError::Offline)})));
  if (!sent)
    return std::unexpected(backup::bucket_error_text(sent.error().error));
  // A failed delete fails the test too, so passing means the credentials can write as well as
  // delete.
  if (auto deleted = wait_result(app, net::s3::delete_bucket_object(client, name)); !deleted)
    return std::unexpected(backup::bucket_error_text(deleted.error()));
  return {};
}

std::expected<std::vector<net::s3::ListedObject>, BucketError> list_keys(const App& app, const BucketClient& client) {
  return wait_result(app, net::s3::list_bucket_objects(client, "keys/"));
}

// Argon2id and the key file's sealing run on the blocking pool.
template <class T>
std::expected<T, BucketJobError> on_pool(std::move_only_function<std::expected<T, BucketJobError>()> work) {
  std::optional<std::expected<T, BucketJobError>> answer;
  // A failure of the step itself becomes a job message, which key_step tells apart from a key file
  // that did not open.
  if (auto failed = detail::run_plain_step([&] { answer.emplace(work()); }))
    return std::unexpected(backup::job_message(failed->message));
  return std::move(*answer);
}

std::expected<archive::ArchivePublicKey, BucketJobError>
new_key_file(const App& app, const BucketClient& client, const fs::path& folder, const std::string& passphrase) {
  using Made = std::pair<archive::ArchivePublicKey, archive::WrappedKey>;
  // The secret key stays inside this lambda; only the public key and the wrapped form leave it.
  auto made = TRY(on_pool<Made>([&]() -> std::expected<Made, BucketJobError> {
    const archive::ArchiveKeyPair pair = archive::new_archive_key_pair();
    return std::pair{pair.public_key, archive::wrap_private_key(pair.secret_key, pair.public_key,
                                                                archive::passphrase_bytes(passphrase))};
  }));
  std::error_code failed;
  fs::create_directories(folder, failed);
  if (failed)
    return std::unexpected(backup::job_message(failed.message()));
  fs::permissions(folder, fs::perms::owner_all, failed);
  const fs::path file = folder / (made.second.id + ".json");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << archive::key_file_text(made.second);
    // Closed before the check, because buffered text may fail to reach the disk only at this
    // point.
    out.close();
    if (!out)
      return std::unexpected(backup::job_message(IoError::at(file).describe()));
  }
  auto uploaded = wait_result(app, net::s3::upload_object(client, "keys/" + made.second.id + ".json", file,
                                                          folder / (made.second.id + ".upload.json")));
  // The local copy goes whether or not the upload worked.
  fs::remove(file, failed);
  if (!uploaded)
    return std::unexpected(BucketJobError{uploaded.error()});
  // Answered only after the upload succeeded, so no archive is sealed to a key whose file is not
  // in the bucket.
  return made.first;
}

// The archive key the passphrase settles: an existing key file it opens, or a new one.
std::expected<archive::ArchivePublicKey, BucketJobError>
key_step(const App& app, const BucketClient& client, const fs::path& folder, const std::string& passphrase) {
  const auto listed = list_keys(app, client);
  if (!listed)
    return std::unexpected(BucketJobError{listed.error()});
  std::vector<net::s3::ListedObject> candidates;
  for (const net::s3::ListedObject& object : *listed)
    if (is_key_file_candidate(object))
      candidates.push_back(object);
  // A new key is made only when the bucket has no key file at all. If there are some and the
  // passphrase opens none of those tried, the caller gets an error, not a second key.
  if (candidates.empty())
    return new_key_file(app, client, folder, passphrase);
  // Each candidate costs a key derivation of its own cost: a bucket full of key files must not
  // keep the computer busy for hours.
  if (candidates.size() > kMaxKeyCandidates)
    candidates.resize(kMaxKeyCandidates);
  // Never empty after the loop: there is at least one candidate, and each pass either returns or
  // sets it.
  std::optional<BucketJobError> last;
  for (const net::s3::ListedObject& candidate : candidates) {
    // Skipped on its listed size alone, without a download or a key derivation.
    if (candidate.size > archive::kMaxKeyFileBytes) {
      last = BucketJobError{archive::SealError::unreadable("not a key file")};
      continue;
    }
    auto key_file = fetch_key_file(app, client, candidate.name, folder, candidate.size);
    if (!key_file) {
      // A failed request would most likely hit the next candidate too, so it ends the search.
      // Other failures, such as a file deleted since the listing, concern this candidate and the
      // search moves on.
      if (std::holds_alternative<BucketError>(key_file.error().failure))
        return std::unexpected(std::move(key_file.error()));
      last = std::move(key_file.error());
      continue;
    }
    auto opened = on_pool<archive::ArchivePublicKey>([&]() -> std::expected<archive::ArchivePublicKey, BucketJobError> {
      auto secret = archive::unwrap_key_file(*key_file, archive::passphrase_bytes(passphrase));
      if (!secret)
        return std::unexpected(BucketJobError{secret.error()});
      return secret->public_half();
    });
    if (opened)
      return opened;
    // The step failed, not the passphrase, so trying further files would prove nothing.
    if (std::holds_alternative<backup::JobMessage>(opened.error().failure))
      return opened;
    last = std::move(opened.error());
  }
  // The latest failure speaks for all: with an oversized file, then a deleted one, then one the
  // passphrase does not open, the caller gets the third error.
  return std::unexpected(std::move(*last));
}

} // namespace

// A client placed among the managed states takes precedence; otherwise one is obtained for this
// runtime.
std::shared_ptr<const net::s3::BucketHttp> bucket_http(const App& app) {
  if (auto configured = app.states().find<net::s3::BucketHttp>())
    return configured;
  return net::s3::bucket_http_client(app.runtime(), transfer::kAppVersion);
}

// The run holds bare pointers to the sink and the runtime and a reference to the clock, so these
// must outlive it. Without a managed library `library_file` keeps its default.
backup::BucketRun bucket_run(const App& app) {
  backup::BucketRun run{.state = app.states().find<backup::BackupFolderState>(),
                        .events = &app.sink(),
                        .runtime = &app.runtime(),
                        .http = bucket_http(app),
                        .now = [&clock = app.runtime().clock()] { return clock.utc_now(); }};
  if (const auto library = app.states().find<library_state::Library>())
    run.library_file = library->paths().library_file;
  return run;
}

void start_new_bucket_archive(const App& app, std::string id) {
  try {
    // bucket_run is evaluated on the calling thread, so the new thread works from its own `run`
    // and `id` and does not touch `app`. The inner catch is needed because an exception leaving a
    // thread ends the program; the outer one covers a thread that could not start.
    std::thread([run = bucket_run(app), id = std::move(id)] {
      try {
        backup::archive_new_bucket(run, id);
      } catch (const std::exception& failed) {
        diag("An archive for a bucket failed: {}", failed.what());
      }
    }).detach();
  } catch (const std::system_error& failed) {
    // The destination is saved; its first archive comes with the next backup.
    diag("An archive for a bucket failed: {}", failed.what());
  }
}

// Goes by the name alone: "keys/a.json" counts, "keys/a.json.old" does not. Size and content are
// judged later, in key_step and fetch_key_file.
bool is_key_file_candidate(const net::s3::ListedObject& object) { return object.name.ends_with(".json"); }

std::expected<archive::WrappedKey, BucketJobError> fetch_key_file(const App& app, const BucketClient& client,
                                                                  const std::string& name, const fs::path& folder,
                                                                  std::optional<std::uint64_t> listed_size) {
  std::error_code failed;
  fs::create_directories(folder, failed);
  if (failed)
    return std::unexpected(backup::job_message(failed.message()));
  fs::permissions(folder, fs::perms::owner_all, failed);
  // Named by a fresh id and not after the object, so nothing from the bucket's listing ends up in
  // a local path.
  const fs::path file = folder / ("key-" + backup::new_destination_id() + ".json");
  auto downloaded = wait_result(app, net::s3::download_bucket_object(client, name, file, listed_size));
  if (!downloaded) {
    // Only a 404 becomes KeyNotInBucket. Other refusals stay bucket errors, and key_step depends
    // on that difference.
    if (downloaded.error().kind == BucketError::Refused && downloaded.error().status == 404)
      return std::unexpected(BucketJobError{backup::KeyNotInBucket{}});
    return std::unexpected(BucketJobError{downloaded.error()});
  }
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // is_open is needed as well: a stream that never opened sets failbit, not badbit, and would pass
  // as an empty file.
  const bool read = !in.bad() && in.is_open();
  in.close();
  fs::remove(file, failed);
  if (!read)
    return std::unexpected(backup::job_message(IoError::at(file, EIO).describe()));
  auto parsed = archive::parse_key_file(text);
  if (!parsed)
    return std::unexpected(BucketJobError{archive::SealError::unreadable("not a key file")});
  return std::move(*parsed);
}

std::expected<BucketTestResult, CommandError> test_backup_bucket(const App& app, records::BucketSettings settings,
                                                                 std::string secret) {
  settings = backup::normalize_bucket_settings(std::move(settings));
  const BucketClient client = TRY(bucket_client(app, settings, std::move(secret)));
  TRY(connection_test(app, client));
  const auto listed = list_keys(app, client);
  if (!listed)
    return std::unexpected(backup::bucket_error_text(listed.error()));
  // True for a ".json" name of any size, so it does not promise that a passphrase will open the
  // file.
  return BucketTestResult{.key_exists = std::ranges::any_of(*listed, is_key_file_candidate)};
}

std::expected<std::vector<backup::ArchiveEntry>, CommandError>
list_archives(const App& app, std::shared_ptr<backup::BackupFolderState> destinations, backup::BucketRef bucket) {
  auto [settings, secret] = TRY(backup::resolve_bucket(*destinations, bucket));
  const BucketClient client = TRY(bucket_client(app, settings, std::move(secret)));
  // The empty prefix asks for everything; archive_entries then makes the entries from the listing.
  const auto listed = wait_result(app, net::s3::list_bucket_objects(client, ""));
  if (!listed)
    return std::unexpected(backup::bucket_error_text(listed.error()));
  std::vector<backup::ArchiveEntry> entries = backup::archive_entries(*listed);
  backup::sort_archive_entries(entries);
  return entries;
}

std::expected<DestinationViews, CommandError> add_backup_bucket(const App& app,
                                                                std::shared_ptr<backup::BackupFolderState> destinations,
                                                                records::BucketSettings settings, std::string secret,
                                                                std::optional<std::string> passphrase) {
  // Normalized before the comparison, so that another spelling of the same settings can be
  // recognised as a duplicate before any request is made.
  settings = backup::normalize_bucket_settings(std::move(settings));
  if (backup::bucket_already_added(*destinations, settings))
    return std::unexpected(error::command_error_new(ErrorCode::invalid_request, error::ErrorDetail::backup_folder_taken,
                                                    "The bucket is in the list already"));
  // Copies the secret, which is needed again when the destination is saved.
  const BucketClient client = TRY(bucket_client(app, settings, secret));
  TRY(connection_test(app, client));
  std::optional<archive::ArchivePublicKey> public_key;
  // No passphrase means no archive key, and the destination is saved without one. A passphrase
  // that is present but empty is refused instead of being taken as none.
  if (passphrase) {
    if (passphrase->empty())
      return std::unexpected(error::invalid_request_error("The passphrase is empty"));
    const fs::path folder =
        backup::archive_staging_path(destinations->path()) / ("key-" + backup::new_destination_id());
    auto settled = key_step(app, client, folder, *passphrase);
    std::error_code ignored;
    // Removed before the outcome is looked at, so success and failure both leave no key material
    // in staging.
    fs::remove_all(folder, ignored);
    if (!settled)
      return std::unexpected(backup::job_error_to_command_error(settled.error()));
    public_key = *settled;
  }
  // Comes after the test and the key step, so a failure in either leaves the list of destinations
  // as it was.
  const std::string id = TRY(run_step([&]() -> std::expected<std::string, CommandError> {
    return backup::save_bucket_destination(*destinations, app.sink(), settings, secret, public_key);
  }));
  // Needs the saved id and does not wait: the answer below goes out while the first archive may
  // still be running.
  start_new_bucket_archive(app, id);
  return backup::destination_views(destinations->snapshot().destinations);
}

} // namespace tessalytack::commands
