/*
 * Runs one feed fetch in three steps and sorts every ending into one outcome. fetch_feed checks
 * the address on the blocking pool, hands the request to the runtime's transfers, and returns to
 * the blocking pool, where outcome_of reads the status and parses the body. A lookup or transfer
 * that fails goes through failed instead and carries no caching hints. The text helpers at the top
 * serve the header readers, which give nothing instead of an error when a header is unusable.
 */
#include "feeds/feed_fetch.hpp"

#include "feeds/feed_dates.hpp"
#include "io/runtime.hpp"
#include "net/network_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

namespace tessalytack::feeds {

namespace {

// Leaves bytes outside A to Z alone and ignores the locale, so UTF-8 sequences pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// The result points into the argument and is valid only as long as that text is. Blank text gives
// an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// An optional "+", then digits only, fitting in 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  // all_of holds for empty text, so a lone "+" has to be turned away by the empty test.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past 64 bits, such as 18446744073709551616, gives none here; it is not cut down to
  // the largest value.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// A cancelled transfer counts as a connection failure, and so does a value outside the
// enumerators, which reaches the last return.
FetchError::Kind kind_of(const net::FetchFailure& failure) {
  switch (failure.kind) {
  case net::FetchFailure::Refused:
    return FetchError::refused;
  case net::FetchFailure::Timeout:
    return FetchError::timeout;
  case net::FetchFailure::Failed:
  case net::FetchFailure::Cancelled:
    return FetchError::connection;
  }
  return FetchError::connection;
}

FetchOutcome failed(const net::FetchFailure& failure) {
  return FetchOutcome{.result = FetchError{.kind = kind_of(failure), .cause = failure.cause}};
}

// Runs where blocking is allowed: the parse is the only work here that takes time.
FetchOutcome outcome_of(const net::FeedResponse& response, values::UtcTime now) {
  // The hints are filled in before the status is looked at, so an error or a 304 carries its
  // max-age and new address too.
  FetchOutcome outcome;
  if (response.cache_control)
    outcome.max_age_secs = cache_max_age(*response.cache_control);
  if (response.moved_to)
    outcome.moved_to = response.moved_to->href();
  const std::uint16_t status = response.status;
  const auto with_result = [&outcome](auto result) {
    outcome.result = std::move(result);
    return outcome;
  };
  // Has to come before the 2xx test below, which would turn a 304 into a status error.
  if (status == 304)
    return with_result(NotModified{.etag = response.etag, .last_modified = response.last_modified});
  if (status == 403)
    return with_result(FetchError{.kind = FetchError::blocked});
  if (status == 410)
    return with_result(Gone{});
  // "Retry-After: 120" gives RetryLater with 120 seconds. Without the header, or with one that
  // cannot be read, the answer is an ordinary status error.
  if (status == 429 || status == 503) {
    if (response.retry_after) {
      if (const auto wait = retry_after_secs(*response.retry_after, now))
        return with_result(RetryLater{.retry_after_secs = *wait, .status = status});
    }
    return with_result(FetchError{.kind = FetchError::status, .status_code = status});
  }
  if (status < 200 || status > 299)
    return with_result(FetchError{.kind = FetchError::status, .status_code = status});
  // Tested before the parse, so that a body cut short is reported as too large and not as a broken
  // feed.
  if (response.truncated)
    return with_result(FetchError{.kind = FetchError::too_large});
  auto parsed = parse_feed(response.body, response.url);
  if (parsed)
    return with_result(
        Fetched{.feed = std::move(*parsed), .etag = response.etag, .last_modified = response.last_modified});
  if (parsed.error() == FeedParseError::TooLarge)
    return with_result(FetchError{.kind = FetchError::too_large});
  // The challenge test runs only once parsing has failed, so a real feed whose posts mention
  // "captcha" is still a feed.
  return with_result(
      FetchError{.kind = looks_like_challenge_page(response.body) ? FetchError::blocked : FetchError::parse});
}

} // namespace

net::DocumentClient build_feed_client(const net::FetchLimits& limits, std::optional<std::string> trusted_roots) {
  return net::DocumentClient{.limits = limits,
                             .user_agent = std::string(kFeedUserAgent),
                             .accept = std::string(kFeedAccept),
                             .trusted_roots = std::move(trusted_roots)};
}

// The address, validators and limits are copied into the tasks, because the call returns before
// they are used. The runtime is held by reference and must outlive the fetch.
void fetch_feed(io::Runtime& runtime, const url::Url& address, const net::FeedValidators& validators,
                const net::FetchLimits& limits, FetchDone done, std::optional<std::string> trusted_roots) {
  // FetchDone can only be moved, yet the lookup task and the answer's callback both need it, so
  // they share it through this pointer.
  auto finished = std::make_shared<FetchDone>(std::move(done));
  runtime.run_blocking([&runtime, address, validators, limits, finished, roots = std::move(trusted_roots)]() mutable {
    if (const auto vetted = net::resolve_public_addresses(address, limits.address_filter); !vetted)
      return (*finished)(failed(vetted.error()));
    const net::DocumentClient client = build_feed_client(limits, std::move(roots));
    net::fetch_feed_document(runtime.transfers(), client, address, validators,
                             [&runtime, validators, finished](net::FeedDocumentAnswer answer) mutable {
                               if (!answer)
                                 return (*finished)(failed(answer.error()));
                               // A 304 that names no validator keeps the ones that were sent.
                               if (answer->status == 304) {
                                 if (!answer->etag)
                                   answer->etag = validators.etag;
                                 if (!answer->last_modified)
                                   answer->last_modified = validators.last_modified;
                               }
                               // Goes back to the blocking pool for the parse. The clock is read
                               // there, so a Retry-After date is measured from after the answer
                               // came, not from the start of the fetch.
                               runtime.run_blocking([&runtime, response = std::move(*answer), finished]() {
                                 (*finished)(outcome_of(response, runtime.clock().utc_now()));
                               });
                             });
  });
}

std::optional<std::uint64_t> cache_max_age(std::string_view cache_control) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    // For the last piece comma is npos, and the oversized length passed to substr is cut to what
    // remains.
    const std::size_t comma = cache_control.find(',', start);
    pieces.push_back(lowered(trimmed(cache_control.substr(start, comma - start))));
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  // All pieces are gathered before this test because order must not matter: "max-age=600,
  // no-store" gives none.
  if (std::ranges::any_of(pieces, [](const std::string& piece) { return piece == "no-store" || piece == "no-cache"; }))
    return std::nullopt;
  for (const std::string& piece : pieces) {
    if (!piece.starts_with("max-age="))
      continue;
    // Skips the 8 characters of "max-age="; the quotes are then stripped, so max-age="600" reads
    // as 600.
    std::string_view value = std::string_view(piece).substr(8);
    while (value.starts_with('"'))
      value.remove_prefix(1);
    while (value.ends_with('"'))
      value.remove_suffix(1);
    // An unreadable value does not end the search: "max-age=x, max-age=60" gives 60, and
    // "max-age=999999" gives 86400.
    if (const auto seconds = unsigned_number(value))
      return std::min(*seconds, kLongestHintSecs);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> retry_after_secs(std::string_view text, values::UtcTime now) {
  text = trimmed(text);
  if (const auto seconds = unsigned_number(text))
    return std::min(*seconds, kLongestHintSecs);
  const auto when = parse_feed_date(text);
  if (!when)
    return std::nullopt;
  // Also keeps the difference below positive, which the cast to an unsigned number relies on.
  if (*when <= now)
    return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*when - now).count();
  return std::min(static_cast<std::uint64_t>(seconds), kLongestHintSecs);
}

bool looks_like_challenge_page(std::string_view body) {
  // Every marker is ASCII, so lower-casing the bytes finds what lower-casing the decoded text would.
  const std::string text = lowered(body.substr(0, 65'536));
  // Marker words count only in a body that has an HTML opening, so plain text or JSON containing
  // "access denied" is no challenge page.
  if (!text.contains("<html") && !text.contains("<!doctype html"))
    return false;
  static constexpr std::string_view kMarkers[] = {
      "just a moment...", "cf-chl",        "challenge-platform", "attention required", "captcha",
      "are you a robot",  "access denied", "px-captcha",         "datadome",           "ddos-guard"};
  return std::ranges::any_of(kMarkers, [&text](std::string_view marker) { return text.contains(marker); });
}

// The status is used for the status kind alone. A connection failure and any unknown number both
// end in the default.
std::string fetch_error_code(std::uint16_t kind, std::uint16_t status) {
  switch (kind) {
  case FetchError::refused:
    return "refused";
  case FetchError::timeout:
    return "timeout";
  case FetchError::blocked:
    return "blocked";
  case FetchError::status:
    return fmt::format("status:{}", status);
  case FetchError::parse:
    return "parse";
  case FetchError::too_large:
    return "too_large";
  default:
    return "connection";
  }
}

} // namespace tessalytack::feeds
