// What an address leads to before the person follows it: the feeds a page names in its head (or
// its site's home page does), whether the link is itself a feed, the page's metadata, and a feed's
// own title, site, icon and pace. The link previews stay in one process-wide cache for ten
// minutes, so that looking at a link again, or capturing it, costs no request. The fetches run on
// the io threads and the caller waits for them: task bodies only, never the main thread.
#pragma once

#include "db/connection.hpp"
#include "feeds/feed_fetch.hpp"
#include "feeds/feed_records.hpp"
#include "feeds/followed_feeds.hpp"
#include "net/fetch_limits.hpp"
#include "net/page_client.hpp"
#include "records/page_preview.hpp"
#include "url/url.hpp"
#include "values/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::feeds {

// A link looked at: the address it describes (the page's final one, or the feed's), its page
// metadata, the feeds it offers in page order, and whether it is (or stands for) a feed.
struct LinkPreview {
  std::string url{};
  records::PagePreview metadata{};
  std::vector<DiscoveredFeed> feeds{};
  bool is_feed = false;
  // A followed feed whose address is the first feed found or the preview's own.
  std::optional<std::string> subscribed_uid{};
  friend bool operator==(const LinkPreview&, const LinkPreview&) = default;
};

constexpr auto json_form(std::type_identity<LinkPreview>) {
  using L = LinkPreview;
  return records::record<L>("LinkPreview", records::field("url", &L::url), records::field("metadata", &L::metadata),
                            records::field("feeds", &L::feeds), records::field("is_feed", &L::is_feed),
                            records::field("subscribed_uid", &L::subscribed_uid));
}

// What the previews fetch with. The program's own keep the network guard's public-address test;
// tests point them at loopback.
struct DiscoverySettings {
  net::FetchLimits feed_limits = net::feed_limits;
  net::FetchLimits page_limits = net::feed_link_preview_limits;
  // Scheme and host of the icon service a page's metadata starts from; none when empty.
  std::string favicon_service_base{};
};

// How a page fetch of a link preview failed, as the person is told.
enum class PageFetchFailure : std::uint8_t {
  refused,
  timed_out,
  unreadable,
  too_many_redirects,
  untrusted_certificate
};

// The "link rel=alternate" elements of the page's head with a feed type, resolved against base,
// public by `filter`, each address once, in page order.
[[nodiscard]] std::vector<DiscoveredFeed> discover_feed_links(std::string_view html, const url::Url& base,
                                                              net::AddressFilter filter = net::is_public_ip);

// "json", "atom" or "rss", from the first 4,096 bytes and the Content-Type.
[[nodiscard]] std::string sniff_feed_kind(std::string_view body, const std::optional<std::string>& content_type);

// The last path segment reads like a feed's: rss, rss2, feed, feeds, atom, or *.rss, *.atom, *.xml.
[[nodiscard]] bool looks_like_feed_address(const url::Url& address);

// The site's home page; none when the address is the home page already.
[[nodiscard]] std::optional<url::Url> site_root(const url::Url& address);

// (count − 1) per day over the span from the first to the last time, at least one day; none
// for fewer than two times.
[[nodiscard]] std::optional<float> estimate_posts_per_day(const std::vector<values::UtcTime>& times);

// The address without fragment and surrounding blanks; none when it is no absolute address.
[[nodiscard]] std::optional<std::string> link_preview_cache_key(std::string_view text);

using MonotonicTime = std::chrono::steady_clock::time_point;

// Previews built from the network, each kept under its key for 600 seconds; the program's feeds
// module keeps one for the run. Any thread.
class LinkPreviewCache {
public:
  static constexpr std::chrono::seconds kFresh{600};

  // A copy of the entry under the text's key while it is younger than 600 whole seconds.
  [[nodiscard]] std::optional<LinkPreview> cached(std::string_view text, MonotonicTime now) const;
  // Drops the stale entries, then stores the preview under the text's key and under its own url's.
  void remember(std::string_view text, const LinkPreview& preview, MonotonicTime now);

private:
  struct Entry {
    MonotonicTime stored;
    LinkPreview preview;
  };
  mutable std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The uid of the first candidate that a followed feed has as its exact address.
[[nodiscard]] std::optional<std::string> feed_uid_by_url(db::Connection& library,
                                                         const std::vector<std::string>& candidates);

using LinkPreviewDone = std::move_only_function<void(std::expected<LinkPreview, PageFetchFailure>)>;

// The feed's page from the network (the cache aside): its metadata and feeds, or a feed document
// itself; a page that answers nothing readable still finds the feed of its site's home page when
// its address reads like a feed's. At most three page requests. No thread waits for them: the
// address is vetted and each page decoded on the blocking pool, the pages read on the io threads;
// `done` gets the preview on a thread of the runtime, or is destroyed uncalled when the runtime
// stops first.
void fetch_link_preview(io::Runtime& runtime, std::string_view text, const DiscoverySettings& settings,
                        LinkPreviewDone done);

// Why a feed preview has nothing to show: the address policy, or the fetch's failure (a gone
// feed as status 410, a server asking to come back later as its status, an unchanged answer as
// a parse failure).
using FeedPreviewFailure = std::variant<FeedUrlRefusal, FetchError>;

using FeedPreviewDone = std::move_only_function<void(std::expected<FeedPreview, FeedPreviewFailure>)>;

// The feed fetched as a refresh would, without validators, with no thread waiting for it: `done`
// gets the preview on a thread of the runtime (on the caller's when the address is refused), or is
// destroyed uncalled when the runtime stops first.
void fetch_feed_preview(io::Runtime& runtime, std::string_view text, const DiscoverySettings& settings,
                        FeedPreviewDone done);

} // namespace tessalytack::feeds
