// The S3 client every bucket feature goes through: a bucket destination's settings and secret
// made into a client, the rule for plain http endpoints, presigned single requests with their
// answers sorted into a few kinds of failure, listings, deletions and the abort of a multipart
// upload. Nothing is retried and nothing is logged; no failure's text holds a secret or a signed
// address. The operations are coroutines on the io threads (net/s3/await.hpp); a client is
// immutable and may serve several requests of one run.
#pragma once

#include "net/network_guard.hpp"
#include "net/s3/await.hpp"
#include "net/storage.hpp"
#include "records/destination_records.hpp"
#include "values/timestamp.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::net::s3 {

struct BucketError {
  enum class Kind : std::uint8_t {
    WrongKeys,
    NoSuchBucket,
    Offline,
    Refused,
    PlainHttp,
    BadEndpoint,
    Unreadable,
    LocalFile
  };
  using enum Kind;

  BucketError(Kind failed = Offline) : kind(failed) {}
  static BucketError refused(std::uint16_t status) {
    BucketError error(Refused);
    error.status = status;
    return error;
  }
  static BucketError local_file(std::string text) {
    BucketError error(LocalFile);
    error.text = std::move(text);
    return error;
  }

  friend bool operator==(const BucketError& error, Kind kind) { return error.kind == kind; }
  bool operator==(const BucketError&) const = default;

  // The fixed English text of the kind: "the bucket refused the request (HTTP 403)".
  [[nodiscard]] std::string describe() const;

  Kind kind;
  // Refused: the HTTP status.
  std::uint16_t status = 0;
  // LocalFile: the system's text.
  std::string text{};
};

// A failed request, with the S3 error code of the answer when it carried one.
struct RequestFailure {
  BucketError error;
  std::optional<std::string> code{};
};

template <class T> using BucketResult = std::expected<T, BucketError>;

using Resolver = std::function<std::expected<std::vector<IpAddress>, NameFailure>(std::string_view host)>;

// A multipart upload's parts but the last. S3 takes no smaller part than 5 MiB; this size keeps
// a file of up to 160 GiB within the 10,000 parts an upload may have.
inline constexpr std::uint64_t kPartSize = 16u << 20;

// The HTTP side and the transfer settings shared by the requests of one run.
struct BucketHttp {
  io::Runtime* runtime = nullptr;
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{10000};
  // A download that receives less than this for that long ends as Offline.
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // A file of up to this size goes up in one PUT; a larger one in parts of this size.
  std::uint64_t part_size = kPartSize;
  // The system resolver unless a test puts its own here.
  Resolver resolve = look_up_name;
};

// User-Agent "TessalyTack/" and the version, a 10-second connect time-out.
[[nodiscard]] std::shared_ptr<const BucketHttp> bucket_http_client(io::Runtime& runtime, std::string_view version);

class BucketClient {
public:
  // BadEndpoint when the settings make no usable bucket address.
  [[nodiscard]] static BucketResult<BucketClient> make(const records::BucketSettings& settings, std::string secret,
                                                       std::shared_ptr<const BucketHttp> http);

  // The endpoint URL as the parser writes it back: what an upload's state records.
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] const std::string& region() const { return region_; }
  [[nodiscard]] const std::string& bucket() const { return bucket_; }
  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] const std::string& key_id() const { return key_id_; }
  [[nodiscard]] bool path_style() const { return path_style_; }
  [[nodiscard]] bool plain_http_ok() const { return plain_http_ok_; }
  [[nodiscard]] std::uint64_t part_size() const { return http_->part_size; }
  // The bucket address's scheme and host (for virtual-hosted style the bucket name in front).
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  [[nodiscard]] const BucketHttp& http() const { return *http_; }
  [[nodiscard]] io::Runtime& runtime() const { return *http_->runtime; }

  // The encoded path of a whole key: the bucket address's path and the key.
  [[nodiscard]] std::string object_path(std::string_view key) const;
  // The bucket address's own path (a listing's).
  [[nodiscard]] const std::string& base_path() const { return base_path_; }

  // The request's address, presigned at the runtime clock's time for an hour with `headers`
  // signed in.
  [[nodiscard]] std::string presign(std::string_view method, std::string path,
                                    std::vector<std::pair<std::string, std::string>> query,
                                    std::vector<std::pair<std::string, std::string>> headers) const;

  // Every request this client sends from now on ends once `stop` turns true.
  void stop_when(std::shared_ptr<const std::atomic<bool>> stop) { stop_ = std::move(stop); }
  [[nodiscard]] const std::shared_ptr<const std::atomic<bool>>& stop() const { return stop_; }

private:
  BucketClient() = default;

  std::string endpoint_;
  std::string region_;
  std::string bucket_;
  std::string prefix_;
  std::string key_id_;
  std::string secret_;
  bool path_style_ = false;
  bool plain_http_ok_ = false;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string base_path_;
  std::shared_ptr<const BucketHttp> http_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

[[nodiscard]] inline BucketResult<BucketClient>
bucket_handle(const records::BucketSettings& settings, std::string secret, std::shared_ptr<const BucketHttp> http) {
  return BucketClient::make(settings, std::move(secret), std::move(http));
}

// Trailing dots and ASCII case aside, "localhost" or a name ending in ".localhost".
[[nodiscard]] bool is_localhost_name(std::string_view host);
// This computer or a local network: 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16; ::1, fc00::/7,
// fe80::/10, and an IPv4-mapped address by the IPv4 list.
[[nodiscard]] bool is_local_ip(const IpAddress& address);

// https passes; plain http only when the person accepted it and the host is this computer or
// the local network (a name: every address it resolves to). The same test holds again at each
// connection the request makes.
[[nodiscard]] asio::awaitable<BucketResult<void>> check_bucket_endpoint(const BucketClient& client);

struct BucketCall {
  std::string method = "GET";
  // Encoded.
  std::string path{};
  std::vector<std::pair<std::string, std::string>> query{};
  // Signed in, and sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  std::chrono::seconds time_limit{60};
  // A 2xx answer's body goes here as it arrives instead of being kept.
  std::function<bool(std::string_view)> on_body{};
  std::optional<std::uint64_t> stream_cap{};
  // Held to the slow-transfer rule of the client.
  bool slow_ends = false;
};

// Signs and sends once; a 2xx answer comes back (its body kept, capped at 16 MiB, unless
// streamed), any other answer is sorted by its S3 error code and then its status.
[[nodiscard]] asio::awaitable<std::expected<StorageResponse, RequestFailure>>
send_signed_request(const BucketClient& client, BucketCall call);

// A transport failure as the bucket feature sees it.
[[nodiscard]] BucketError bucket_error_from_http(const StorageFailure& failure);

struct ListedObject {
  // The key less the client's prefix.
  std::string name;
  // As the listing gave it, quotes included.
  std::string etag;
  std::uint64_t size = 0;
  std::optional<values::UtcTime> modified;
  bool operator==(const ListedObject&) const = default;
};

// Every object under the prefix and `sub_prefix`, page after page, in the bucket's order; keys
// outside the prefix are dropped.
[[nodiscard]] asio::awaitable<BucketResult<std::vector<ListedObject>>> list_bucket_objects(const BucketClient& client,
                                                                                           std::string sub_prefix);

// An object already gone counts as deleted.
[[nodiscard]] asio::awaitable<BucketResult<void>> delete_bucket_object(const BucketClient& client, std::string name);

[[nodiscard]] asio::awaitable<std::expected<void, RequestFailure>>
abort_bucket_upload(const BucketClient& client, std::string key, std::string upload_id);

// Waits on the io threads for a bucket operation; Offline when the runtime stopped first.
template <class T>
BucketResult<T> wait_bucket_result(io::Runtime& runtime, asio::awaitable<BucketResult<T>> operation) {
  return wait_for(runtime, std::move(operation),
                  BucketResult<T>(std::unexpected(BucketError(BucketError::Kind::Offline))));
}

// The largest XML answer read.
inline constexpr std::uint64_t kXmlAnswerCap = 16u << 20;

} // namespace tessalytack::net::s3
