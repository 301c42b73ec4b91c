// Whole files in and out of a bucket: a file of up to one part in one PUT, a larger one as a
// multipart upload whose progress a small state file keeps, so that the next upload of the same
// file goes on where one was cut short; bytes put from memory; the abort of a recorded upload;
// and downloads that never leave a part of a file under its final name. Coroutines on the io
// threads; file work hops to the blocking pool, except the pieces of a download, which are
// written as they arrive. Two transfers must not share a state file or a destination.
#pragma once

#include "net/s3/bucket_client.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessalytack::net::s3 {

// The most parts one upload may have.
inline constexpr std::uint64_t kMaxParts = 10000;

// The bytes under the whole key, with their Content-MD5. The caller checks the endpoint first.
[[nodiscard]] asio::awaitable<BucketResult<void>> put_bucket_object(const BucketClient& client, std::string key,
                                                                    std::string bytes);

// The file under the prefix and `name`. `state` is this upload's own state file.
[[nodiscard]] asio::awaitable<BucketResult<void>>
upload_object(const BucketClient& client, std::string name, std::filesystem::path file, std::filesystem::path state);

// Aborts the upload `state` records when it belongs to this client's bucket; the state goes once
// the bucket no longer holds the upload.
[[nodiscard]] asio::awaitable<BucketResult<void>> abort_recorded_upload(const BucketClient& client,
                                                                        std::filesystem::path state);

// The object under the prefix and `name` into `destination`, through its ".part" file, flushed
// and renamed into place. With `listed_size` the body may not be larger than the listing said.
// On failure the destination is untouched and no ".part" file is left.
[[nodiscard]] asio::awaitable<BucketResult<void>>
download_bucket_object(const BucketClient& client, std::string name, std::filesystem::path destination,
                       std::optional<std::uint64_t> listed_size = std::nullopt);

} // namespace tessalytack::net::s3
