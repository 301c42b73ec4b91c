// One feed document over HTTP(S): a conditional GET with the stored validators, redirects
// followed here hop by hop (each target vetted by the network guard, every connection guarded),
// whether every redirect was permanent, the caching headers and the body up to the cap, counted
// after the content coding is undone. The whole chain, body included, runs under one deadline.
// The hops run as transfers on the io threads and hold no thread while they wait.
#pragma once

#include "net/fetch_failure.hpp"
#include "net/fetch_limits.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::net {

// What the last answer of a feed gave, sent back so that an unchanged feed costs a 304.
struct FeedValidators {
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
};

// The settings of every request of one feed fetch beside its limits.
struct DocumentClient {
  FetchLimits limits{};
  std::string user_agent{};
  std::string accept{};
  // PEM certificates trusted in place of the system's (a loopback stand-in's own authority).
  std::optional<std::string> trusted_roots{};
};

struct FeedResponse {
  // The address of the final answer.
  url::Url url{};
  // Only for a 2xx answer.
  std::string body{};
  // Each header trimmed; absent when missing or not visible ASCII and tabs.
  std::optional<std::string> content_type{};
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  std::optional<std::string> cache_control{};
  std::optional<std::string> retry_after{};
  // The final address when every redirect on the way was permanent and it differs from the
  // address asked for.
  std::optional<url::Url> moved_to{};
  // Never a redirect other than 304.
  std::uint16_t status = 0;
  // The body was cut at the limits' max_body_bytes.
  bool truncated = false;
};

using FeedDocumentAnswer = std::expected<FeedResponse, FetchFailure>;
using FeedDocumentDone = std::move_only_function<void(FeedDocumentAnswer)>;

// Hands the answer to `done` on an io thread (or on the caller's when refused at once); `done`
// must not block, and is destroyed uncalled when the transfers close first. Any status the server
// answered is a response. Failures: Refused (an address of any hop, or every resolved address),
// Timeout (the deadline or the library's own), Failed (too many redirects, a redirect without a
// usable Location, a validator that is no header value, a body that broke off, anything else).
void fetch_feed_document(io::Transfers& transfers, const DocumentClient& client, const url::Url& address,
                         const FeedValidators& validators, FeedDocumentDone done);

} // namespace tessalytack::net
