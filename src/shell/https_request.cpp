/*
 * Runs one HTTPS exchange through libcurl while the calling thread waits. https_request fills an
 * easy handle from the request and options, hands it to the transfers and blocks on a future that
 * the completion callback fulfils. Meanwhile take_body and watch_cancel reach the caller's request
 * through one Exchange on the waiting stack, so the handle, the Exchange and the header list must
 * outlive the transfer. A finished transfer becomes an answer whatever its HTTP status, and
 * failure_of turns any other ending into a failure record.
 */
#include "shell/https_request.hpp"

#include "io/transfers.hpp"

#include <curl/curl.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace tessalytack::shell {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Exchange {
  const HttpsRequest* request = nullptr;
  CURL* easy = nullptr;
  std::string body{};
  // libcurl writes its message here during the transfer; failure_of falls back to the code's
  // general text while the first byte is still zero.
  char error[CURL_ERROR_SIZE] = {};
};

std::optional<std::uint64_t> announced_length(CURL* easy) {
  // A length of -1 means the server announced none, which on_chunk receives as an empty total
  // rather than as zero.
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// libcurl may call this many times for one body. It must return the full piece length, since any
// other number makes libcurl end the transfer with a write error.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  exchange->body.append(data, length);
  if (exchange->request->on_chunk)
    exchange->request->on_chunk(length, announced_length(exchange->easy));
  return length;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which failure_of reports as
// cancelled.
int watch_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* exchange = static_cast<Exchange*>(user);
  return exchange->request->cancel && exchange->request->cancel->load() ? 1 : 0;
}

HttpsFailure failure_of(CURLcode code, CURL* easy, const char* error) {
  HttpsFailure failure;
  failure.kind = code == CURLE_ABORTED_BY_CALLBACK  ? HttpsFailure::Kind::cancelled
                 : code == CURLE_OPERATION_TIMEDOUT ? HttpsFailure::Kind::timeout
                                                    : HttpsFailure::Kind::failed;
  // libcurl's own buffer says more than the code's name, and never holds the whole address.
  failure.text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  // Stays 0 when no proxy answered a CONNECT request, so direct connections never count as a
  // refused tunnel; a proxy's 407 does, its 200 does not.
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // The proxy answered the tunnel request, and not with success.
  failure.proxy_tunnel = connect_code >= 300;
  // The connect time stays 0 until a connection stands. A timeout with 0 therefore happened while
  // connecting, whereas one with 120000 microseconds came later, during the exchange.
  curl_off_t connected_at = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_at);
  failure.while_connecting = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                             code == CURLE_COULDNT_RESOLVE_PROXY ||
                             (code == CURLE_OPERATION_TIMEDOUT && connected_at == 0);
  return failure;
}

} // namespace

std::string system_authorities() {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  char* bundle = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &bundle) != CURLE_OK || bundle == nullptr)
    return {};
  std::ifstream in(bundle, std::ios::binary);
  std::ostringstream text;
  if (in)
    text << in.rdbuf();
  return text.str();
}

std::expected<HttpsAnswer, HttpsFailure> https_request(io::Transfers& transfers, const HttpsRequest& request,
                                                       const HttpsOptions& options) {
  // A function-local static is initialised once even when several threads arrive together, and its
  // result is kept for later calls.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready)
    return std::unexpected(HttpsFailure{.text = "the HTTP library could not start"});
  if (request.cancel && request.cancel->load())
    return std::unexpected(HttpsFailure{.kind = HttpsFailure::Kind::cancelled, .text = "cancelled"});

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return std::unexpected(HttpsFailure{.text = "the HTTP library could not make a request"});
  Exchange exchange{.request = &request, .easy = easy.get()};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, exchange.error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
  // Without this libcurl leaves the progress callback uncalled, and a cancel during the transfer
  // would go unnoticed.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, watch_cancel);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &exchange);
  curl_blob authority{
      .data = const_cast<char*>(options.authority.data()), .len = options.authority.size(), .flags = CURL_BLOB_COPY};
  if (!options.authority.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &authority);
  if (request.post_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the body; the caller's request stays alive
    // because this function waits. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.post_body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    // No "Expect: 100-continue" pause, and only the one header the body needs.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    if (!request.content_type.empty())
      list = curl_slist_append(list, ("Content-Type: " + request.content_type).c_str());
    headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  }

  std::promise<CURLcode> ended;
  std::future<CURLcode> result = ended.get_future();
  // The callback owns the promise. If it is destroyed uncalled, the promise breaks and get() below
  // throws future_error instead of waiting forever.
  transfers.start(e, [ended = std::move(ended)](CURLcode code) mutable { ended.set_value(code); });
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  try {
    code = result.get();
  } catch (const std::future_error&) {
    // The transfers closed first: the program is ending.
    return std::unexpected(HttpsFailure{.kind = HttpsFailure::Kind::cancelled, .text = "the program is ending"});
  }
  if (code != CURLE_OK)
    return std::unexpected(failure_of(code, e, exchange.error));
  HttpsAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(exchange.body);
  return answer;
}

} // namespace tessalytack::shell
