// Fetching one feed and turning whatever happens into one FetchOutcome: the feed client, the
// classification of every status and failure, the server's caching hints (Cache-Control max-age,
// Retry-After), bot-challenge pages, and the short failure codes the refresh stores. Keeps nothing
// between calls; any number may run at once.
#pragma once

#include "feeds/parse.hpp"
#include "net/feed_document_fetch.hpp"
#include "net/fetch_failure.hpp"
#include "net/fetch_limits.hpp"
#include "url/url.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::feeds {

inline constexpr std::uint64_t kLongestHintSecs = 86'400;

// The product's token and the address of its web site, which servers may look up.
inline constexpr std::string_view kFeedUserAgent = "TessalyTack/0.1.0 (+https://tessalytack.org)";
inline constexpr std::string_view kFeedAccept =
    "application/rss+xml, application/atom+xml, application/feed+json;q=0.9, application/xml;q=0.8, */*;q=0.5";

// What went wrong; kind 4 carries the status. A connection failure may name its cause for the
// preview's words; the code a refresh stores is the kind's alone.
struct FetchError {
  enum Kind : std::uint16_t { refused, timeout, connection, blocked, status, parse, too_large };
  std::uint16_t kind = connection;
  std::uint16_t status_code = 0;
  net::FetchFailure::Cause cause = net::FetchFailure::Cause::other;
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

struct Fetched {
  ParsedFeed feed{};
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
};
struct NotModified {
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  friend bool operator==(const NotModified&, const NotModified&) = default;
};
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
struct RetryLater {
  std::uint64_t retry_after_secs = 0;
  std::uint16_t status = 0;
  friend bool operator==(const RetryLater&, const RetryLater&) = default;
};

struct FetchOutcome {
  // Absent when no answer came, the server sent none, or it forbade caching.
  std::optional<std::uint64_t> max_age_secs{};
  // The feed's new address when every redirect on the way was permanent.
  std::optional<std::string> moved_to{};
  std::variant<Fetched, NotModified, Gone, RetryLater, FetchError> result{FetchError{}};
};

using FetchDone = std::move_only_function<void(FetchOutcome)>;

// The client of one fetch on the limits: the product's User-Agent and the feed Accept header.
// `trusted_roots` replaces the system's certificates (for a stand-in server); none in the program.
[[nodiscard]] net::DocumentClient build_feed_client(const net::FetchLimits& limits,
                                                    std::optional<std::string> trusted_roots = std::nullopt);

// Fetches `address` and hands the outcome to `done` on a thread of the runtime; never fails
// otherwise. The name lookup and the parse run on the blocking pool, the request on the io
// threads; the limits' total time covers the request chain and the body, not the parse.
void fetch_feed(io::Runtime& runtime, const url::Url& address, const net::FeedValidators& validators,
                const net::FetchLimits& limits, FetchDone done,
                std::optional<std::string> trusted_roots = std::nullopt);

// The first usable max-age, at most a day; none beside no-store or no-cache.
[[nodiscard]] std::optional<std::uint64_t> cache_max_age(std::string_view cache_control);

// Seconds or an HTTP date, from now; at most a day, a past date gives 0.
[[nodiscard]] std::optional<std::uint64_t> retry_after_secs(std::string_view text, values::UtcTime now);

// An HTML page of a bot check, from its first 65,536 bytes.
[[nodiscard]] bool looks_like_challenge_page(std::string_view body);

// "refused", "timeout", "connection", "blocked", "status:404", "parse", "too_large".
[[nodiscard]] std::string fetch_error_code(std::uint16_t kind, std::uint16_t status);

} // namespace tessalytack::feeds
