// The client policy of the storage services the person names for backups (S3-compatible
// buckets): any method, a body sent from memory, the answer's body kept up to a cap or handed on
// piece by piece, no redirect ever followed (a 3xx is an answer like any other), and, for plain
// http, every address the library connects to held to a filter at the moment it connects, so a
// name that resolves elsewhere later still reaches no other address. Failures name the host at
// most. Any thread; the callbacks run on an io thread.
#pragma once

#include "net/address_filter.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::net {

struct StorageRequest {
  // "GET", "PUT", "POST" or "DELETE".
  std::string method = "GET";
  // Absolute and already encoded: sent exactly as given, dot segments included.
  std::string address{};
  // More "Name: value" lines.
  std::vector<std::string> headers{};
  // Sent with its length when set; PUT and POST without one send an empty body.
  std::optional<std::string> body{};
  std::chrono::milliseconds time_limit{60000};
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent{};
  // For an http address, the test every connected address must pass; https is not held to it.
  AddressFilter plain_http_filter = nullptr;
  // Ends the transfer when fewer than `low_speed_bytes` a second arrive for `low_speed_time`;
  // off when either is zero.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The body of an answer that is not streamed is kept up to this many bytes; past it the
  // transfer ends with BodyTooLong.
  std::uint64_t body_cap = 16u << 20;
  // When set, the body of a 2xx answer goes here piece by piece instead of being kept; false
  // ends the transfer with SinkFailed. Called on an io thread, so it must not wait.
  std::function<bool(std::string_view piece)> on_body{};
  // The most a streamed body may hold; past it (or announced past it) the transfer ends with
  // BodyTooLong.
  std::optional<std::uint64_t> stream_cap{};
  // Once it turns true the transfer ends with Cancelled, within about a second.
  std::shared_ptr<const std::atomic<bool>> stop{};
};

struct StorageResponse {
  long status = 0;
  // Empty when streamed.
  std::string body{};
  // The answer's ETag header exactly as sent; absent when missing or not printable ASCII and tabs.
  std::optional<std::string> etag{};
  // The announced body length.
  std::optional<std::uint64_t> content_length{};
  // The bytes of the body received (kept or streamed).
  std::uint64_t received = 0;
};

struct StorageFailure {
  enum class Kind : std::uint8_t {
    // The request could not be formed (the address, a header).
    Build,
    // The plain-http filter refused every address the name had.
    Refused,
    // Connecting, TLS, a time-out, sending or receiving.
    Transport,
    // A content coding could not be undone.
    Decode,
    // The body passed its cap.
    BodyTooLong,
    // The streamed body's receiver refused a piece.
    SinkFailed,
    // The transfers closed first: the program is ending.
    Cancelled,
  };
  using enum Kind;
  Kind kind = Transport;
  // The HTTP library's text, never with the address or its query.
  std::string text{};
};

using StorageAnswer = std::expected<StorageResponse, StorageFailure>;

// Starts the request; `done` gets the answer of any status on an io thread (or on the caller's
// when refused at once), and is destroyed uncalled when the transfers close first.
void send_storage(io::Transfers& transfers, StorageRequest request, std::move_only_function<void(StorageAnswer)> done);

} // namespace tessalytack::net
