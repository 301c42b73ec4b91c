// The client settings every guarded fetch starts from, derived from its FetchLimits: the time-outs,
// no proxy of any kind, every connection to a resolved address put through the address filter, no
// Referer and no redirect following by the HTTP library. Callers add their own User-Agent and
// headers. Set on a libcurl handle before each request; the caller's thread.
#pragma once

#include "net/fetch_failure.hpp"
#include "net/fetch_limits.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::net {

// What the connections of one request met at the address filter. Lives as long as the request.
struct ConnectionGuard {
  AddressFilter filter = is_public_ip;
  int allowed = 0;
  int refused = 0;
};

// Puts every connection the handle opens, to each resolved address in turn, through the guard's
// filter; a refused address makes the library try the next one. `guard` must outlive the request.
void guard_connections(CURL* easy, ConnectionGuard& guard);

// `remaining` is what is left of the fetch's whole time (at least 1 ms is set).
void apply_fetch_limits(CURL* easy, const FetchLimits& limits, ConnectionGuard& guard,
                        std::chrono::milliseconds remaining);

// A document GET of one hop: apply_fetch_limits, then the address, the User-Agent and the
// headers, every content coding the library can undo (so a cap counts what comes out), and
// `trusted_roots` (PEM) in place of the system's authorities when given. The texts and the header
// list must outlive the request; the caller adds its callbacks.
struct DocumentGet {
  const std::string& address;
  const std::string& user_agent;
  curl_slist* headers = nullptr;
  const std::optional<std::string>& trusted_roots;
};
void set_document_get(CURL* easy, const FetchLimits& limits, ConnectionGuard& guard,
                      std::chrono::milliseconds remaining, const DocumentGet& get);

struct EasyHandleDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The one reading of a failed transfer, for every request the program makes: the library's own
// time-out, a transfer our callback ended, every resolved address refused by `guard` (when the
// request had one), or anything else; whether the host was ever reached, whether a proxy refused
// the tunnel, and the library's text (`error_buffer` when it holds one, else the code's name). At
// `at` when given.
[[nodiscard]] FetchFailure transfer_failure(CURLcode code, CURL* easy, const ConnectionGuard* guard,
                                            const char* error_buffer = nullptr, const url::Url* at = nullptr);

// The body one request keeps, filled by the HTTP library's write callback: at most `cap` bytes.
struct BodyIntake {
  std::uint64_t cap = 0;
  std::string body;
  // The body was cut at exactly the cap.
  bool truncated = false;
  // The transfer was ended by us (a body not wanted, or the cap), not by an error.
  bool stopped = false;

  // The write callback's answer for `chunk`: its length to read on, or 0 once the cap is passed.
  [[nodiscard]] size_t take(std::string_view chunk);
  // The write callback's answer for a body not wanted: 0, which ends the transfer.
  [[nodiscard]] size_t refuse() {
    stopped = true;
    return 0;
  }
};

// The answer's status code; 0 before one arrived.
[[nodiscard]] long response_status(CURL* easy);
[[nodiscard]] inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The answer's first header of that name, trimmed of spaces and tabs; absent when missing or
// when it holds anything but visible ASCII and tabs.
[[nodiscard]] std::optional<std::string> response_header(CURL* easy, const char* name);

// Whether the HTTP library could start (once per process).
[[nodiscard]] bool http_library_ready();

} // namespace tessalytack::net
