// What every bucket feature shares about a bucket destination apart from the S3 conversation:
// the settings as typed made tidy, the place that tells two settings of one storage apart from
// others, how a command names a bucket, the secrets file that keeps each destination's secret key
// out of the destination list, saving a new destination with its secret (and taking the secret
// back when the list cannot be saved), the clean-up of a removed one, and the failures of bucket
// work as the page's error record. Blocking file work on the blocking pool or a run's thread.
#pragma once

#include "archive/archive_key.hpp"
#include "archive/pack_error.hpp"
#include "archive/seal_error.hpp"
#include "backup/backup_folder_state.hpp"
#include "error/command_error.hpp"
#include "events/event_sink.hpp"
#include "net/s3/bucket_client.hpp"
#include "records/destination_records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessalytack::backup {

// Trims the texts (Unicode white space), drops every trailing "/" of the endpoint, every leading
// "/" of the prefix and gives a non-empty prefix one trailing "/".
[[nodiscard]] records::BucketSettings normalize_bucket_settings(records::BucketSettings settings);

// Whether the list holds a bucket destination of the same place.
[[nodiscard]] bool bucket_already_added(BackupFolderState& state, const records::BucketSettings& settings);

// A saved destination by its id, or settings with their secret that are not saved.
struct BucketSaved {
  std::string id{};
  bool operator==(const BucketSaved&) const = default;
};
struct BucketGiven {
  records::BucketSettings settings{};
  std::string secret{};
  bool operator==(const BucketGiven&) const = default;
};
struct BucketRef : std::variant<BucketSaved, BucketGiven> {
  using variant::variant;
};

} // namespace tessalytack::backup

namespace tessalytack::records {

// {"saved": id} or {"given": settings, "secret": text}.
template <> struct Codec<backup::BucketRef> {
  static Json write(const backup::BucketRef& value) {
    if (const auto* saved = std::get_if<backup::BucketSaved>(&value))
      return Json{{"saved", saved->id}};
    const auto& given = std::get<backup::BucketGiven>(value);
    return Json{{"given", to_json(given.settings)}, {"secret", given.secret}};
  }
  template <class J> static ReadResult<backup::BucketRef> read(const J& value, const ReadContext& context) {
    if (!value.is_object())
      return std::unexpected(invalid_type(describe(value), "a saved or a given bucket"));
    const J* saved = nullptr;
    const J* given = nullptr;
    const J* secret = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const J** slot = it.key() == "saved"    ? &saved
                       : it.key() == "given"  ? &given
                       : it.key() == "secret" ? &secret
                                              : nullptr;
      if (slot == nullptr)
        continue;
      if (*slot != nullptr && context.refuse_repeated_keys)
        return std::unexpected(duplicate_field(it.key()));
      *slot = &it.value();
    }
    if (saved != nullptr)
      return backup::BucketRef(backup::BucketSaved{TRY(Codec<std::string>::read(*saved, context))});
    if (given == nullptr)
      return std::unexpected(missing_field("saved"));
    if (secret == nullptr)
      return std::unexpected(missing_field("secret"));
    return backup::BucketRef(backup::BucketGiven{TRY(Codec<BucketSettings>::read(*given, context)),
                                                 TRY(Codec<std::string>::read(*secret, context))});
  }
};

} // namespace tessalytack::records

namespace tessalytack::backup {

inline constexpr std::string_view kSecretsFileName = "backup-bucket-keys.json";

// Destination id to secret key, in byte order of the ids.
using BucketSecrets = std::map<std::string, std::string>;

// Beside `destination_file` (backup-folder.json); the bare name when that has no folder.
[[nodiscard]] std::filesystem::path bucket_secrets_path(const std::filesystem::path& destination_file);

// A missing file is the empty map; a file that is not one JSON object of strings (an empty file
// included) is the failure "the bucket secrets file does not read". The failure is a text, which
// never holds a secret.
[[nodiscard]] std::expected<BucketSecrets, std::string> read_bucket_secrets(BackupFolderState& state);
// The secrets file's and, where the desktop keeps them in its keyring, the listed destinations'.
[[nodiscard]] std::expected<BucketSecrets, std::string> bucket_secrets(BackupFolderState& state);
// Compact and sorted, readable by the owner only; the file is removed when the map is empty.
[[nodiscard]] std::expected<void, std::string> write_bucket_secrets(BackupFolderState& state,
                                                                    const BucketSecrets& secrets);

// The settings as stored and the secret for a saved destination; the given ones, normalised,
// for settings that are not saved (the secrets file is then never read).
[[nodiscard]] std::expected<std::pair<records::BucketSettings, std::string>, error::CommandError>
resolve_bucket(BackupFolderState& state, const BucketRef& bucket);

// The new entry at the end of the list, taking back what a removed destination of the same place
// had written; the installation's computer id is made on the first bucket.
void push_bucket_entry(BackupFolderFile& file, const std::string& id, const records::BucketSettings& settings,
                       const std::optional<archive::ArchivePublicKey>& public_key);

// Saves a new destination: under the operation lock the duplicate check again, the secret into
// the secrets file, then the entry into the list (announced); the secret is taken out again
// when the list cannot be saved. Answers the new id. Blocking.
[[nodiscard]] std::expected<std::string, error::CommandError>
save_bucket_destination(BackupFolderState& state, events::EventSink& events, const records::BucketSettings& settings,
                        const std::string& secret, const std::optional<archive::ArchivePublicKey>& public_key);

// The staging folder of the archive jobs beside the destinations file.
[[nodiscard]] std::filesystem::path archive_staging_path(const std::filesystem::path& destination_file);

// What is left on this computer of a removed bucket destination: its settings, its secret when
// one was stored, and its staging folder.
using RemovedBucketCleanUp =
    std::function<void(records::BucketSettings, std::optional<std::string>, std::filesystem::path)>;

// After a removal was saved: the secret leaves the secrets file (a failure is one line on
// standard error), and unless the destination's job still runs, an existing staging folder is
// handed to `clean_up` on a thread of its own.
void forget_removed_bucket(BackupFolderState& state, const records::BucketEntry& removed,
                           const RemovedBucketCleanUp& clean_up);

// The failure of archive work for a bucket: adding, the archive jobs and restoring.
struct JobMessage {
  std::string text{};
};
struct NoPassphrase {};
struct KeyNotInBucket {};
struct BucketJobError {
  std::variant<archive::PackError, net::s3::BucketError, archive::SealError, JobMessage, NoPassphrase, KeyNotInBucket>
      failure;

  [[nodiscard]] std::string describe() const;
};

[[nodiscard]] inline BucketJobError job_message(std::string text) { return {JobMessage{std::move(text)}}; }

[[nodiscard]] error::CommandError bucket_error_text(const net::s3::BucketError& error);
[[nodiscard]] error::CommandError seal_error_to_command_error(const archive::SealError& error);
[[nodiscard]] error::CommandError job_error_to_command_error(const BucketJobError& error);

} // namespace tessalytack::backup
