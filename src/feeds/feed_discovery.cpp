/*
 * Finds the feeds that a web address leads to and builds the previews shown for links and feeds.
 * fetch_link_preview vets the address on the blocking pool, reads the page and passes a LinkLook
 * from callback to callback: it follows at most one meta refresh, collects the page's feed links
 * and, when there are none, tries the site's home page. Pages are read by the transfer threads,
 * and their answers are decoded and parsed back on the blocking pool. fetch_feed_preview takes an
 * address that should itself be a feed and turns the outcome of an ordinary feed fetch into a
 * preview. LinkPreviewCache keeps finished link previews for a limited time behind its own lock.
 */
#include "feeds/feed_discovery.hpp"

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "db/rows.hpp"
#include "feeds/feed_text.hpp"
#include "feeds/parse.hpp"
#include "html/charset.hpp"
#include "html/css_selector.hpp"
#include "html/html_document.hpp"
#include "html/meta_refresh.hpp"
#include "html/page_metadata.hpp"
#include "io/runtime.hpp"
#include "net/network_guard.hpp"
#include "url/percent_encode.hpp"
#include "values/rfc3339.hpp"
#include "values/white_space.hpp"
#include "web/picture_urls.hpp"
#include "web/preview_fetch.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace tessalytack::feeds {

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// rel holds a list of words, so whole words are compared in any letter case: "stylesheet
// Alternate" matches and "alternates" does not.
bool has_alternate_token(std::string_view rel) {
  std::size_t at = 0;
  while (at < rel.size()) {
    while (at < rel.size() && is_ascii_blank(rel[at]))
      ++at;
    std::size_t end = at;
    while (end < rel.size() && !is_ascii_blank(rel[end]))
      ++end;
    if (end > at && ascii_lowered(rel.substr(at, end - at)) == "alternate")
      return true;
    at = end;
  }
  return false;
}

// The returned view points at a literal in the static table, so it outlives the argument.
std::optional<std::string_view> feed_kind_of_type(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kinds{{
      {"application/rss+xml", "rss"},
      {"application/atom+xml", "atom"},
      {"application/feed+json", "json"},
      {"application/json", "json"},
  }};
  // Parameters are cut off first: "application/rss+xml; charset=utf-8" is compared as
  // "application/rss+xml". Without a semicolon, find gives npos and substr keeps the whole text.
  const std::string media = ascii_lowered(trim_ascii_space(type.substr(0, type.find(';'))));
  for (const auto& [name, kind] : kinds)
    if (media == name)
      return kind;
  return std::nullopt;
}

// The page as the io threads read it, handed to `then` on the blocking pool, where it is decoded
// and parsed. The client is kept until the read ends.
void read_links_page(io::Runtime& runtime, const std::shared_ptr<const net::PageClient>& client,
                     const url::Url& address, net::PageDone then) {
  client->read_feed_links_page(
      runtime.transfers(), address, [&runtime, client, then = std::move(then)](net::PageAnswer read) mutable {
        runtime.run_blocking([then = std::move(then), read = std::move(read)]() mutable { then(std::move(read)); });
      });
}

// Only failures with a reason of their own keep it. Cancelled reads and other causes of Failed
// leave the switch and count as unreadable.
PageFetchFailure failure_of(const net::FetchFailure& failure) {
  switch (failure.kind) {
  case net::FetchFailure::Refused:
    return PageFetchFailure::refused;
  case net::FetchFailure::Timeout:
    return PageFetchFailure::timed_out;
  case net::FetchFailure::Failed:
    if (failure.cause == net::FetchFailure::Cause::too_many_redirects)
      return PageFetchFailure::too_many_redirects;
    if (failure.cause == net::FetchFailure::Cause::untrusted_certificate)
      return PageFetchFailure::untrusted_certificate;
    break;
  case net::FetchFailure::Cancelled:
    break;
  }
  return PageFetchFailure::unreadable;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

} // namespace

// The base should be the address the page finally came from, since relative links are resolved
// against it.
std::vector<DiscoveredFeed> discover_feed_links(std::string_view html, const url::Url& base,
                                                net::AddressFilter filter) {
  // Parsed once, on the first call, and shared by later ones.
  static const html::SelectorList links = html::SelectorList::parse("head link[rel][href][type]");
  const html::HtmlDocument document = html::HtmlDocument::parse(html);
  std::vector<DiscoveredFeed> found;
  document.for_each_element([&](const html::HtmlElement& element) {
    if (!links.matches(element) || !has_alternate_token(element.attribute("rel").value_or("")))
      return true;
    const auto kind = feed_kind_of_type(element.attribute("type").value_or(""));
    if (!kind)
      return true;
    // A link is dropped when it does not resolve or when the filter does not count its address as
    // public, so such an address never reaches the preview.
    const auto address = url::Url::parse(trim_ascii_space(element.attribute("href").value_or("")), &base);
    if (!address || !net::is_public_url(*address, filter))
      return true;
    std::string text = address->href();
    // Compared after resolving, so a relative and a full spelling of one address count as the same
    // feed. The first link wins, and its title and kind are kept.
    if (std::ranges::any_of(found, [&](const DiscoveredFeed& feed) { return feed.url == text; }))
      return true;
    std::optional<std::string> title;
    if (const auto attribute = element.attribute("title"))
      if (std::string readable = title_text(*attribute); !readable.empty())
        title = std::move(readable);
    found.push_back(DiscoveredFeed{.url = std::move(text), .title = std::move(title), .kind = std::string(*kind)});
    return true;
  });
  return found;
}

// The body's opening brace decides first, then a content type that mentions json, then the XML
// root. Text that gives no sign of its kind is called "rss".
std::string sniff_feed_kind(std::string_view body, const std::optional<std::string>& content_type) {
  std::string start;
  // Only the first 4096 bytes are looked at. The cut may fall inside a character, which the repair
  // takes care of.
  url::append_utf8_repaired(start, body.substr(0, 4096));
  start = ascii_lowered(start);
  // This view points into start, which must not change from here on.
  std::string_view text = start;
  static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  while (text.starts_with(byte_order_mark))
    text.remove_prefix(byte_order_mark.size());
  while (!text.empty() && is_ascii_blank(text.front()))
    text.remove_prefix(1);
  if (text.starts_with('{'))
    return "json";
  if (content_type && ascii_lowered(*content_type).find("json") != std::string::npos)
    return "json";
  // An RSS file may hold elements whose names merely begin with "feed", so "<feed" means Atom only
  // when "<rss" is absent.
  if (text.find("<feed") != std::string_view::npos)
    return text.find("<rss") != std::string_view::npos ? "rss" : "atom";
  return "rss";
}

// A guess from the last path segment alone, with no request made. The query is not looked at.
bool looks_like_feed_address(const url::Url& address) {
  if (address.has_opaque_path())
    return false;
  // Trailing slashes go first, so "/blog/feed/" is judged by "feed" and a bare "/" ends up empty.
  std::string_view path = address.path();
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty())
    return false;
  const std::string last = ascii_lowered(path.substr(path.rfind('/') + 1));
  static constexpr std::array<std::string_view, 5> names{"rss", "rss2", "feed", "feeds", "atom"};
  return std::ranges::find(names, last) != names.end() || last.ends_with(".rss") || last.ends_with(".atom") ||
         last.ends_with(".xml");
}

// None when the address is already the home page, which spares callers a second read of it. A
// query makes a difference, so "/?p=1" does have a root to try.
std::optional<url::Url> site_root(const url::Url& address) {
  if (address.path() == "/" && !address.query())
    return std::nullopt;
  auto root = url::Url::parse("/", &address);
  if (!root)
    return std::nullopt;
  return std::move(*root);
}

// The times may come in any order. Fewer than two show no pace, and the early return also keeps
// minmax from an empty range, for which it is not defined.
std::optional<float> estimate_posts_per_day(const std::vector<values::UtcTime>& times) {
  if (times.size() < 2)
    return std::nullopt;
  const auto [earliest, latest] = std::ranges::minmax(times);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(latest - earliest).count();
  // Posts are counted as gaps: 11 posts over 5 days give 10 / 5 = 2 a day. The span is at least
  // one day, so three posts within an hour give 2 and not 48.
  const double span = std::max(1.0, static_cast<double>(seconds) / 86'400.0);
  return static_cast<float>(static_cast<double>(times.size() - 1) / span);
}

// Two texts that differ only in outer white space or in the fragment share one key. Text that does
// not parse as an address has none.
std::optional<std::string> link_preview_cache_key(std::string_view text) {
  const auto address = url::Url::parse(values::trim_white_space(text));
  if (!address)
    return std::nullopt;
  return address->href_without_fragment();
}

// The key is worked out before the lock is taken. A stale entry is only passed over here, as the
// method is const; remember removes it.
std::optional<LinkPreview> LinkPreviewCache::cached(std::string_view text, MonotonicTime now) const {
  const auto key = link_preview_cache_key(text);
  if (!key)
    return std::nullopt;
  std::lock_guard held(lock_);
  const auto found = entries_.find(*key);
  // Ages are cut to whole seconds, and an entry exactly kFresh old is already stale. remember uses
  // the same test, so the two must change together.
  if (found == entries_.end() || std::chrono::duration_cast<std::chrono::seconds>(now - found->second.stored) >= kFresh)
    return std::nullopt;
  return found->second.preview;
}

// Stale entries are cleared on each call, so the map does not keep growing with addresses looked
// at long ago.
void LinkPreviewCache::remember(std::string_view text, const LinkPreview& preview, MonotonicTime now) {
  std::lock_guard held(lock_);
  std::erase_if(entries_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.stored) >= kFresh;
  });
  // Stored under both the text asked for and the address finally reached, so either finds it
  // later. When both give one key, the second write replaces the first with the same preview.
  for (const std::string_view under : {text, std::string_view(preview.url)})
    if (auto key = link_preview_cache_key(under))
      entries_.insert_or_assign(std::move(*key), Entry{now, preview});
}

// The order of the candidates matters, as the first one with a row wins. The outer test is for a
// query that worked and the inner one for a row found; a failed query counts as no match.
std::optional<std::string> feed_uid_by_url(db::Connection& library, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates)
    if (auto uid =
            db::query_optional(library, "SELECT uid FROM feeds WHERE url = ?1", db::column<std::string>(0), candidate);
        uid && *uid)
      return std::move(**uid);
  return std::nullopt;
}

namespace {

using FeedsDone = std::move_only_function<void(std::vector<DiscoveredFeed>)>;

// The home page's feed links; none when it cannot be read.
void discover_feeds_at_root(io::Runtime& runtime, const std::shared_ptr<const net::PageClient>& client,
                            const url::Url& page, FeedsDone done) {
  // Without a root to try, done is called at once on the caller's thread with an empty list.
  const auto root = site_root(page);
  if (!root)
    return done({});
  read_links_page(runtime, client, *root, [client, done = std::move(done)](net::PageAnswer answer) mutable {
    if (!answer || !is_success(answer->status) || !answer->is_html)
      return done({});
    // Links are resolved against the address that answered, which after a redirect is not the root
    // that was asked for.
    done(discover_feed_links(html::decode_html(answer->body, answer->content_type).text, answer->url,
                             client->limits().address_filter));
  });
}

// One link preview on its way: the requested address, the page read and the preview so far.
struct LinkLook {
  // The look moves itself into each callback, so it has one owner at a time and needs no lock.
  // After std::move(*this) no member may be used. The runtime is not owned and must outlive the
  // look.
  io::Runtime* runtime = nullptr;
  std::shared_ptr<const net::PageClient> client;
  url::Url requested;
  std::string favicon_service_base;
  LinkPreviewDone done;
  LinkPreview preview{};

  net::AddressFilter filter() const { return client->limits().address_filter; }

  // Takes the first answer and either finishes the preview or hands the look on to another read.
  // Each path leads to a single call of done.
  void first_page(net::PageAnswer first) {
    if (!first)
      return done(std::unexpected(failure_of(first.error())));
    if (!is_success(first->status) || first->body.empty()) {
      // A feed address that answers nothing readable may still stand for its site's feed.
      if (!looks_like_feed_address(requested))
        return done(std::unexpected(PageFetchFailure::unreadable));
      // Copied out because the look, with its client and requested address, is moved into the
      // callback within the same call. References to its members would then refer to emptied
      // objects.
      const std::shared_ptr<const net::PageClient> held = client;
      const url::Url page = requested;
      return discover_feeds_at_root(
          *runtime, held, page,
          [look = std::move(*this)](std::vector<DiscoveredFeed> feeds) mutable { look.root_feed(std::move(feeds)); });
    }
    // Replaces the whole metadata, so it has to come before the title, description and page
    // details are filled in.
    preview.metadata = web::favicon_service_url(requested.href(), favicon_service_base);
    net::PageResponse page = std::move(*first);
    // A feed sent with an HTML content type is still treated as a feed, because the body is
    // checked as well as the type.
    if (page.is_html && !looks_like_feed(page.body)) {
      std::string html = html::decode_html(page.body, page.content_type).text;
      if (const auto target = html::follow_meta_refresh(html, page.url)) {
        // One refresh at most; the first page stays when the second cannot be read.
        const std::shared_ptr<const net::PageClient> held = client;
        return read_links_page(
            *runtime, held, *target,
            [look = std::move(*this), page = std::move(page), html = std::move(html)](net::PageAnswer second) mutable {
              if (second && is_success(second->status) && second->is_html) {
                // Decoded before the answer is moved into page on the next line, which would leave
                // its body empty.
                html = html::decode_html(second->body, second->content_type).text;
                page = std::move(*second);
              }
              look.html_page(std::move(page), html);
            });
      }
      return html_page(std::move(page), html);
    }
    if (!looks_like_feed(page.body))
      return done(std::unexpected(PageFetchFailure::unreadable));
    // A feed that fails to parse still gives a preview, only without title and description.
    const auto parsed = parse_feed(page.body, page.url);
    preview.metadata.title = parsed ? parsed->title : std::nullopt;
    preview.metadata.description = parsed ? parsed->description : std::nullopt;
    preview.url = page.url.href();
    preview.feeds = {DiscoveredFeed{
        .url = preview.url, .title = preview.metadata.title, .kind = sniff_feed_kind(page.body, page.content_type)}};
    preview.is_feed = true;
    done(std::move(preview));
  }

  // Stands in for a feed address that gave nothing readable: the first feed linked from the home
  // page becomes the preview. It is not fetched, so its title is the one given in the link.
  void root_feed(std::vector<DiscoveredFeed> feeds) {
    if (feeds.empty())
      return done(std::unexpected(PageFetchFailure::unreadable));
    preview.metadata = web::favicon_service_url(feeds.front().url, favicon_service_base);
    preview.metadata.title = feeds.front().title;
    preview.url = feeds.front().url;
    // Comes last, as it moves the feed out after the lines above have copied its title and
    // address.
    preview.feeds = {std::move(feeds.front())};
    preview.is_feed = true;
    done(std::move(preview));
  }

  // Runs for the page that was kept, either the first one or the target of its refresh.
  void html_page(const net::PageResponse& page, const std::string& html) {
    html::extract_page_metadata(html, page.url, preview.metadata);
    // Follows the extraction, because it can only sort out picture addresses already present in
    // the metadata.
    web::keep_public_picture_urls(preview.metadata, filter());
    preview.feeds = discover_feed_links(html, page.url, filter());
    preview.url = page.url.href();
    // If the address asked for was the home page, there is nowhere further to look, and the
    // preview goes out without feeds.
    if (!preview.feeds.empty() || !site_root(requested))
      return done(std::move(preview));
    const std::shared_ptr<const net::PageClient> held = client;
    discover_feeds_at_root(*runtime, held, page.url,
                           [look = std::move(*this)](std::vector<DiscoveredFeed> feeds) mutable {
                             // An unreadable home page gives an empty list here, so the page's own
                             // preview is delivered either way.
                             look.preview.feeds = std::move(feeds);
                             look.done(std::move(look.preview));
                           });
  }
};

} // namespace

// The text is copied into the task because the caller's view may be gone by the time it runs. done
// is called on the blocking pool, for failures as well as for previews.
void fetch_link_preview(io::Runtime& runtime, std::string_view text, const DiscoverySettings& settings,
                        LinkPreviewDone done) {
  // The vetting looks the name up, which blocks.
  runtime.run_blocking([&runtime, text = std::string(text), settings, done = std::move(done)]() mutable {
    const auto requested = url::Url::parse(values::trim_white_space(text));
    if (!requested)
      return done(std::unexpected(PageFetchFailure::refused));
    // An address that the vetting refuses is reported as refused, while other trouble with the
    // lookup counts as unreadable.
    if (const auto vetted = net::resolve_public_addresses(*requested, settings.page_limits.address_filter); !vetted)
      return done(std::unexpected(vetted.error() == net::FetchFailure::Refused ? PageFetchFailure::refused
                                                                               : PageFetchFailure::unreadable));
    // One client serves the whole preview, so the page, its refresh and the home page are read
    // under the same limits.
    auto client = net::PageClient::build(settings.page_limits);
    if (!client)
      return done(std::unexpected(PageFetchFailure::unreadable));
    LinkLook look{.runtime = &runtime,
                  .client = std::make_shared<const net::PageClient>(std::move(*client)),
                  .requested = *requested,
                  .favicon_service_base = std::move(settings.favicon_service_base),
                  .done = std::move(done)};
    // A copy of the pointer, since look is moved into the callback in the same call and its own
    // client would then be empty.
    const std::shared_ptr<const net::PageClient> held = look.client;
    read_links_page(runtime, held, *requested,
                    [look = std::move(look)](net::PageAnswer first) mutable { look.first_page(std::move(first)); });
  });
}

namespace {

// What the outcome of a refresh's fetch shows as a preview.
std::expected<FeedPreview, FeedPreviewFailure> preview_of(FetchOutcome& outcome) {
  // One overload for each kind of outcome. std::visit does not compile when a kind has no
  // overload, so a new one cannot be forgotten here.
  struct Reading {
    std::expected<FeedPreview, FeedPreviewFailure> operator()(Fetched& done) const {
      // Items without a date, or with one that does not parse, are left out of both the pace and
      // the last post.
      std::vector<values::UtcTime> times;
      for (const ParsedItem& item : done.feed.items)
        if (item.published_at)
          if (const auto time = values::parse_rfc3339(*item.published_at))
            times.push_back(*time);
      FeedPreview preview{.title = std::move(done.feed.title),
                          .site_url = std::move(done.feed.site_url),
                          .icon_url = std::move(done.feed.icon_url)};
      if (const auto pace = estimate_posts_per_day(times))
        preview.posts_per_day = Float32{*pace};
      // One dated item is enough here, while the pace needs two. The test also keeps max from an
      // empty range.
      if (!times.empty())
        preview.last_post_at = values::format_timestamp(std::ranges::max(times));
      return preview;
    }
    // An unchanged answer carries no feed to show, so it is reported as a parse failure.
    std::expected<FeedPreview, FeedPreviewFailure> operator()(const NotModified&) const {
      return std::unexpected(FetchError{.kind = FetchError::parse});
    }
    std::expected<FeedPreview, FeedPreviewFailure> operator()(const Gone&) const {
      return std::unexpected(FetchError{.kind = FetchError::status, .status_code = 410});
    }
    // Keeps the server's own status, so the person sees why the feed has to wait.
    std::expected<FeedPreview, FeedPreviewFailure> operator()(const RetryLater& later) const {
      return std::unexpected(FetchError{.kind = FetchError::status, .status_code = later.status});
    }
    std::expected<FeedPreview, FeedPreviewFailure> operator()(const FetchError& failed) const {
      return std::unexpected(failed);
    }
  };
  return std::visit(Reading{}, outcome.result);
}

} // namespace

// An address that fails the check is answered at once on the caller's thread, before any fetch.
// Otherwise done is called when the fetch reports its outcome.
void fetch_feed_preview(io::Runtime& runtime, std::string_view text, const DiscoverySettings& settings,
                        FeedPreviewDone done) {
  const auto address = check_feed_url(text, settings.feed_limits.address_filter);
  if (!address)
    return done(std::unexpected(address.error()));
  fetch_feed(runtime, *address, {}, settings.feed_limits,
             [done = std::move(done)](FetchOutcome outcome) mutable { done(preview_of(outcome)); });
}

} // namespace tessalytack::feeds
