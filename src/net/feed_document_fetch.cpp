/*
 * Runs a feed request as a chain of asynchronous transfers on one curl handle. fetch_feed_document
 * checks its input and creates a DocumentRead, whose next_hop starts a transfer and whose
 * hop_ended either returns to next_hop with a redirect's target or builds the answer. The chain's
 * address, request count and deadline persist between hops, while the body and guard counts start
 * afresh. Each way out hands over one answer through done.
 */
#include "net/feed_document_fetch.hpp"

#include "io/transfers.hpp"
#include "net/fetch_settings.hpp"
#include "net/network_guard.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

namespace tessalytack::net {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps CR and LF out, so a stored validator cannot end its header line and begin another.
bool is_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// One request of the chain: what the callbacks learn while curl runs it.
struct Hop : BodyIntake {
  CURL* easy = nullptr;
  ConnectionGuard guard;
};

// Returning less than it was given makes curl end the transfer with an error; refuse and take set
// stopped, by which hop_ended knows the ending was deliberate.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (!is_success(response_status(hop.easy)))
    return hop.refuse();
  // Decoded bytes: a small compressed body that unpacks to more than the cap is cut all the same.
  return hop.take(std::string_view(data, size * count));
}

// Holds its own copies of the settings and addresses, because the caller's references may be gone
// when a later hop runs. client must stay declared before deadline, which is computed from it.
struct DocumentRead : std::enable_shared_from_this<DocumentRead> {
  DocumentRead(io::Transfers& runner, const DocumentClient& settings, const url::Url& address,
               const FeedValidators& sent, FeedDocumentDone finished)
      : transfers(runner), client(settings), asked(address), current(address), validators(sent),
        done(std::move(finished)), deadline(Clock::now() + client.limits.total_timeout) {}

  io::Transfers& transfers;
  DocumentClient client;
  url::Url asked;
  url::Url current;
  FeedValidators validators;
  FeedDocumentDone done;
  Clock::time_point deadline;
  EasyHandle easy{curl_easy_init()};
  HeaderList headers;
  // A member, since the text given to set_document_get must outlive the request.
  std::string address_text;
  std::uint64_t requests = 0;
  bool permanent = true;
  Hop hop;

  // Moves the callback out before calling it, so it is released when this returns. Call it once,
  // as the last step of a path.
  void finish(FeedDocumentAnswer answer) {
    FeedDocumentDone finished = std::move(done);
    finished(std::move(answer));
  }

  bool build_headers() {
    curl_slist* list = nullptr;
    const auto add = [&list](const std::string& line) {
      // A failed append returns null and leaves the old list intact, so list still owns the
      // earlier lines and headers frees them.
      curl_slist* longer = curl_slist_append(list, line.c_str());
      if (longer == nullptr)
        return false;
      list = longer;
      return true;
    };
    bool ok = add("Accept: " + client.accept);
    if (validators.etag)
      ok = ok && add("If-None-Match: " + *validators.etag);
    if (validators.last_modified)
      ok = ok && add("If-Modified-Since: " + *validators.last_modified);
    headers.reset(list);
    return ok;
  }

  void next_hop() {
    // Counts requests already started: with a limit of 5, the first request and five redirects
    // run, and the sixth redirect fails here.
    if (requests > client.limits.max_redirects) {
      FetchFailure failure(FetchFailure::Failed, current);
      failure.cause = FetchFailure::Cause::too_many_redirects;
      return finish(std::unexpected(std::move(failure)));
    }
    ++requests;
    if (!is_public_url(current, client.limits.address_filter))
      return finish(std::unexpected(FetchFailure(FetchFailure::Refused, current)));
    // Each hop gets only what the earlier ones left: 12 s spent of 20 s leaves 8000 ms. Less than
    // a whole millisecond rounds to zero and times out.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return finish(std::unexpected(FetchFailure(FetchFailure::Timeout, current)));
    // Clears the last hop's body, flags and guard counts; an old refused or allowed count would
    // distort how transfer_failure names the next failure. This must precede set_document_get,
    // which stores the filter in hop.guard.
    hop = Hop{};
    hop.easy = easy.get();
    hop.cap = client.limits.max_body_bytes;
    CURL* handle = easy.get();
    address_text = current.href_without_fragment();
    set_document_get(handle, client.limits, hop.guard, remaining,
                     {.address = address_text,
                      .user_agent = client.user_agent,
                      .headers = headers.get(),
                      .trusted_roots = client.trusted_roots});
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    // The captured pointer keeps this object, and the buffers curl uses, alive once
    // fetch_feed_document has returned.
    transfers.start(handle, [self = shared_from_this()](CURLcode code) { self->hop_ended(code); });
  }

  void hop_ended(CURLcode code) {
    CURL* handle = easy.get();
    // A body that broke off is not the document: kept, it could be stored with its validators.
    if (code != CURLE_OK && !hop.stopped)
      return finish(std::unexpected(transfer_failure(code, handle, &hop.guard, nullptr, &current)));
    const long status = response_status(handle);
    // 304 answers the conditional request and is final, so it goes on to the response below.
    if (status >= 300 && status <= 399 && status != 304) {
      const auto location = response_header(handle, "Location");
      if (!location)
        return finish(std::unexpected(FetchFailure(FetchFailure::Failed, current)));
      auto target = url::Url::parse(*location, &current);
      if (!target)
        return finish(std::unexpected(FetchFailure(FetchFailure::Failed, current)));
      // One other redirect settles it for the chain: 301, 302, 301 leaves this false.
      permanent = permanent && (status == 301 || status == 308);
      current = std::move(*target);
      return next_hop();
    }
    FeedResponse response;
    response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    response.content_type = response_header(handle, "Content-Type");
    response.etag = response_header(handle, "ETag");
    response.last_modified = response_header(handle, "Last-Modified");
    response.cache_control = response_header(handle, "Cache-Control");
    response.retry_after = response_header(handle, "Retry-After");
    // permanent is also true when nothing redirected, so the addresses are compared too. current
    // is copied here, before it is moved into response.url.
    if (permanent && current.href() != asked.href())
      response.moved_to = current;
    if (is_success(status)) {
      response.body = std::move(hop.body);
      response.truncated = hop.truncated;
    }
    response.url = std::move(current);
    finish(std::move(response));
  }
};

bool valid_validator(const std::optional<std::string>& value) { return !value || is_header_text(*value); }

} // namespace

void fetch_feed_document(io::Transfers& transfers, const DocumentClient& client, const url::Url& address,
                         const FeedValidators& validators, FeedDocumentDone done) {
  if (!is_public_url(address, client.limits.address_filter))
    return done(std::unexpected(FetchFailure(FetchFailure::Refused, address)));
  // http_library_ready must run before DocumentRead is built, as its constructor calls
  // curl_easy_init.
  if (!valid_validator(validators.etag) || !valid_validator(validators.last_modified) || !http_library_ready())
    return done(std::unexpected(FetchFailure(FetchFailure::Failed, address)));
  // From here the read owns done, so later failures must go through finish.
  auto read = std::make_shared<DocumentRead>(transfers, client, address, validators, std::move(done));
  if (!read->easy || !read->build_headers())
    return read->finish(std::unexpected(FetchFailure(FetchFailure::Failed, address)));
  read->next_hop();
}

} // namespace tessalytack::net
