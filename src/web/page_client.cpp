/*
 * Reads one page or body through curl and follows redirects hop by hop, so that each target is
 * checked before it is asked. start_read checks the first address and makes a PageRead; its
 * next_hop starts a transfer, and its hop_ended either starts another hop or builds the answer.
 * While data arrives, take_body decides whether to keep it. The hops share one curl handle and one
 * deadline, but each begins with a new Hop state. The outcome goes to the PageDone callback, which
 * may run before start_read returns.
 */
#include "web/page_client.hpp"

#include "web/fetch_settings.hpp"
#include "web/network_guard.hpp"

#include "io/transfers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace tessalytack::web {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// One request of a fetch: what the callbacks learn while curl runs it.
struct Hop : BodyIntake {
  CURL* easy = nullptr;
  ConnectionGuard guard;
  // Keep the body of any successful answer, not only of HTML.
  bool any_type = false;
  bool announced_too_long = false;
  std::optional<bool> wants_body;
};

// Takes the first header of that name from the last request on the handle. The value is copied
// because curl may overwrite the header on the next call.
std::optional<std::string> header_value(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
    return std::nullopt;
  return std::string(header->value);
}

std::optional<std::string> received_content_type(CURL* easy) {
  auto value = header_value(easy, "Content-Type");
  // A byte other than a tab or 32 to 126 makes the type count as absent, and is_html_type takes an
  // absent type for HTML.
  if (value && !is_visible_ascii(*value))
    return std::nullopt;
  return value;
}

bool wanted(CURL* easy, bool any_type) {
  return is_success(response_status(easy)) && (any_type || is_html_type(received_content_type(easy)));
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.wants_body) {
    hop.wants_body = wanted(hop.easy, hop.any_type);
    // Stays negative when the server announced no length, and so never exceeds the cap. A read
    // that wants only HTML is not turned down for its announced length.
    curl_off_t announced = -1;
    if (*hop.wants_body && hop.any_type &&
        curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > static_cast<curl_off_t>(hop.cap)) {
      hop.announced_too_long = true;
      hop.wants_body = false;
    }
  }
  if (!*hop.wants_body)
    return hop.refuse();
  return hop.take(std::string_view(data, size * count));
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl copies the address text but keeps the bare pointer to hop, so hop must stay where it is
// until the transfer ends.
void set_hop_options(CURL* easy, Hop& hop, const std::string& address, const FetchLimits& limits,
                     std::chrono::milliseconds remaining) {
  apply_fetch_limits(easy, limits, hop.guard, remaining);
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, page_user_agent.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
}

} // namespace

bool is_html_type(const std::optional<std::string>& content_type) {
  if (!content_type)
    return true;
  std::string_view type = *content_type;
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t' || type.front() == '\n' ||
                           type.front() == '\r' || type.front() == '\f'))
    type.remove_prefix(1);
  // 21 is the length of "application/xhtml+xml", the longer prefix. "Text/HTML; charset=utf-8"
  // becomes "text/html; charset=ut" and still matches.
  std::string lowered(type.substr(0, 21));
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered.starts_with("text/html") || lowered.starts_with("application/xhtml+xml");
}

std::expected<PageClient, FetchFailure> PageClient::build(const FetchLimits& limits) {
  if (!http_library_ready())
    return std::unexpected(FetchFailure::Failed);
  return PageClient(limits);
}

namespace {

// One page read: its hops, one after another, on the transfers. Kept alive by the transfer that
// runs, the callbacks of which point into it.
struct PageRead : std::enable_shared_from_this<PageRead> {
  PageRead(io::Transfers& runner, const FetchLimits& fetch_limits, url::Url address, bool any, PageDone finished)
      : transfers(runner), limits(fetch_limits), current(std::move(address)), any_type(any), done(std::move(finished)),
        deadline(Clock::now() + limits.total_timeout) {}

  io::Transfers& transfers;
  FetchLimits limits;
  Easy easy{curl_easy_init()};
  url::Url current;
  bool any_type = false;
  PageDone done;
  Clock::time_point deadline;
  std::uint64_t visited = 1;
  Hop hop;

  void finish(PageAnswer answer) {
    PageDone finished = std::move(done);
    finished(std::move(answer));
  }

  void next_hop() {
    // With 30 s in total and 12 s used, the next hop gets 18 s. Less than a millisecond rounds
    // down to 0 and ends the read here, since curl takes a timeout of 0 as no limit.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return finish(std::unexpected(FetchFailure(FetchFailure::Timeout, current)));
    hop = Hop{};
    hop.easy = easy.get();
    hop.cap = limits.max_body_bytes;
    hop.any_type = any_type;
    set_hop_options(easy.get(), hop, current.href_without_fragment(), limits, remaining);
    // The pointer held by the callback keeps this object, and with it the handle and the hop,
    // alive while curl uses them.
    transfers.start(easy.get(), [self = shared_from_this()](CURLcode code) { self->hop_ended(code); });
  }

  void hop_ended(CURLcode code) {
    const long status = response_status(easy.get());
    if (code != CURLE_OK && !hop.stopped && hop.body.empty()) {
      // An answer whose body is not wanted may break off without harm; any other error with
      // nothing read fails the fetch.
      const bool answered_without_body = status > 0 && !wanted(easy.get(), any_type);
      // A 404 that breaks off goes on as an answer and a broken 302 is still followed, but a 200
      // HTML page that broke before its first byte fails.
      if (!answered_without_body) {
        FetchFailure failure(classify_transfer_error(code, hop.guard), current);
        curl_off_t connected = 0;
        // A connect time of 0 means that no connection was made; a failure after that point, as in
        // the TLS handshake, does not count.
        failure.while_connecting =
            status == 0 &&
            (curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK || connected == 0);
        return finish(std::unexpected(std::move(failure)));
      }
    }
    if (is_redirect(status)) {
      if (const auto location = header_value(easy.get(), "Location")) {
        // A relative Location is resolved against the current address. One that does not parse
        // leaves the redirect itself as the final answer.
        if (auto target = url::Url::parse(*location, &current)) {
          // Asked before target becomes current, so a refused address gets no request; the failure
          // names target, not the page that led to it.
          if (const auto allowed = redirect_policy(visited, limits.max_redirects, *target, limits.address_filter);
              !allowed)
            return finish(std::unexpected(FetchFailure(
                allowed.error() == RedirectRefusal::TooMany ? FetchFailure::Failed : FetchFailure::Refused, *target)));
          current = std::move(*target);
          ++visited;
          return next_hop();
        }
      }
    }
    PageResponse response;
    response.url = std::move(current);
    response.content_type = received_content_type(easy.get());
    response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    response.is_html = is_html_type(response.content_type);
    response.announced_too_long = hop.announced_too_long;
    if (is_success(status) && (response.is_html || any_type)) {
      response.body = std::move(hop.body);
      response.truncated = hop.truncated;
      // An error after part of the body arrived keeps that part and is told in broke_off, unless
      // the hop itself stopped the transfer.
      if (code != CURLE_OK && !hop.stopped)
        response.broke_off = classify_transfer_error(code, hop.guard);
    }
    finish(std::move(response));
  }
};

} // namespace

void PageClient::read_page(io::Transfers& transfers, const url::Url& address, PageDone done) const {
  start_read(transfers, address, false, std::move(done));
}

void PageClient::read_body(io::Transfers& transfers, const url::Url& address, PageDone done) const {
  start_read(transfers, address, true, std::move(done));
}

void PageClient::start_read(io::Transfers& transfers, const url::Url& address, bool any_type, PageDone done) const {
  // Covers the first address only; redirect_policy judges the later ones.
  if (!is_public_url(address, limits_.address_filter))
    return done(std::unexpected(FetchFailure(FetchFailure::Refused, address)));
  auto read = std::make_shared<PageRead>(transfers, limits_, address, any_type, std::move(done));
  if (!read->easy)
    return read->finish(std::unexpected(FetchFailure(FetchFailure::Failed, address)));
  read->next_hop();
}

} // namespace tessalytack::web
