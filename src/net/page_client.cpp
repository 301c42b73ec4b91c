/*
 * Fetches one page with GET, following redirects as a chain of separate transfers. start_read vets
 * the address and makes a PageRead; next_hop starts a transfer, take_body decides at the first
 * chunk whether the body is wanted and gathers it in Hop, and hop_ended turns the result into a
 * failure, another hop or the response. The three public reads differ only in their BodyRule. A
 * single deadline covers the whole chain, and the running transfer's callback owns the PageRead.
 */
#include "net/page_client.hpp"

#include "base/trim.hpp"

#include "net/fetch_settings.hpp"
#include "net/network_guard.hpp"

#include "io/transfers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace tessalytack::net {

namespace {

using Clock = std::chrono::steady_clock;

using Easy = EasyHandle;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes from 128 up are refused whether char is signed or not: they are negative or above 126.
bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Which bodies a read keeps.
enum class BodyRule : std::uint8_t { html_page, feed_links, any_body };

// One request of a fetch: what the callbacks learn while curl runs it.
struct Hop : BodyIntake {
  CURL* easy = nullptr;
  ConnectionGuard guard;
  BodyRule rule = BodyRule::html_page;
  bool announced_too_long = false;
  std::optional<bool> wants_body;
  // Where the search for the head's end goes on: a marker may straddle two chunks.
  std::size_t search_from = 0;
};

std::optional<std::string> header_value(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  // Asks for the first such header of the last response, and copies it because curl owns the
  // memory.
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
    return std::nullopt;
  return std::string(header->value);
}

std::optional<std::string> received_content_type(CURL* easy) {
  auto value = header_value(easy, "Content-Type");
  // One odd byte drops the whole value, and is_html_type then treats the answer as HTML.
  if (value && !is_visible_ascii(*value))
    return std::nullopt;
  return value;
}

// For a successful application/rss+xml answer, feed_links and any_body say yes, html_page no.
bool wants_body(BodyRule rule, long status, const std::optional<std::string>& content_type) {
  if (!is_success(status))
    return false;
  if (rule == BodyRule::any_body || is_html_type(content_type))
    return true;
  return rule == BodyRule::feed_links && is_xml_or_json_type(content_type);
}

// Appends a chunk of an HTML page read for its head: stops once the head has ended (not a cut),
// or at the cap.
size_t take_head(Hop& hop, std::string_view chunk) {
  // Appended before the search, so that a marker split between chunks is seen whole.
  hop.body.append(chunk);
  if (has_head_end(std::string_view(hop.body).substr(hop.search_from))) {
    if (hop.body.size() > hop.cap)
      hop.body.resize(hop.cap);
    hop.stopped = true;
    return 0;
  }
  // A body of just the cap reads on; one byte more is cut and marked.
  if (hop.body.size() > hop.cap) {
    hop.body.resize(hop.cap);
    hop.truncated = true;
    hop.stopped = true;
    return 0;
  }
  // The longer marker has 7 bytes, so stepping back 7 covers an unfinished one: after 100 bytes
  // the next search starts at 93, and a marker begun at 96 is found once its rest arrives.
  hop.search_from = hop.body.size() >= 7 ? hop.body.size() - 7 : 0;
  return chunk.size();
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  // The headers are complete when the first chunk comes, so status and type can be judged here.
  if (!hop.wants_body) {
    hop.wants_body = wants_body(hop.rule, response_status(hop.easy), received_content_type(hop.easy));
    curl_off_t announced = -1;
    // A body of unknown length leaves announced at -1, which never exceeds the cap. With a cap of
    // 1000, an announced 1000 is read and 1001 is turned down unread.
    if (*hop.wants_body && hop.rule == BodyRule::any_body &&
        curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > static_cast<curl_off_t>(hop.cap)) {
      hop.announced_too_long = true;
      hop.wants_body = false;
    }
  }
  if (!*hop.wants_body)
    return hop.refuse();
  const std::string_view chunk(data, size * count);
  // Feed discovery needs an HTML page only up to the end of its head; XML or JSON is gathered by
  // take instead.
  if (hop.rule == BodyRule::feed_links && is_html_type(received_content_type(hop.easy)))
    return take_head(hop, chunk);
  return hop.take(chunk);
}

// Other 3xx codes, such as 300 and 304, are handed back as plain answers even with a Location.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void set_hop_options(CURL* easy, Hop& hop, const std::string& address, const FetchLimits& limits,
                     std::chrono::milliseconds remaining) {
  apply_fetch_limits(easy, limits, hop.guard, remaining);
  // The address may be a temporary, since curl copies the string.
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
  // 21 is the length of application/xhtml+xml, the longer of the two types compared, so parameters
  // need no parsing.
  std::string lowered(type.substr(0, 21));
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered.starts_with("text/html") || lowered.starts_with("application/xhtml+xml");
}

bool has_head_end(std::string_view bytes) {
  static constexpr std::string_view head_end = "</head>";
  static constexpr std::string_view body_start = "<body";
  const auto at = [&](std::size_t from, std::string_view marker) {
    if (bytes.size() - from < marker.size())
      return false;
    for (std::size_t n = 0; n < marker.size(); ++n)
      if (ascii_lower(bytes[from + n]) != marker[n])
        return false;
    return true;
  };
  for (std::size_t from = bytes.find('<'); from != std::string_view::npos; from = bytes.find('<', from + 1))
    if (at(from, head_end) || at(from, body_start))
      return true;
  return false;
}

bool is_xml_or_json_type(const std::optional<std::string>& content_type) {
  if (!content_type)
    return false;
  // Without a semicolon find gives npos and substr takes the whole value.
  std::string type(trim_ascii_space(std::string_view(*content_type).substr(0, content_type->find(';'))));
  std::ranges::transform(type, type.begin(), ascii_lower);
  return type.ends_with("/xml") || type.ends_with("+xml") || type.ends_with("/json") || type.ends_with("+json");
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
  PageRead(io::Transfers& runner, const FetchLimits& fetch_limits, BodyRule body_rule, url::Url address,
           PageDone finished)
      : transfers(runner), limits(fetch_limits), rule(body_rule), current(std::move(address)),
        done(std::move(finished)), deadline(Clock::now() + limits.total_timeout) {}

  io::Transfers& transfers;
  FetchLimits limits;
  BodyRule rule;
  Easy easy{curl_easy_init()};
  url::Url current;
  PageDone done;
  // Initialised from limits, so it must stay declared after it.
  Clock::time_point deadline;
  std::uint64_t visited = 1;
  Hop hop;

  void finish(PageAnswer answer) {
    PageDone finished = std::move(done);
    finished(std::move(answer));
  }

  void next_hop() {
    // What is left for all the hops together: with 10 seconds in total and 7 used, the next gets
    // 3. Less than a millisecond rounds to zero and ends here, since curl takes a zero timeout as
    // no limit.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return finish(std::unexpected(FetchFailure(FetchFailure::Timeout, current)));
    // Clears the body, the verdict and the search position of the hop before; set_hop_options then
    // points curl at this same object.
    hop = Hop{};
    hop.easy = easy.get();
    hop.cap = limits.max_body_bytes;
    hop.rule = rule;
    set_hop_options(easy.get(), hop, current.href_without_fragment(), limits, remaining);
    transfers.start(easy.get(), [self = shared_from_this()](CURLcode code) { self->hop_ended(code); });
  }

  void hop_ended(CURLcode code) {
    const long status = response_status(easy.get());
    // Bytes already read save a broken transfer: it goes on and is reported through broke_off.
    if (code != CURLE_OK && !hop.stopped && hop.body.empty()) {
      // An answer whose body is not wanted may break off without harm; any other error with
      // nothing read fails the fetch.
      const bool answered_without_body = status > 0 && !wants_body(rule, status, received_content_type(easy.get()));
      if (!answered_without_body) {
        return finish(std::unexpected(transfer_failure(code, easy.get(), &hop.guard, nullptr, &current)));
      }
    }
    if (is_redirect(status)) {
      if (const auto location = header_value(easy.get(), "Location")) {
        if (auto target = url::Url::parse(*location, &current)) {
          // Vetted before current changes, and a refusal names the target rather than the page
          // that sent it.
          if (const auto allowed = redirect_policy(visited, limits.max_redirects, *target, limits.address_filter);
              !allowed) {
            if (allowed.error() == RedirectRefusal::LocalAddress)
              return finish(std::unexpected(FetchFailure(FetchFailure::Refused, *target)));
            FetchFailure failure(FetchFailure::Failed, *target);
            failure.cause = FetchFailure::Cause::too_many_redirects;
            return finish(std::unexpected(std::move(failure)));
          }
          current = std::move(*target);
          ++visited;
          return next_hop();
        }
      }
    }
    PageResponse response;
    // current is spent from here on, so nothing below may read it.
    response.url = std::move(current);
    response.content_type = received_content_type(easy.get());
    response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    response.is_html = is_html_type(response.content_type);
    response.announced_too_long = hop.announced_too_long;
    if (wants_body(rule, status, response.content_type)) {
      response.body = std::move(hop.body);
      response.truncated = hop.truncated;
      // An error with an empty wanted body has already returned, so some bytes are present here.
      if (code != CURLE_OK && !hop.stopped)
        response.broke_off = transfer_failure(code, easy.get(), &hop.guard).kind;
    }
    finish(std::move(response));
  }
};

} // namespace

namespace {

void start_read(io::Transfers& transfers, const FetchLimits& limits, BodyRule rule, const url::Url& address,
                PageDone done) {
  // The first address is vetted here, later ones by redirect_policy. A refusal calls done on the
  // caller's thread, before any PageRead exists.
  if (!is_public_url(address, limits.address_filter))
    return done(std::unexpected(FetchFailure(FetchFailure::Refused, address)));
  auto read = std::make_shared<PageRead>(transfers, limits, rule, address, std::move(done));
  if (!read->easy)
    return read->finish(std::unexpected(FetchFailure(FetchFailure::Failed, address)));
  read->next_hop();
}

} // namespace

void PageClient::read_page(io::Transfers& transfers, const url::Url& address, PageDone done) const {
  start_read(transfers, limits_, BodyRule::html_page, address, std::move(done));
}

void PageClient::read_body(io::Transfers& transfers, const url::Url& address, PageDone done) const {
  start_read(transfers, limits_, BodyRule::any_body, address, std::move(done));
}

void PageClient::read_feed_links_page(io::Transfers& transfers, const url::Url& address, PageDone done) const {
  start_read(transfers, limits_, BodyRule::feed_links, address, std::move(done));
}

} // namespace tessalytack::net
