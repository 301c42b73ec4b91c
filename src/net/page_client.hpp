// GET of a web page through the network guard under one FetchLimits: the request address, every
// connection and every redirect hop are vetted, and only a successful HTML answer's body is read,
// up to the cap. The hops run as transfers on the io threads and hold no thread while they wait.
// A client may be used by several threads at once.
#pragma once

#include "net/fetch_failure.hpp"
#include "net/fetch_limits.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::net {

struct PageResponse {
  // The final address, after every followed redirect.
  url::Url url;
  // Empty unless the answer was 2xx and HTML (or, for feed discovery, XML or JSON).
  std::string body;
  // As received; absent when missing or when it holds bytes other than visible ASCII and tab.
  std::optional<std::string> content_type;
  std::uint16_t status = 0;
  bool is_html = false;
  // The body was cut at the limits' max_body_bytes.
  bool truncated = false;
  // read_body only: the answer announced more than max_body_bytes, and nothing was read.
  bool announced_too_long = false;
  // The body broke off after some bytes, with this kind of failure.
  std::optional<FetchFailure::Kind> broke_off;
};

// No Content-Type counts as HTML, as browsers treat it; otherwise text/html or
// application/xhtml+xml, parameters aside.
[[nodiscard]] bool is_html_type(const std::optional<std::string>& content_type);

// The end of an HTML page's head has arrived: "</head>" or "<body", ASCII case aside.
[[nodiscard]] bool has_head_end(std::string_view bytes);

// A media type (before ";", trimmed, ASCII case aside) that ends in "/xml", "+xml", "/json" or
// "+json": a feed document or some other data; none gives false.
[[nodiscard]] bool is_xml_or_json_type(const std::optional<std::string>& content_type);

using PageAnswer = std::expected<PageResponse, FetchFailure>;
using PageDone = std::move_only_function<void(PageAnswer)>;

class PageClient {
public:
  // Fails (Failed) only when the HTTP library cannot start.
  [[nodiscard]] static std::expected<PageClient, FetchFailure> build(const FetchLimits& limits);

  // Reads the page on `transfers` and hands the answer to `done`, on an io thread (or on the
  // caller's when the address is refused at once); `done` must not block. A non-2xx answer is a
  // response (without body), not a failure; a body that breaks off after some bytes answers those
  // bytes. `done` is destroyed uncalled when the transfers close first.
  void read_page(io::Transfers& transfers, const url::Url& address, PageDone done) const;
  // As read_page, but keeps the body of any successful answer whatever its type (a picture).
  void read_body(io::Transfers& transfers, const url::Url& address, PageDone done) const;

  // The same for feed discovery, which needs a page's head or a whole feed document: a 2xx HTML
  // body is read only until its head has ended, an XML or JSON body up to the cap, any other body
  // not at all.
  void read_feed_links_page(io::Transfers& transfers, const url::Url& address, PageDone done) const;

  const FetchLimits& limits() const { return limits_; }

private:
  explicit PageClient(const FetchLimits& limits) : limits_(limits) {}

  FetchLimits limits_;
};

// The User-Agent of page fetches: sites answer browsers with their real pages.
inline constexpr std::string_view page_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36 TessalyTack/0.1";

} // namespace tessalytack::net
