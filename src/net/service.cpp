/*
 * Sends requests to one configured service through libcurl and hands back a response or a failure.
 * send checks the address against the service, puts everything the transfer needs into one shared
 * Exchange, configures the handle and starts it; the callbacks gather the body and watch for
 * cancellation until ended delivers the answer. The completion callback holds the Exchange, which
 * keeps alive the buffers that libcurl only points to. send_and_wait puts a promise around the
 * same path.
 */
#include "net/service.hpp"

#include "io/transfers.hpp"
#include "net/fetch_settings.hpp"
#include "url/url.hpp"

#include <curl/curl.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace tessalytack::net {
namespace {

std::optional<std::uint64_t> announced_length(CURL* easy) {
  // The library reports -1 when the server announced no length, which becomes nothing here, so
  // progress may have no total.
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

FetchFailure failure(FetchFailure::Kind kind, std::string text) {
  FetchFailure made(kind);
  made.text = std::move(text);
  return made;
}

// One request on its way: what the callbacks share while the library runs it.
struct Exchange {
  Exchange(Request asked, url::Url at, Done finished)
      : request(std::move(asked)), address(std::move(at)), done(std::move(finished)) {}

  Request request;
  url::Url address;
  Done done;
  // May be null when the library cannot make a handle; send checks this before it sets any option.
  EasyHandle easy{curl_easy_init()};
  HeaderList headers;
  std::string body{};
  char error[CURL_ERROR_SIZE] = {};

  // Returning the full length tells the library that the piece was taken; any other count would
  // end the transfer with a write error. The piece is appended before on_chunk runs, so the total
  // it is given includes it.
  static size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.body.append(data, length);
    if (exchange.request.on_chunk)
      exchange.request.on_chunk(length, exchange.body.size(), announced_length(exchange.easy.get()));
    return length;
  }

  // A nonzero result makes the library abort the transfer. An empty cancelled function means that
  // the request cannot be cancelled.
  static int watch_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& exchange = *static_cast<Exchange*>(user);
    return exchange.request.cancelled && exchange.request.cancelled() ? 1 : 0;
  }

  void ended(CURLcode code) {
    // Taken out first, so the callback no longer depends on the member while it runs.
    Done finished = std::move(done);
    if (code != CURLE_OK) {
      FetchFailure failed = transfer_failure(code, easy.get(), nullptr, error, &address);
      // The library names the host at most; should it ever quote the request, it is cut back to
      // the host.
      for (auto at = failed.text.find(request.address); !request.address.empty() && at != std::string::npos;
           at = failed.text.find(request.address, at))
        failed.text.replace(at, request.address.size(), address.origin());
      return finished(std::unexpected(std::move(failed)));
    }
    // An HTTP error status also arrives here: a 404 is a Response with its body, and only a failed
    // transfer is a failure.
    Response response;
    response.status = response_status(easy.get());
    response.location = response_header(easy.get(), "Location");
    response.body = std::move(body);
    finished(std::move(response));
  }
};

// The address's own refusal, before any request: not on the service's host, or with a secret in it.
std::optional<FetchFailure> refusal(const Service& service, const url::Url* parsed) {
  if (parsed == nullptr)
    return failure(FetchFailure::Refused, "the address is not a valid URL");
  if (!parsed->username().empty() || !parsed->password().empty())
    return failure(FetchFailure::Refused, "the address carries a user name or password");
  const auto host = url::Url::parse(service.host);
  if (!host || host->origin() != parsed->origin())
    return failure(FetchFailure::Refused, "the address is not on the service's host");
  return std::nullopt;
}

} // namespace

bool is_loopback_host(const url::Url& address) {
  const std::string_view host = address.host();
  // The prefix counts only for a parsed IPv4 address, so a name such as "127.example.com" is not
  // taken for this machine.
  if (address.host_type() == url::HostType::ipv4)
    return host.starts_with("127.");
  return host == "[::1]" || host == "localhost";
}

// Each early return calls done on the caller's thread before any transfer exists. Once the
// transfer has started, ended makes the call.
void send(io::Transfers& transfers, const Service& service, Request request, Done done) {
  if (!http_library_ready())
    return done(std::unexpected(failure(FetchFailure::Failed, "the HTTP library could not start")));
  if (request.cancelled && request.cancelled())
    return done(std::unexpected(failure(FetchFailure::Cancelled, "cancelled")));
  auto parsed = url::Url::parse(request.address);
  if (auto refused = refusal(service, parsed ? &*parsed : nullptr))
    return done(std::unexpected(std::move(*refused)));
  // request, parsed and done are moved from after this line; the code below reads them through the
  // exchange.
  auto exchange = std::make_shared<Exchange>(std::move(request), std::move(*parsed), std::move(done));
  if (!exchange->easy) {
    // done already belongs to the exchange, so it is taken back out to report the failure.
    Done finished = std::move(exchange->done);
    return finished(std::unexpected(failure(FetchFailure::Failed, "the HTTP library could not make a request")));
  }
  const Request& asked = exchange->request;
  CURL* e = exchange->easy.get();
  curl_easy_setopt(e, CURLOPT_URL, asked.address.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // All three conditions are needed for plain HTTP. An http address that misses one is left with
  // "https" as the permitted protocol, and the library rejects the transfer.
  const bool plain =
      service.plain_http_to_loopback && exchange->address.scheme() == "http" && is_loopback_host(exchange->address);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, service.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, service.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(service.connect_timeout.count()));
  // A positive limit on the request replaces the service's, whether shorter or longer; zero falls
  // back to it. The limit covers the whole transfer, connecting included.
  const auto total = asked.time_limit.count() > 0 ? asked.time_limit : service.total_timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, service.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, exchange->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::take_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, exchange.get());
  // The library calls the progress function only when this is off, and cancellation depends on
  // that function.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::watch_cancel);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, exchange.get());
  if (!service.authority.empty()) {
    // Copied by the library, so the blob may go at once.
    curl_blob authority{
        .data = const_cast<char*>(service.authority.data()), .len = service.authority.size(), .flags = CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &authority);
  }
  curl_slist* list = nullptr;
  // A body that is present but empty still makes a POST of length 0; without one the handle keeps
  // its default, GET.
  if (asked.post_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The library keeps this pointer and does not copy the bytes. They stay valid because asked
    // refers to the request inside the exchange.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, asked.post_body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(asked.post_body->size()));
    // No "Expect: 100-continue" pause, and only the one header the body needs.
    list = curl_slist_append(list, "Expect:");
    // Without a type of its own the body goes without one, not as the library's form data.
    list = curl_slist_append(list, asked.content_type.empty() ? "Content-Type:"
                                                              : ("Content-Type: " + asked.content_type).c_str());
  }
  for (const std::string& line : asked.headers)
    list = curl_slist_append(list, line.c_str());
  // The library does not copy the header list either, so the exchange owns it until the transfer
  // is over.
  exchange->headers.reset(list);
  if (list != nullptr)
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  // Capturing the shared pointer keeps the exchange alive after send returns, while the handle
  // still holds raw pointers into it.
  transfers.start(e, [exchange](CURLcode code) { exchange->ended(code); });
}

// The promise moves into the callback. If send refuses at once, the value is already set when get
// is called; if the callback is destroyed uncalled, the broken promise makes get throw, which is
// caught below.
Answer send_and_wait(io::Transfers& transfers, const Service& service, Request request) {
  std::promise<Answer> answered;
  std::future<Answer> answer = answered.get_future();
  send(transfers, service, std::move(request),
       [answered = std::move(answered)](Answer got) mutable { answered.set_value(std::move(got)); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The transfers closed first: the program is ending.
    return std::unexpected(failure(FetchFailure::Cancelled, "the program is ending"));
  }
}

std::string system_authorities() {
  if (!http_library_ready())
    return {};
  // The handle is made only to be asked for its default bundle path and stays alive while that
  // path is used.
  EasyHandle easy(curl_easy_init());
  char* bundle = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &bundle) != CURLE_OK || bundle == nullptr)
    return {};
  std::ifstream in(bundle, std::ios::binary);
  std::ostringstream text;
  if (in)
    text << in.rdbuf();
  return text.str();
}

} // namespace tessalytack::net
