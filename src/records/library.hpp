// The library's own records as the interface, the companions and the other areas exchange them:
// bookmarks, collections, sidebar counts, the bookmark query with its cursor, and its page.
// Plain values; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::records {

// One saved link. Times are the library's timestamp texts.
struct Bookmark {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  std::optional<std::string> favicon_url;
  std::optional<std::string> site_name;
  std::string domain;
  std::optional<std::string> notes;
  bool is_favorite = false;
  std::optional<std::int64_t> collection_id;
  std::string created_at;
  std::string updated_at;
  // Absent when the bookmark was read without its tags.
  std::optional<std::vector<std::string>> tags;
  std::int64_t revision = 0;
  std::optional<std::string> triaged_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> source;
  std::optional<std::string> source_name;
  // Collation keys as upper-case hexadecimal text.
  std::optional<std::string> title_key;
  std::optional<std::string> site_key;
  std::optional<std::string> reading_at;
  double reading_progress = 0;
  std::optional<std::string> read_at;
  std::optional<std::string> offline_at;
};

constexpr auto json_form(std::type_identity<Bookmark>) {
  using B = Bookmark;
  return record<B>("Bookmark", field("id", &B::id), field("url", &B::url), field("title", &B::title),
                   field("description", &B::description), field("image_url", &B::image_url),
                   field("favicon_url", &B::favicon_url), field("site_name", &B::site_name),
                   field("domain", &B::domain), field("notes", &B::notes), field("is_favorite", &B::is_favorite),
                   field("collection_id", &B::collection_id), field("created_at", &B::created_at),
                   field("updated_at", &B::updated_at), field("tags", &B::tags), field("revision", &B::revision),
                   field("triaged_at", &B::triaged_at), field("deleted_at", &B::deleted_at),
                   field("source", &B::source), field("source_name", &B::source_name, Rule::left_out),
                   field("title_key", &B::title_key, Rule::left_out), field("site_key", &B::site_key, Rule::left_out),
                   field("reading_at", &B::reading_at), field("reading_progress", &B::reading_progress),
                   field("read_at", &B::read_at), field("offline_at", &B::offline_at));
}

struct Collection {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  // Live bookmarks directly in it.
  std::optional<std::int64_t> count;
  std::string created_at;
  // Place among its siblings, from 0; absent without a position key.
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> parent_id;
};

constexpr auto json_form(std::type_identity<Collection>) {
  using C = Collection;
  return record<C>("Collection", field("id", &C::id), field("name", &C::name), field("color", &C::color),
                   field("icon", &C::icon), field("count", &C::count), field("created_at", &C::created_at),
                   field("position", &C::position, Rule::left_out), field("parent_id", &C::parent_id));
}

struct TagCount {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> count;
};

constexpr auto json_form(std::type_identity<TagCount>) {
  return record<TagCount>("TagCount", field("id", &TagCount::id), field("name", &TagCount::name),
                          field("count", &TagCount::count));
}

struct DomainCount {
  std::string domain;
  std::int64_t count = 0;
};

constexpr auto json_form(std::type_identity<DomainCount>) {
  return record<DomainCount>("DomainCount", field("domain", &DomainCount::domain), field("count", &DomainCount::count));
}

// Where the next page starts: the last row's time column, its id as tie-break, and for the
// title and site sorts its collation key.
struct PageCursor {
  std::string at;
  std::int64_t id = 0;
  std::optional<std::string> key;

  friend bool operator==(const PageCursor&, const PageCursor&) = default;
};

constexpr auto json_form(std::type_identity<PageCursor>) {
  return record<PageCursor>("PageCursor", field("at", &PageCursor::at), field("id", &PageCursor::id),
                            field("key", &PageCursor::key, Rule::left_out | Rule::defaulted));
}

enum class BookmarkSort { newest, oldest, title, site };

constexpr auto json_form(std::type_identity<BookmarkSort>) {
  return enumeration<BookmarkSort>("newest", "oldest", "title", "site");
}

// What the interface asks for. Absent values mean "no such filter"; the flags are false unless
// given, and a given flag must be true or false.
struct BookmarkQuery {
  std::optional<std::string> search;
  std::optional<std::int64_t> collection_id;
  bool only_collection = false;
  std::optional<std::string> tag;
  std::optional<std::string> domain;
  bool only_favorites = false;
  bool only_inbox = false;
  bool only_trash = false;
  bool only_reading = false;
  std::optional<bool> read;
  bool only_offline = false;
  bool only_feed = false;
  std::optional<std::int64_t> id;
  std::optional<PageCursor> after;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<std::string>> since;
  std::optional<BookmarkSort> sort;

  friend bool operator==(const BookmarkQuery&, const BookmarkQuery&) = default;
};

constexpr auto json_form(std::type_identity<BookmarkQuery>) {
  using Q = BookmarkQuery;
  constexpr Rule flag = Rule::defaulted;
  return record<Q>(
      "BookmarkQuery", field("search", &Q::search), field("collection_id", &Q::collection_id),
      field("only_collection", &Q::only_collection, flag), field("tag", &Q::tag), field("domain", &Q::domain),
      field("only_favorites", &Q::only_favorites, flag), field("only_inbox", &Q::only_inbox, flag),
      field("only_trash", &Q::only_trash, flag), field("only_reading", &Q::only_reading, flag), field("read", &Q::read),
      field("only_offline", &Q::only_offline, flag), field("only_feed", &Q::only_feed, flag), field("id", &Q::id),
      field("after", &Q::after), field("limit", &Q::limit), field("since", &Q::since), field("sort", &Q::sort));
}

struct Page {
  std::vector<Bookmark> items;
  // Set on the first page only (no `after`).
  std::optional<std::int64_t> total;
  std::optional<PageCursor> next;
  std::optional<std::vector<std::int64_t>> since_counts;
};

constexpr auto json_form(std::type_identity<Page>) {
  return record<Page>("Page", field("items", &Page::items), field("total", &Page::total), field("next", &Page::next),
                      field("since_counts", &Page::since_counts));
}

// The sidebar counts; "live" bookmarks are those outside the trash.
struct Counts {
  std::int64_t total = 0;
  std::int64_t favorites = 0;
  std::int64_t inbox = 0;
  std::optional<std::string> inbox_newest;
  std::int64_t inbox_imported = 0;
  std::int64_t trash = 0;
  std::int64_t duplicates = 0;
  std::int64_t links = 0;
  std::int64_t reading = 0;
  std::int64_t reading_unread = 0;
  std::int64_t offline = 0;
  std::int64_t feed = 0;
};

constexpr auto json_form(std::type_identity<Counts>) {
  using C = Counts;
  return record<C>("Counts", field("total", &C::total), field("favorites", &C::favorites), field("inbox", &C::inbox),
                   field("inbox_newest", &C::inbox_newest), field("inbox_imported", &C::inbox_imported),
                   field("trash", &C::trash), field("duplicates", &C::duplicates), field("links", &C::links),
                   field("reading", &C::reading), field("reading_unread", &C::reading_unread),
                   field("offline", &C::offline), field("feed", &C::feed));
}

struct StarterLink {
  std::string url;
  std::string title;
  std::string description;
};

constexpr auto json_form(std::type_identity<StarterLink>) {
  return record<StarterLink>("StarterLink", field("url", &StarterLink::url), field("title", &StarterLink::title),
                             field("description", &StarterLink::description));
}

struct StarterResult {
  std::vector<Collection> collections;
  std::vector<Bookmark> links;
};

constexpr auto json_form(std::type_identity<StarterResult>) {
  return record<StarterResult>("StarterResult", field("collections", &StarterResult::collections),
                               field("links", &StarterResult::links));
}

struct CollectionSuggestion {
  std::int64_t collection_id = 0;
  // Other live bookmarks of the domain in that collection, and in any collection.
  std::int64_t count = 0;
  std::int64_t filed = 0;
};

constexpr auto json_form(std::type_identity<CollectionSuggestion>) {
  using S = CollectionSuggestion;
  return record<S>("CollectionSuggestion", field("collection_id", &S::collection_id), field("count", &S::count),
                   field("filed", &S::filed));
}

// The cursor after `last`, the final bookmark of a page answering `query`.
[[nodiscard]] PageCursor next_page_cursor(const BookmarkQuery& query, const Bookmark& last);

} // namespace tessalytack::records
