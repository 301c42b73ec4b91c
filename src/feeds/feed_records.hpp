// The records of the feed side and their JSON forms: followed feeds with their health, posts and
// pages of posts, articles, previews, saves, the OPML outcomes, the JSON Feed author and the
// payloads of the feed events. Forms are constants; any thread.
#pragma once

#include "records/json_form.hpp"
#include "records/library.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::feeds {

using records::field;
using records::record;
using records::Rule;

// Where a followed feed's new posts go. Only inbox changes what a refresh does: it saves them as
// bookmarks.
enum class FeedDestination { feeds, inbox, notify };

constexpr auto json_form(std::type_identity<FeedDestination>) {
  return records::enumeration<FeedDestination>("feeds", "inbox", "notify");
}

// A stored destination: exactly "inbox" or "notify", else feeds (no case folding, no trimming).
[[nodiscard]] FeedDestination feed_destination_from_text(std::string_view stored);

[[nodiscard]] std::string_view feed_destination_text(FeedDestination destination);

// Where a post saved as a bookmark goes.
enum class SavePlace { library, reading, inbox };

constexpr auto json_form(std::type_identity<SavePlace>) {
  return records::enumeration<SavePlace>("library", "reading", "inbox");
}

struct HealthOk {
  friend bool operator==(const HealthOk&, const HealthOk&) = default;
};
struct HealthOffline {
  friend bool operator==(const HealthOffline&, const HealthOffline&) = default;
};
struct HealthFailing {
  std::string since{};
  // The short failure code of the last fetch.
  std::string reason{};
  friend bool operator==(const HealthFailing&, const HealthFailing&) = default;
};
struct HealthGone {
  friend bool operator==(const HealthGone&, const HealthGone&) = default;
};
struct HealthMoved {
  std::string to{};
  friend bool operator==(const HealthMoved&, const HealthMoved&) = default;
};

constexpr auto json_form(std::type_identity<HealthFailing>) {
  return record<HealthFailing>("HealthFailing", field("since", &HealthFailing::since),
                               field("reason", &HealthFailing::reason));
}
constexpr auto json_form(std::type_identity<HealthMoved>) {
  return record<HealthMoved>("HealthMoved", field("to", &HealthMoved::to));
}

struct FeedHealth : std::variant<HealthOk, HealthOffline, HealthFailing, HealthGone, HealthMoved> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<FeedHealth>) {
  return records::tagged<FeedHealth>("FeedHealth", "state", "ok", "offline", "failing", "gone", "moved");
}

// A followed feed: its library row with what the feed cache knows of it.
struct FeedSummary {
  std::string uid{};
  std::string url{};
  // The person's title.
  std::optional<std::string> title{};
  // The title the feed document gives.
  std::optional<std::string> feed_title{};
  std::optional<std::string> site_url{};
  std::optional<std::string> icon_url{};
  FeedDestination destination = FeedDestination::feeds;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::optional<std::string> fetched_at{};
  std::optional<std::string> newest_at{};
  FeedHealth health = HealthOk{};
  friend bool operator==(const FeedSummary&, const FeedSummary&) = default;
};

constexpr auto json_form(std::type_identity<FeedSummary>) {
  using S = FeedSummary;
  return record<S>("FeedSummary", field("uid", &S::uid), field("url", &S::url), field("title", &S::title),
                   field("feed_title", &S::feed_title), field("site_url", &S::site_url),
                   field("icon_url", &S::icon_url), field("destination", &S::destination), field("unread", &S::unread),
                   field("total", &S::total), field("fetched_at", &S::fetched_at), field("newest_at", &S::newest_at),
                   field("health", &S::health));
}

// One cached post.
struct FeedItem {
  std::int64_t id = 0;
  std::string feed_uid{};
  std::optional<std::string> url{};
  // Empty when the post has none.
  std::string title{};
  std::optional<std::string> author{};
  std::string excerpt{};
  std::optional<std::string> thumbnail_url{};
  std::optional<std::string> published_at{};
  std::string fetched_at{};
  bool read = false;
  // The live bookmark saved from this post.
  std::optional<std::int64_t> bookmark_id{};
  bool full = false;
  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

constexpr auto json_form(std::type_identity<FeedItem>) {
  using I = FeedItem;
  return record<I>("FeedItem", field("id", &I::id), field("feed_uid", &I::feed_uid), field("url", &I::url),
                   field("title", &I::title), field("author", &I::author), field("excerpt", &I::excerpt),
                   field("thumbnail_url", &I::thumbnail_url), field("published_at", &I::published_at),
                   field("fetched_at", &I::fetched_at), field("read", &I::read), field("bookmark_id", &I::bookmark_id),
                   field("full", &I::full));
}

// Which posts a page lists.
struct FeedItemQuery {
  std::optional<std::string> feed_uid{};
  bool unread_only = false;
  std::optional<std::string> search{};
  // Posts that stay in an unread-only list although they are read.
  std::optional<std::vector<std::int64_t>> keep{};
  // The cursor of the page before.
  std::optional<std::string> after{};
  std::uint32_t limit = 0;
  std::optional<std::string> since{};
  friend bool operator==(const FeedItemQuery&, const FeedItemQuery&) = default;
};

constexpr auto json_form(std::type_identity<FeedItemQuery>) {
  using Q = FeedItemQuery;
  return record<Q>("FeedItemQuery", field("feed_uid", &Q::feed_uid),
                   field("unread_only", &Q::unread_only, Rule::defaulted), field("search", &Q::search),
                   field("keep", &Q::keep), field("after", &Q::after), field("limit", &Q::limit),
                   field("since", &Q::since))
      .refusing_repeated_keys();
}

struct FeedItemPage {
  std::vector<FeedItem> items{};
  std::optional<std::string> next{};
  friend bool operator==(const FeedItemPage&, const FeedItemPage&) = default;
};

constexpr auto json_form(std::type_identity<FeedItemPage>) {
  return record<FeedItemPage>("FeedItemPage", field("items", &FeedItemPage::items), field("next", &FeedItemPage::next));
}

// One cached post as an article.
struct FeedArticle {
  std::int64_t id = 0;
  std::optional<std::string> url{};
  std::string title{};
  std::optional<std::string> author{};
  std::optional<std::string> published_at{};
  std::string html{};
  bool full = false;
  // The feed's language.
  std::optional<std::string> language{};
  friend bool operator==(const FeedArticle&, const FeedArticle&) = default;
};

constexpr auto json_form(std::type_identity<FeedArticle>) {
  using A = FeedArticle;
  return record<A>("FeedArticle", field("id", &A::id), field("url", &A::url), field("title", &A::title),
                   field("author", &A::author), field("published_at", &A::published_at), field("html", &A::html),
                   field("full", &A::full), field("language", &A::language));
}

// A 32-bit number that is written with the digits it has in 32 bits (0.1, not 0.10000000149…).
struct Float32 {
  float value = 0;
  friend bool operator==(const Float32&, const Float32&) = default;
};

// A feed looked at before following it.
struct FeedPreview {
  std::optional<std::string> title{};
  std::optional<std::string> site_url{};
  std::optional<std::string> icon_url{};
  // Written as null also when it is not finite.
  std::optional<Float32> posts_per_day{};
  std::optional<std::string> last_post_at{};
  friend bool operator==(const FeedPreview&, const FeedPreview&) = default;
};

constexpr auto json_form(std::type_identity<FeedPreview>) {
  using P = FeedPreview;
  return record<P>("FeedPreview", field("title", &P::title), field("site_url", &P::site_url),
                   field("icon_url", &P::icon_url), field("posts_per_day", &P::posts_per_day),
                   field("last_post_at", &P::last_post_at));
}

// A feed found on a page; kind is "rss", "atom" or "json".
struct DiscoveredFeed {
  std::string url{};
  std::optional<std::string> title{};
  std::string kind{};
  friend bool operator==(const DiscoveredFeed&, const DiscoveredFeed&) = default;
};

constexpr auto json_form(std::type_identity<DiscoveredFeed>) {
  return record<DiscoveredFeed>("DiscoveredFeed", field("url", &DiscoveredFeed::url),
                                field("title", &DiscoveredFeed::title), field("kind", &DiscoveredFeed::kind));
}

struct SavedFeedItem {
  records::Bookmark bookmark{};
  // The save made a new bookmark.
  bool created = false;
  // The undo command recorded for the save.
  std::optional<std::int64_t> command{};
};

constexpr auto json_form(std::type_identity<SavedFeedItem>) {
  return record<SavedFeedItem>("SavedFeedItem", field("bookmark", &SavedFeedItem::bookmark),
                               field("created", &SavedFeedItem::created), field("command", &SavedFeedItem::command));
}

struct OpmlSaved {
  // The last path component of the written file.
  std::string file_name{};
  std::uint32_t count = 0;
  friend bool operator==(const OpmlSaved&, const OpmlSaved&) = default;
};
struct OpmlCancelled {
  friend bool operator==(const OpmlCancelled&, const OpmlCancelled&) = default;
};

constexpr auto json_form(std::type_identity<OpmlSaved>) {
  return record<OpmlSaved>("OpmlSaved", field("file_name", &OpmlSaved::file_name), field("count", &OpmlSaved::count));
}

struct OpmlExportOutcome : std::variant<OpmlSaved, OpmlCancelled> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<OpmlExportOutcome>) {
  return records::tagged<OpmlExportOutcome>("OpmlExportOutcome", "outcome", "saved", "cancelled");
}

// invalid_url: no valid HTTP or HTTPS link; refused: one that the feed address policy refused.
enum class SkipReason { invalid_url, refused };

constexpr auto json_form(std::type_identity<SkipReason>) {
  return records::enumeration<SkipReason>("invalid_url", "refused");
}

struct SkippedFeed {
  std::string title{};
  std::string url{};
  SkipReason reason = SkipReason::invalid_url;
  friend bool operator==(const SkippedFeed&, const SkippedFeed&) = default;
};

constexpr auto json_form(std::type_identity<SkippedFeed>) {
  return record<SkippedFeed>("SkippedFeed", field("title", &SkippedFeed::title), field("url", &SkippedFeed::url),
                             field("reason", &SkippedFeed::reason));
}

struct OpmlImportReport {
  std::uint32_t added = 0;
  std::uint32_t existing = 0;
  std::vector<SkippedFeed> skipped{};
  friend bool operator==(const OpmlImportReport&, const OpmlImportReport&) = default;
};

constexpr auto json_form(std::type_identity<OpmlImportReport>) {
  return record<OpmlImportReport>("OpmlImportReport", field("added", &OpmlImportReport::added),
                                  field("existing", &OpmlImportReport::existing),
                                  field("skipped", &OpmlImportReport::skipped));
}

// An author object of a JSON Feed document.
struct JsonAuthor {
  std::optional<std::string> name{};
  std::optional<std::string> url{};
  friend bool operator==(const JsonAuthor&, const JsonAuthor&) = default;
};

constexpr auto json_form(std::type_identity<JsonAuthor>) {
  return record<JsonAuthor>("JsonAuthor", field("name", &JsonAuthor::name), field("url", &JsonAuthor::url))
      .refusing_repeated_keys();
}

// The payload of feeds-changed: the whole followed-feed list.
struct FeedsChanged {
  std::vector<FeedSummary> feeds{};
  friend bool operator==(const FeedsChanged&, const FeedsChanged&) = default;
};

constexpr auto json_form(std::type_identity<FeedsChanged>) {
  return record<FeedsChanged>("FeedsChanged", field("feeds", &FeedsChanged::feeds));
}

// The payload of feeds-refresh.
struct FeedRefreshProgress {
  bool running = false;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  friend bool operator==(const FeedRefreshProgress&, const FeedRefreshProgress&) = default;
};

constexpr auto json_form(std::type_identity<FeedRefreshProgress>) {
  return record<FeedRefreshProgress>("FeedRefreshProgress", field("running", &FeedRefreshProgress::running),
                                     field("done", &FeedRefreshProgress::done),
                                     field("total", &FeedRefreshProgress::total));
}

} // namespace tessalytack::feeds

namespace tessalytack::records {

template <> struct Codec<feeds::Float32> {
  static Json write(const feeds::Float32& number) {
    if (!std::isfinite(number.value))
      return Json(nullptr);
    // The shortest text that reads back as the same 32-bit number, as a JSON number.
    return Json::parse(fmt::format("{}", number.value));
  }
  template <class J> static ReadResult<feeds::Float32> read(const J& value, const ReadContext& context) {
    return Codec<double>::read(value, context).transform([](double number) {
      return feeds::Float32{static_cast<float>(number)};
    });
  }
};

} // namespace tessalytack::records
