#include "net/storage.hpp"

#include "io/transfers.hpp"
#include "net/fetch_settings.hpp"
#include "url/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tessalytack::net {
namespace {

bool accept_any(const IpAddress&) { return true; }

StorageFailure failure(StorageFailure::Kind kind, std::string text) { return StorageFailure{kind, std::move(text)}; }

// One request on its way: what the library's callbacks share until it ends.
struct StorageExchange {
  StorageExchange(StorageRequest asked, std::move_only_function<void(StorageAnswer)> finished)
      : request(std::move(asked)), done(std::move(finished)) {}

  StorageRequest request;
  std::move_only_function<void(StorageAnswer)> done;
  EasyHandle easy{curl_easy_init()};
  HeaderList headers;
  ConnectionGuard guard;
  std::string origin;
  StorageResponse response;
  // Decided at the first piece of the body: a 2xx answer with a receiver is streamed.
  bool streaming = false;
  bool body_started = false;
  std::optional<StorageFailure::Kind> stopped;
  char error[CURL_ERROR_SIZE] = {};

  static size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<StorageExchange*>(user);
    const std::size_t length = size * count;
    return exchange.take(std::string_view(data, length)) ? length : 0;
  }

  bool take(std::string_view piece) {
    if (!body_started) {
      body_started = true;
      const long status = response_status(easy.get());
      streaming = is_success(status) && static_cast<bool>(request.on_body);
      curl_off_t length = -1;
      if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        response.content_length = static_cast<std::uint64_t>(length);
      const std::optional<std::uint64_t> cap = streaming ? request.stream_cap : request.body_cap;
      if (cap && response.content_length && *response.content_length > *cap)
        return stop(StorageFailure::BodyTooLong);
    }
    response.received += piece.size();
    if (streaming) {
      if (request.stream_cap && response.received > *request.stream_cap)
        return stop(StorageFailure::BodyTooLong);
      return request.on_body(piece) || stop(StorageFailure::SinkFailed);
    }
    if (response.received > request.body_cap)
      return stop(StorageFailure::BodyTooLong);
    response.body.append(piece);
    return true;
  }

  static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<StorageExchange*>(user);
    if (!exchange.request.stop || !exchange.request.stop->load())
      return 0;
    exchange.stopped = StorageFailure::Cancelled;
    return 1;
  }

  bool stop(StorageFailure::Kind why) {
    stopped = why;
    return false;
  }

  void ended(CURLcode code) {
    auto finished = std::move(done);
    if (code == CURLE_OK) {
      response.status = response_status(easy.get());
      response.etag = response_header(easy.get(), "ETag");
      if (!response.content_length) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
          response.content_length = static_cast<std::uint64_t>(length);
      }
      return finished(std::move(response));
    }
    std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
    // The library names the host at most; should it ever quote the request, with its signed
    // query, it is cut back to the origin.
    for (auto at = text.find(request.address); !request.address.empty() && at != std::string::npos;
         at = text.find(request.address, at))
      text.replace(at, request.address.size(), origin);
    if (const auto query = text.find("X-Amz-"); query != std::string::npos)
      text.erase(query);
    StorageFailure::Kind kind = StorageFailure::Transport;
    if (stopped && code == CURLE_WRITE_ERROR)
      kind = *stopped;
    else if (stopped && code == CURLE_ABORTED_BY_CALLBACK)
      kind = StorageFailure::Cancelled;
    else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
      kind = StorageFailure::Build;
    else if (code == CURLE_BAD_CONTENT_ENCODING)
      kind = StorageFailure::Decode;
    else if (guard.refused > 0 && guard.allowed == 0)
      kind = StorageFailure::Refused;
    finished(std::unexpected(failure(kind, std::move(text))));
  }
};

} // namespace

void send_storage(io::Transfers& transfers, StorageRequest request, std::move_only_function<void(StorageAnswer)> done) {
  if (!http_library_ready())
    return done(std::unexpected(failure(StorageFailure::Transport, "the HTTP library could not start")));
  const auto parsed = url::Url::parse(request.address);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host())
    return done(std::unexpected(failure(StorageFailure::Build, "the address is not a usable URL")));
  if (!parsed->username().empty() || !parsed->password().empty())
    return done(std::unexpected(failure(StorageFailure::Build, "the address carries a user name or password")));
  auto exchange = std::make_shared<StorageExchange>(std::move(request), std::move(done));
  if (!exchange->easy) {
    auto finished = std::move(exchange->done);
    return finished(std::unexpected(failure(StorageFailure::Build, "the HTTP library could not make a request")));
  }
  exchange->origin = parsed->origin();
  const bool plain = parsed->scheme() == "http";
  exchange->guard.filter =
      plain && exchange->request.plain_http_filter ? exchange->request.plain_http_filter : accept_any;
  const StorageRequest& asked = exchange->request;
  CURL* e = exchange->easy.get();
  curl_easy_setopt(e, CURLOPT_URL, asked.address.c_str());
  // The signature covers the path exactly as written.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would send the signed request, body and all, wherever the answer points.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (plain) {
    // Through a proxy the filter would see the proxy, not the storage.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  guard_connections(e, exchange->guard);
  // The filter runs only when a connection is opened, and the transfers share one connection
  // cache: a storage endpoint may be a local address that page fetches must never reach, and a
  // page fetch's connection must not carry a signed request. So a storage request neither takes a
  // connection another request left open nor leaves its own for the next one.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(asked.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, asked.time_limit.count())));
  if (asked.low_speed_bytes > 0 && asked.low_speed_time.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(asked.low_speed_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(asked.low_speed_time.count()));
  }
  curl_easy_setopt(e, CURLOPT_USERAGENT, asked.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, exchange->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &StorageExchange::take_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, exchange.get());
  if (asked.stop) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &StorageExchange::progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, exchange.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  curl_slist* list = nullptr;
  const bool sends_body = asked.body || asked.method == "PUT" || asked.method == "POST";
  if (sends_body) {
    static const std::string empty;
    const std::string& body = asked.body ? *asked.body : empty;
    // Not copied: the body lives in the exchange until the end.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, asked.method.c_str());
    // No "Expect: 100-continue" pause and no form type the signature does not know of.
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Content-Type:");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (asked.method != "GET")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, asked.method.c_str());
  }
  for (const std::string& line : asked.headers)
    list = curl_slist_append(list, line.c_str());
  exchange->headers.reset(list);
  if (list != nullptr)
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  transfers.start(e, [exchange](CURLcode code) { exchange->ended(code); });
}

} // namespace tessalytack::net
