// The bucket destinations as the page sees them: testing settings before they are added, adding
// a bucket (the connection test, then its archive key: an existing key file in the bucket that
// the passphrase opens, or a new one), and listing a bucket's archives. Task bodies: every S3
// request is awaited on the io threads, key derivation and saving run on the blocking pool.
#pragma once

#include "archive/archive_key.hpp"
#include "backup/archive_names.hpp"
#include "backup/backup_folder_state.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/bucket_settings.hpp"
#include "commands/app.hpp"
#include "commands/backup/destination_commands.hpp"
#include "error/command_error.hpp"
#include "net/s3/bucket_client.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::commands {

// The HTTP side of every bucket request: the program's, unless a managed BucketHttp replaces it
// (the suites aim it at their stand-in's transfer settings).
[[nodiscard]] std::shared_ptr<const net::s3::BucketHttp> bucket_http(const App& app);

// The archive run for bucket destinations as the program makes it: its destination list, the
// library file, the bucket HTTP side and the runtime's clock. No library known: a run that does
// nothing.
[[nodiscard]] backup::BucketRun bucket_run(const App& app);

// The first archive of a new bucket destination, on a thread of its own.
void start_new_bucket_archive(const App& app, std::string id);

// Waits on the io threads for one bucket operation.
template <class T> T wait_bucket(const App& app, net::s3::asio::awaitable<T> operation, T dropped) {
  return net::s3::wait_for(app.runtime(), std::move(operation), std::move(dropped));
}

struct BucketTestResult {
  bool key_exists = false;
  bool operator==(const BucketTestResult&) const = default;
};

std::expected<BucketTestResult, error::CommandError>
test_backup_bucket(const App& app, records::BucketSettings settings, std::string secret);

std::expected<std::vector<backup::ArchiveEntry>, error::CommandError>
list_archives(const App& app, std::shared_ptr<backup::BackupFolderState> destinations, backup::BucketRef bucket);

// The first archive of the new destination follows on a thread of its own.
std::expected<DestinationViews, error::CommandError>
add_backup_bucket(const App& app, std::shared_ptr<backup::BackupFolderState> destinations,
                  records::BucketSettings settings, std::string secret, std::optional<std::string> passphrase);

// A key file of the bucket ("keys/…") read through a file of its own in `folder`, which is made
// when missing: 404 is "the key is not in the bucket", a file that does not read as a key file is
// an unreadable key file. At most `listed_size` bytes are taken when the listing gave a size.
[[nodiscard]] std::expected<archive::WrappedKey, backup::BucketJobError>
fetch_key_file(const App& app, const net::s3::BucketClient& client, const std::string& name,
               const std::filesystem::path& folder, std::optional<std::uint64_t> listed_size = std::nullopt);

// Whether a listed object under "keys/" is a key file to try.
[[nodiscard]] bool is_key_file_candidate(const net::s3::ListedObject& object);

// The most key files one addition tries, and the largest it reads: each costs a key derivation.
inline constexpr std::size_t kMaxKeyCandidates = 8;

constexpr auto json_form(std::type_identity<BucketTestResult>) {
  return records::record<BucketTestResult>("BucketTestResult",
                                           records::field("key_exists", &BucketTestResult::key_exists));
}

} // namespace tessalytack::commands
