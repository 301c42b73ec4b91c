/*
 * Keeps the bucket destinations' settings and secrets and turns job failures into command errors.
 * The settings sit in the destination list of the shared BackupFolderState, while the secrets lie
 * apart, in the keyring when there is a SecretKeeper and otherwise in a JSON file beside the
 * destinations file. Adding a bucket stores the secret first and the entry second, and takes the
 * secret back when the entry cannot be added. Forgetting one picks up the secret before deleting
 * it, because the clean-up thread it starts for the staging folder is handed a copy.
 */
#include "backup/bucket_settings.hpp"

#include "archive/crypto.hpp"
#include "base/diag.hpp"
#include "library_state/state_files.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace tessalytack::backup {

namespace fs = std::filesystem;
using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

namespace {

// Works on decoded code points, not bytes: 0xa0 is a space as a code point but also the second
// byte of "à" (c3 a0), which a byte test would cut in half. The zero-width space U+200B lies just
// past the 0x2000 to 0x200a range and is not trimmed.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that starts at `at` and its length; a byte that starts no valid sequence counts
// as a one-byte non-space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  // Plain char may be signed, and a negative value would break the shifts and comparisons below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  std::size_t length = first < 0x80           ? 1
                       : (first >> 5) == 0x6  ? 2
                       : (first >> 4) == 0xe  ? 3
                       : (first >> 3) == 0x1e ? 4
                                              : 0;
  // A stray continuation byte, or a sequence the end of the text cuts short, is reported as U+FFFD
  // with length 1, so callers still move on and never read past the end.
  if (length == 0 || at + length > text.size())
    return {0xfffd, 1};
  // The mask drops the length bits of the first byte, and each later byte adds six bits. For e2 80
  // 83 the mask is 0x0f: 0x2, then 0x80, then 0x2003, which is a space.
  char32_t c = length == 1 ? first : first & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80)
      return {0xfffd, 1};
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  return {c, length};
}

// Text of nothing but spaces comes back empty: the first loop moves begin to the end and the
// second does not run. Bytes that are not valid UTF-8 count as content and stay.
std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = code_point_at(text, begin);
    if (!is_unicode_space(c))
      break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Going backwards, the start of the last code point must be found first: step back over
    // continuation bytes, but not into the part already trimmed at the front.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
      --start;
    const auto [c, length] = code_point_at(text, start);
    // The code point found must reach exactly to the end. In "a", space, 0x80 the step back lands
    // on the space, whose length 1 stops short of the stray byte; without this check both would be
    // cut off.
    if (start + length != end || !is_unicode_space(c))
      break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

CommandError io_failure(std::string_view text) {
  return error::command_error_new(ErrorCode::internal, std::nullopt, text);
}

CommandError bucket_taken() {
  return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::backup_folder_taken,
                                  "The bucket is in the list already");
}

constexpr std::string_view kSecretsUnreadable = "the bucket secrets file does not read";
constexpr std::string_view kSecretsLockPoisoned = "the secrets lock is poisoned";

// Read, change and write the map under the secrets lock.
std::expected<void, std::string> change_secrets(BackupFolderState& state,
                                                const std::function<void(BucketSecrets&)>& change) {
  // Held until the function returns, so two changes cannot both start from the same map and the
  // later write lose the earlier one.
  auto held = state.lock_secrets();
  if (!held)
    return std::unexpected(std::string(kSecretsLockPoisoned));
  auto secrets = read_bucket_secrets(state);
  // Stop here rather than go on with an empty map: writing that back would wipe the secrets of the
  // other buckets.
  if (!secrets)
    return std::unexpected(std::move(secrets.error()));
  change(*secrets);
  return write_bucket_secrets(state, *secrets);
}

} // namespace

// Spaces go before slashes, since a trailing space would hide the slash in front of it. The prefix
// ends up either empty or without a leading slash and with a closing one: " //photos " becomes
// "photos/" and "///" becomes "". Slashes inside it stay.
records::BucketSettings normalize_bucket_settings(records::BucketSettings settings) {
  std::string endpoint = trim_unicode_space(settings.endpoint);
  while (endpoint.ends_with('/'))
    endpoint.pop_back();
  settings.endpoint = std::move(endpoint);
  settings.region = trim_unicode_space(settings.region);
  settings.bucket = trim_unicode_space(settings.bucket);
  settings.key_id = trim_unicode_space(settings.key_id);
  std::string prefix = trim_unicode_space(settings.prefix);
  const std::size_t first = prefix.find_first_not_of('/');
  prefix.erase(0, first == std::string::npos ? prefix.size() : first);
  if (!prefix.empty() && !prefix.ends_with('/'))
    prefix += '/';
  settings.prefix = std::move(prefix);
  return settings;
}

// Two entries count as the same bucket when their bucket_place is equal; other differences in the
// settings do not matter.
bool bucket_already_added(BackupFolderState& state, const records::BucketSettings& settings) {
  const std::string place = bucket_place(settings);
  for (const Destination& destination : state.snapshot().destinations)
    if (const auto* bucket = std::get_if<records::BucketEntry>(&destination);
        bucket != nullptr && bucket_place(bucket->bucket) == place)
      return true;
  return false;
}

// A destinations file given as a bare name has no parent folder, so the result is then relative to
// the working directory.
fs::path bucket_secrets_path(const fs::path& destination_file) {
  const fs::path folder = destination_file.parent_path();
  return folder.empty() ? fs::path(kSecretsFileName) : folder / kSecretsFileName;
}

fs::path archive_staging_path(const fs::path& destination_file) {
  const fs::path folder = destination_file.parent_path();
  return folder.empty() ? fs::path("archive-staging") : folder / "archive-staging";
}

// A file that does not exist means no secrets and is no error; a file that cannot be read or
// parsed is one. The keyring is not asked here, see bucket_secrets.
std::expected<BucketSecrets, std::string> read_bucket_secrets(BackupFolderState& state) {
  auto bytes = library_state::read_file_if_exists(bucket_secrets_path(state.path()));
  if (!bytes)
    return std::unexpected(bytes.error().describe());
  if (!*bytes)
    return BucketSecrets{};
  // The parser's own message could quote the file, and so a secret: it is dropped.
  const nlohmann::json parsed = nlohmann::json::parse(**bytes, nullptr, false);
  // Valid JSON of another shape, such as an array, is refused as well, since only an object maps
  // ids to secrets.
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected(std::string(kSecretsUnreadable));
  BucketSecrets secrets;
  for (const auto& [id, secret] : parsed.items()) {
    // One value that is not a string fails the whole read, so change_secrets cannot write the file
    // back without that entry.
    if (!secret.is_string())
      return std::unexpected(std::string(kSecretsUnreadable));
    secrets[id] = secret.get<std::string>();
  }
  return secrets;
}

// Starts from the secrets file and asks the keyring only for listed buckets the file does not
// cover, so the file wins when both hold a secret. A bucket with a secret in neither place is
// simply absent from the map, and the caller has to check for that.
std::expected<BucketSecrets, std::string> bucket_secrets(BackupFolderState& state) {
  auto secrets = read_bucket_secrets(state);
  SecretKeeper* keeper = state.secret_keeper();
  if (!secrets || keeper == nullptr)
    return secrets;
  for (const Destination& destination : state.snapshot().destinations) {
    const auto* bucket = std::get_if<records::BucketEntry>(&destination);
    if (bucket == nullptr || secrets->contains(bucket->id))
      continue;
    auto kept = keeper->lookup(bucket->id);
    // A failed lookup ends the call with an error, which keeps a keyring that does not answer
    // apart from one that holds no secret for the id.
    if (!kept)
      return std::unexpected("the keyring did not give the bucket's secret: " + kept.error());
    if (*kept)
      (*secrets)[bucket->id] = std::move(**kept);
  }
  return secrets;
}

// Replaces the whole file with the given map and takes no lock itself; change_secrets holds the
// secrets lock around the read and this write.
std::expected<void, std::string> write_bucket_secrets(BackupFolderState& state, const BucketSecrets& secrets) {
  const fs::path path = bucket_secrets_path(state.path());
  // An empty map deletes the file instead of writing an empty object; read_bucket_secrets gives
  // the same empty map for both.
  if (secrets.empty()) {
    if (auto removed = library_state::remove_file_if_exists(path); !removed)
      return std::unexpected(removed.error().describe());
    return {};
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, secret] : secrets)
    object[id] = secret;
  std::string text;
  // dump throws on a string that is not valid UTF-8. The text is built in full before the file is
  // touched, so such a failure leaves the earlier file as it was.
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception& failed) {
    return std::unexpected(std::string(failed.what()));
  }
  if (auto written = library_state::write_file_atomically(path, std::string_view(text)); !written)
    return std::unexpected(written.error().describe());
  return {};
}

// Settings given directly are normalized and paired with their own secret, without a look at the
// list. A saved id takes its settings from the list as stored, and its secret from the file or the
// keyring.
std::expected<std::pair<records::BucketSettings, std::string>, CommandError> resolve_bucket(BackupFolderState& state,
                                                                                            const BucketRef& bucket) {
  if (const auto* given = std::get_if<BucketGiven>(&bucket))
    return std::pair{normalize_bucket_settings(given->settings), given->secret};
  const std::string& id = std::get<BucketSaved>(bucket).id;
  std::optional<records::BucketSettings> settings;
  for (const Destination& destination : state.snapshot().destinations)
    if (const auto* entry = std::get_if<records::BucketEntry>(&destination); entry != nullptr && entry->id == id) {
      settings = entry->bucket;
      break;
    }
  // Checked before the secrets are read, so an unknown id costs no keyring lookup.
  if (!settings)
    return std::unexpected(error::command_error_new(ErrorCode::not_found, std::nullopt, "No such bucket"));
  auto secrets = bucket_secrets(state);
  if (!secrets)
    return std::unexpected(io_failure(secrets.error()));
  const auto found = secrets->find(id);
  if (found == secrets->end())
    return std::unexpected(error::command_error_new(ErrorCode::not_found, std::nullopt, "The bucket's secret is gone"));
  return std::pair{std::move(*settings), found->second};
}

// Edits only the file object it is given; in save_bucket_destination it runs inside state.update.
// The computer id is made once, for the first bucket, and shared by the entries added after it.
void push_bucket_entry(BackupFolderFile& file, const std::string& id, const records::BucketSettings& settings,
                       const std::optional<archive::ArchivePublicKey>& public_key) {
  if (!file.computer)
    file.computer = new_destination_id();
  const std::string place = bucket_place(settings);
  // Collects the archive keys of removed buckets at the same place, so that the new entry knows
  // them. Two such records with keys a, b and c give an entry with all three, and both records
  // leave the removed list, so no key is listed twice.
  std::vector<std::string> written;
  std::erase_if(file.removed_buckets, [&](records::RemovedBucket& removed) {
    if (removed.place != place)
      return false;
    for (std::string& key : removed.written)
      written.push_back(std::move(key));
    return true;
  });
  records::BucketEntry entry{.id = id, .bucket = settings, .computer = *file.computer, .written = std::move(written)};
  // Without a key the entry's public_key keeps its default value.
  if (public_key)
    entry.public_key = archive::base64_encode(public_key->public_key);
  file.destinations.emplace_back(std::move(entry));
}

std::expected<std::string, CommandError>
save_bucket_destination(BackupFolderState& state, events::EventSink& events, const records::BucketSettings& settings,
                        const std::string& secret, const std::optional<archive::ArchivePublicKey>& public_key) {
  // Held to the end: the check for a duplicate and the update must be one step, or two adds of the
  // same bucket could both pass the check.
  auto operations = state.lock_operations();
  if (!operations)
    return std::unexpected(error::error_from_poisoned_lock(operations.error()));
  if (bucket_already_added(state, settings))
    return std::unexpected(bucket_taken());
  const std::string id = new_destination_id();
  // The keyring when the desktop has one: a secret in a file is only as safe as the file.
  SecretKeeper* keeper = state.secret_keeper();
  // The secret goes to one place only, and before the entry, so a listed destination does not
  // appear without its secret. If storing fails, nothing has been added to the list yet.
  auto stored = keeper != nullptr ? keeper->store(id, secret)
                                  : change_secrets(state, [&](BucketSecrets& secrets) { secrets[id] = secret; });
  if (!stored)
    return std::unexpected(io_failure(stored.error()));
  auto added = state.update(events, [&](BackupFolderFile& file) { push_bucket_entry(file, id, settings, public_key); });
  if (!added) {
    // The list does not name the destination, so its secret must not stay behind either.
    if (keeper != nullptr)
      (void)keeper->clear(id);
    else
      (void)change_secrets(state, [&](BucketSecrets& secrets) { secrets.erase(id); });
    // The caller gets the error of the failed update; a failure to take the secret back is ignored
    // so that it does not hide the cause.
    return std::unexpected(std::move(added.error()));
  }
  return id;
}

// Returns nothing and goes on after failures, which are only logged, because the removal itself is
// not undone here.
void forget_removed_bucket(BackupFolderState& state, const records::BucketEntry& removed,
                           const RemovedBucketCleanUp& clean_up) {
  std::optional<std::string> secret;
  if (auto secrets = read_bucket_secrets(state))
    if (const auto found = secrets->find(removed.id); found != secrets->end())
      secret = found->second;
  if (SecretKeeper* keeper = state.secret_keeper()) {
    // The keyring is asked by id directly, as bucket_secrets looks up only buckets still in the
    // list. This must come before the clear below, which deletes the secret.
    if (!secret)
      if (auto kept = keeper->lookup(removed.id); kept && *kept)
        secret = std::move(**kept);
    if (auto cleared = keeper->clear(removed.id); !cleared)
      diag("The removed bucket's secret could not be deleted: {}", cleared.error());
  }
  // Done even when there is a keyring, since the file may hold the secret too. With no entry for
  // the id the change has no effect on the other secrets.
  if (auto forgotten = change_secrets(state, [&](BucketSecrets& secrets) { secrets.erase(removed.id); }); !forgotten)
    diag("The removed bucket's secret could not be deleted: {}", forgotten.error());
  const fs::path folder = archive_staging_path(state.path()) / removed.id;
  // A job still running for it notices the removal and empties the folder itself.
  if (state.job_running(removed.id))
    return;
  std::error_code missing;
  (void)fs::status(folder, missing);
  // Without a staging folder there is nothing to clean up. An empty clean_up has to be caught here
  // as well, since calling an empty std::function throws.
  if (missing || !fs::exists(folder, missing) || !clean_up)
    return;
  try {
    // The thread is detached and may outlive this call and the removed entry, so it captures
    // copies of all it needs and no references.
    std::thread([clean_up, settings = removed.bucket, secret = std::move(secret), folder] {
      // An exception that left the thread function would end the whole process.
      try {
        clean_up(settings, secret, folder);
      } catch (const std::exception& failed) {
        diag("Cleaning up a removed bucket failed: {}", failed.what());
      }
    }).detach();
  } catch (const std::system_error& failed) {
    // The removal stands; the staging tidy takes the folder a day later.
    diag("Cleaning up a removed bucket failed: {}", failed.what());
  }
}

// The last branch stands for KeyNotInBucket without naming it, so a new alternative in the variant
// would get its text unless it has a branch of its own.
std::string BucketJobError::describe() const {
  return std::visit(
      [](const auto& each) -> std::string {
        using T = std::decay_t<decltype(each)>;
        if constexpr (std::is_same_v<T, archive::PackError>)
          return archive::pack_error_text(each);
        else if constexpr (std::is_same_v<T, net::s3::BucketError>)
          return each.describe();
        else if constexpr (std::is_same_v<T, archive::SealError>)
          return archive::seal_error_text(each);
        else if constexpr (std::is_same_v<T, JobMessage>)
          return each.text;
        else if constexpr (std::is_same_v<T, NoPassphrase>)
          return "the archive is sealed and no passphrase was given";
        else
          return "the key the archive is sealed to is not in the bucket";
      },
      failure);
}

// Picks the code by who has to act: network for what the service or the connection answered,
// invalid_request for an endpoint that has to be changed, internal for a local file.
CommandError bucket_error_text(const net::s3::BucketError& failure) {
  using Kind = net::s3::BucketError::Kind;
  const auto [code, detail] = [&]() -> std::pair<ErrorCode, std::optional<ErrorDetail>> {
    switch (failure.kind) {
    case Kind::WrongKeys:
      return {ErrorCode::network, ErrorDetail::bucket_wrong_keys};
    case Kind::NoSuchBucket:
      return {ErrorCode::network, ErrorDetail::bucket_missing};
    case Kind::Offline:
      return {ErrorCode::network, ErrorDetail::bucket_offline};
    // Both kinds share one detail; only the described text can still tell them apart.
    case Kind::Refused:
    case Kind::Unreadable:
      return {ErrorCode::network, ErrorDetail::bucket_refused};
    case Kind::PlainHttp:
      return {ErrorCode::invalid_request, ErrorDetail::bucket_plain_http};
    case Kind::BadEndpoint:
      return {ErrorCode::invalid_request, ErrorDetail::bucket_bad_endpoint};
    case Kind::LocalFile:
      break;
    }
    return {ErrorCode::internal, std::nullopt};
  }();
  return error::command_error_new(code, detail, failure.describe());
}

// A wrong passphrase, another key and an I/O failure get answers of their own; the other kinds all
// count as a damaged archive. With no default label, a compiler that checks enum switches can
// point out a kind added later.
CommandError seal_error_to_command_error(const archive::SealError& failure) {
  using Kind = archive::SealErrorKind;
  const std::string text = archive::seal_error_text(failure);
  switch (failure.kind) {
  case Kind::WrongPassphrase:
    return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::wrong_passphrase, text);
  case Kind::OtherKey:
    return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::archive_other_key, text);
  case Kind::Io:
    return error::command_error_new(ErrorCode::internal, std::nullopt, text);
  case Kind::KeyMismatch:
  case Kind::UnreadableKeyFile:
  case Kind::NotAnArchive:
  case Kind::UnsupportedVersion:
  case Kind::Damaged:
  case Kind::TooLarge:
    break;
  }
  return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::archive_damaged, text);
}

// Bucket and seal failures go on to their own mappings, which build the text again; the other
// alternatives use the text made here. The last branch takes JobMessage and reports it as internal
// without a detail.
CommandError job_error_to_command_error(const BucketJobError& failure) {
  const std::string text = failure.describe();
  return std::visit(
      [&](const auto& each) -> CommandError {
        using T = std::decay_t<decltype(each)>;
        if constexpr (std::is_same_v<T, net::s3::BucketError>)
          return bucket_error_text(each);
        else if constexpr (std::is_same_v<T, archive::SealError>)
          return seal_error_to_command_error(each);
        else if constexpr (std::is_same_v<T, archive::PackError>) {
          // A missing snapshot or an I/O failure says nothing about the archive's content, so
          // these two are internal; the remaining pack errors are reported as a damaged archive.
          if (each.kind == archive::PackErrorKind::NoSnapshot || each.kind == archive::PackErrorKind::Io)
            return error::command_error_new(ErrorCode::internal, std::nullopt, text);
          return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::archive_damaged, text);
        } else if constexpr (std::is_same_v<T, NoPassphrase>)
          return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::wrong_passphrase, text);
        else if constexpr (std::is_same_v<T, KeyNotInBucket>)
          return error::command_error_new(ErrorCode::invalid_request, ErrorDetail::archive_other_key, text);
        else
          return error::command_error_new(ErrorCode::internal, std::nullopt, text);
      },
      failure.failure);
}

} // namespace tessalytack::backup
