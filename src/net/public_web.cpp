/*
 * Fetches one web address through libcurl and hands the outcome to a callback. send vets the
 * request, builds an Exchange that owns what the transfer uses, and starts it. The static
 * functions of Exchange then run as headers and body arrive, and ended turns what they recorded
 * into one answer. Those functions can only stop the library, not tell it why, so they leave flags
 * in the Exchange that ended reads before the result code.
 */
#include "net/public_web.hpp"

#include "io/transfers.hpp"
#include "net/fetch_settings.hpp"
#include "net/network_guard.hpp"
#include "url/url.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>

namespace tessalytack::net {
namespace {

// One request on its way: what the callbacks learn while the library runs it.
struct Exchange {
  Exchange(Request asked, url::Url at, Done finished)
      : request(std::move(asked)), address(std::move(at)), done(std::move(finished)) {}

  Request request;
  url::Url address;
  Done done;
  std::string address_text;
  std::uint64_t cap = 0;
  EasyHandle easy{curl_easy_init()};
  HeaderList headers;
  ConnectionGuard guard;
  std::string body;
  std::optional<std::uint64_t> total;
  // A 2xx answer's headers are in: its body is read.
  bool wanted = false;
  // The transfer was ended here because the body was not wanted.
  bool body_refused = false;
  bool too_long = false;

  // At the end of an answer's headers: a declared body too long is refused before it is read.
  static size_t header_line(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    // The library passes one header line per call, and an empty line closes a block. The status is
    // judged only there, so the block of a redirect or an interim answer goes by without setting
    // wanted.
    if (line != "\r\n" && line != "\n")
      return line.size();
    CURL* easy = exchange.easy.get();
    if (exchange.cancelled() || !is_success(response_status(easy)))
      return line.size();
    exchange.wanted = true;
    curl_off_t length = -1;
    // A coded body's announced length is not what comes out.
    if (!response_header(easy, "Content-Encoding") &&
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      exchange.total = static_cast<std::uint64_t>(length);
    // Returning anything but the given length makes the library end the transfer. With a cap of
    // 1000, an announced 1001 stops here and 1000 goes on.
    if (exchange.total && *exchange.total > exchange.cap) {
      exchange.too_long = true;
      return 0;
    }
    if (exchange.request.on_headers)
      exchange.request.on_headers(exchange.total);
    return line.size();
  }

  static size_t body_chunk(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (exchange.cancelled())
      return 0;
    // The body of a redirect or an error answer is not read.
    if (!exchange.wanted) {
      exchange.body_refused = true;
      return 0;
    }
    const std::string_view chunk(data, size * count);
    // Tested before the append, so body never holds more than cap bytes. This test alone enforces
    // the cap when the length is unknown.
    if (exchange.body.size() + chunk.size() > exchange.cap) {
      exchange.too_long = true;
      return 0;
    }
    exchange.body.append(chunk);
    if (exchange.request.on_chunk)
      exchange.request.on_chunk(chunk.size(), exchange.body.size(), exchange.total);
    return chunk.size();
  }

  // The library calls this even while no data arrives, so a stalled request can still be
  // cancelled; a non-zero return ends it.
  static int still_wanted(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->cancelled() ? 1 : 0;
  }

  bool cancelled() const { return request.cancelled && request.cancelled(); }

  void ended(CURLcode code) {
    Done finished = std::move(done);
    CURL* handle = easy.get();
    Response response;
    response.status = response_status(handle);
    // The flags are read first because a transfer stopped by a callback ends with an error code,
    // yet too_long and body_refused are answers, not failures. A 404 with a body comes back as
    // status 404 and an empty body.
    if (too_long) {
      response.too_long = true;
      return finished(std::move(response));
    }
    if (code != CURLE_OK && !body_refused)
      return finished(std::unexpected(transfer_failure(code, handle, &guard, nullptr, &address)));
    response.location = response_header(handle, "Location");
    if (wanted)
      response.body = std::move(body);
    finished(std::move(response));
  }
};

} // namespace

void send(io::Transfers& transfers, const PublicWeb& web, Request request, Done done) {
  auto parsed = url::Url::parse(request.address);
  if (!parsed)
    return done(std::unexpected(FetchFailure(FetchFailure::Refused)));
  if (!is_public_url(*parsed, web.limits.address_filter))
    return done(std::unexpected(FetchFailure(FetchFailure::Refused, *parsed)));
  if (!http_library_ready())
    return done(std::unexpected(FetchFailure(FetchFailure::Failed, *parsed)));
  if (request.cancelled && request.cancelled())
    return done(std::unexpected(FetchFailure(FetchFailure::Cancelled, *parsed)));
  // Shared so that the completion given to start keeps it alive: the handle holds only raw
  // pointers to it. From here on request, parsed and done are moved from.
  auto exchange = std::make_shared<Exchange>(std::move(request), std::move(*parsed), std::move(done));
  curl_slist* list = nullptr;
  bool listed = true;
  for (const std::string& line : exchange->request.headers) {
    // On failure curl_slist_append returns null and leaves the old list intact, so list keeps the
    // old head to be freed, and listed stays false even if a later line succeeds.
    curl_slist* longer = curl_slist_append(list, line.c_str());
    listed = listed && longer != nullptr;
    list = longer != nullptr ? longer : list;
  }
  exchange->headers.reset(list);
  if (!exchange->easy || !listed) {
    Done finished = std::move(exchange->done);
    return finished(std::unexpected(FetchFailure(FetchFailure::Failed, exchange->address)));
  }
  exchange->cap = web.limits.max_body_bytes;
  const auto limit = exchange->request.time_limit.count() > 0
                         ? exchange->request.time_limit
                         : std::chrono::duration_cast<std::chrono::milliseconds>(web.limits.total_timeout);
  CURL* handle = exchange->easy.get();
  exchange->address_text = exchange->address.href_without_fragment();
  set_document_get(handle, web.limits, exchange->guard, limit,
                   {.address = exchange->address_text,
                    .user_agent = web.user_agent,
                    .headers = exchange->headers.get(),
                    .trusted_roots = web.trusted_roots});
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, exchange.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::body_chunk);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, exchange.get());
  // The library calls the progress function only with NOPROGRESS set to 0.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Exchange::still_wanted);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, exchange.get());
  transfers.start(handle, [exchange](CURLcode code) { exchange->ended(code); });
}

} // namespace tessalytack::net
