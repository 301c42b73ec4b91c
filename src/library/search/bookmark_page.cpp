#include "library/search/bookmark_page.hpp"

#include "base/try.hpp"
#include "db/id_set.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/search/bookmark_filter.hpp"
#include "library/search/short_words.hpp"
#include "sorting/sort_keys.hpp"
#include "sorting/sort_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::library {

namespace {

using records::BookmarkQuery;
using records::BookmarkSort;

BookmarkSort effective_sort(const BookmarkQuery& query) {
  if (view_of(query) != BookmarkView::library)
    return BookmarkSort::newest;
  return query.sort.value_or(BookmarkSort::newest);
}

std::string_view key_column(BookmarkSort sort) { return sort == BookmarkSort::title ? "b.title_key" : "b.site_key"; }

bool is_key_sort(BookmarkSort sort) { return sort == BookmarkSort::title || sort == BookmarkSort::site; }

// Rows without a key come first in the key sorts, newest first among themselves.
std::string order_text(BookmarkSort sort, std::string_view sort_column) {
  switch (sort) {
  case BookmarkSort::newest:
    return fmt::format("{} DESC, b.id DESC", sort_column);
  case BookmarkSort::oldest:
    return fmt::format("{}, b.id", sort_column);
  case BookmarkSort::title:
  case BookmarkSort::site:
    break;
  }
  return fmt::format("{}, b.created_at DESC, b.id DESC", key_column(sort));
}

// Rows strictly after the cursor in the order of order_text.
void append_key_condition(BookmarkSort sort, const records::PageCursor& after, BookmarkFilter& filter) {
  if (!is_key_sort(sort)) {
    filter.condition +=
        fmt::format(" AND ({}, b.id) {} (?, ?)", filter.sort_column, sort == BookmarkSort::oldest ? ">" : "<");
  } else if (after.key) {
    // A key that is not hexadecimal unhexes to NULL, which matches nothing: an empty page.
    const std::string_view k = key_column(sort);
    filter.condition += fmt::format(" AND {0} >= unhex(?) AND ({0} > unhex(?) OR (b.created_at, b.id) < (?, ?))", k);
    filter.parameters.push_back(db::Value{*after.key});
    filter.parameters.push_back(db::Value{*after.key});
  } else {
    // The cursor stands among the rows without a key, which come first: the rest of them, then
    // every row that has one. Comparing with a key here would drop the keyless rows, since a
    // comparison with NULL is never true.
    filter.condition += fmt::format(" AND ({} IS NOT NULL OR (b.created_at, b.id) < (?, ?))", key_column(sort));
  }
  filter.parameters.push_back(db::Value{after.at});
  filter.parameters.push_back(db::Value{after.id});
}

// Binds `values` in order; the id set, when there is one, takes place `id_set_at` instead.
std::expected<void, db::DbError> bind_values(db::Statement& statement, const std::vector<db::Value>& values,
                                             const db::IdSet* set = nullptr, int id_set_at = 0) {
  int index = 0;
  for (const auto& value : values) {
    ++index;
    if (set != nullptr && index == id_set_at)
      TRY(db::bind_id_set(statement, index, *set));
    else
      TRY(statement.bind(index, value));
  }
  return {};
}

// Up to this many matches are listed in the page's statements, which then read just their rows;
// more are tested as a set while the view's order index walks the rows, which costs a bit test
// per row walked and stops once the page is full.
constexpr std::size_t kListedMatches = 1000;

// The full-text match of the search's long words, and the short words' matches when all of them
// could be found in memory, run once for the count and the page alike.
struct SearchMatch {
  db::IdSet set;
  bool listed = false;
  bool short_words = false;

  MatchedIds form() const { return {.set = &set, .listed = listed, .short_words = short_words}; }
};

// Keeps the ids of the ascending `kept` that the ascending `other` holds too, in place: the lists
// can hold nearly every bookmark, and a third one per search would be fresh memory to touch.
void keep_common(std::vector<std::int64_t>& kept, const std::vector<std::int64_t>& other) {
  auto out = kept.begin();
  auto in = kept.begin();
  for (auto next = other.begin(); in != kept.end() && next != other.end();) {
    if (*in < *next) {
      ++in;
    } else if (*next < *in) {
      ++next;
    } else {
      *out++ = *in++;
      ++next;
    }
  }
  kept.erase(out, kept.end());
}

std::expected<std::vector<std::int64_t>, db::DbError> sorted_matches(db::Connection& connection, std::string_view table,
                                                                     const std::string& match) {
  std::vector<std::int64_t> ids = TRY(db::query_rows(
      connection, fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1", table), db::column<std::int64_t>(0), match));
  // The full-text table answers in rowid order already: a check, where a sort of the many
  // matches of a short long word would cost a tenth of the search.
  if (!std::ranges::is_sorted(ids))
    std::ranges::sort(ids);
  return ids;
}

// The bookmarks with a tag whose name holds `word`, ascending and each once.
std::expected<std::vector<std::int64_t>, db::DbError> tagged_matches(db::Connection& connection,
                                                                     const std::string& word) {
  std::vector<std::int64_t> ids = TRY(db::query_rows(connection,
                                                     "SELECT bt.bookmark_id FROM tags_search g, bookmark_tags bt\n"
                                                     "WHERE tags_search MATCH ?1 AND bt.tag_id = g.rowid",
                                                     db::column<std::int64_t>(0), word));
  if (!std::ranges::is_sorted(ids))
    std::ranges::sort(ids);
  const auto [from, to] = std::ranges::unique(ids);
  ids.erase(from, to);
  return ids;
}

// The bookmarks that every long word finds in their texts or in their tag names, ascending. Tag
// names are few and short, so they are matched first: when no word is among them, one match of
// all the words over the texts answers.
std::expected<std::vector<std::int64_t>, db::DbError> long_word_ids(db::Connection& connection,
                                                                    std::span<const std::string> words) {
  std::vector<std::vector<std::int64_t>> tagged;
  tagged.reserve(words.size());
  for (const std::string& word : words)
    tagged.push_back(TRY(tagged_matches(connection, word)));
  if (std::ranges::all_of(tagged, &std::vector<std::int64_t>::empty))
    return sorted_matches(connection, "bookmarks_search", search_match_text(words));
  std::optional<std::vector<std::int64_t>> all;
  for (std::size_t i = 0; i < words.size() && (!all || !all->empty()); ++i) {
    const std::vector<std::int64_t> texts = TRY(sorted_matches(connection, "bookmarks_search", words[i]));
    std::vector<std::int64_t> either;
    either.reserve(texts.size() + tagged[i].size());
    std::ranges::set_union(texts, tagged[i], std::back_inserter(either));
    if (all)
      keep_common(*all, either);
    else
      all = std::move(either);
  }
  return std::move(*all);
}

std::expected<std::optional<SearchMatch>, db::DbError> match_search(db::Connection& connection,
                                                                    const BookmarkQuery& query) {
  if (!query.search)
    return std::nullopt;
  if (TRY(search_cannot_match(connection, *query.search)))
    return SearchMatch{.set = db::IdSet(std::vector<std::int64_t>{}), .listed = true, .short_words = true};
  std::optional<std::vector<std::int64_t>> ids;
  bool short_words = false;
  if (const std::vector<std::string> words = search_match_words(*query.search); !words.empty())
    ids = TRY(long_word_ids(connection, words));
  // Either every short word is matched here, or all of them are left to the statement.
  std::optional<std::vector<std::int64_t>> short_ids;
  const std::vector<std::string> words = search_short_words(*query.search);
  for (const std::string_view word : words) {
    std::optional<std::vector<std::int64_t>> found = TRY(short_word_ids(connection, word));
    if (!found) {
      short_ids.reset();
      break;
    }
    if (short_ids) {
      keep_common(*short_ids, *found);
      db::keep_spare_ids(connection, std::move(*found));
    } else {
      short_ids = std::move(*found);
    }
  }
  if (short_ids) {
    if (ids) {
      keep_common(*ids, *short_ids);
      db::keep_spare_ids(connection, std::move(*short_ids));
    } else {
      ids = std::move(*short_ids);
    }
    short_words = true;
  }
  if (!ids)
    return std::nullopt;
  db::IdSet set(std::move(*ids));
  const bool listed = set.size() <= kListedMatches;
  return SearchMatch{.set = std::move(set), .listed = listed, .short_words = short_words};
}

// A library or trash search with nothing but matched words, matched in great number: its total
// comes from the matches and the trashed ids alone, a bit test per match, where counting in SQL
// would look up the row of every match (or walk the whole trash).
bool counts_from_trash(const BookmarkQuery& query, const SearchMatch& match) {
  return !match.listed && view_of(query) != BookmarkView::reading && !query.only_favorites && !query.only_inbox &&
         !query.read && !query.only_feed && !query.only_offline && !query.id && !query.collection_id && !query.domain &&
         !query.tag && (match.short_words || !search_has_short_words(*query.search));
}

// Kept on the connection between pages, so typing a search does not read the trash each time.
constexpr std::string_view kTrashedIds = "SELECT id FROM bookmarks WHERE deleted_at IS NOT NULL";

// This relies on the index holding exactly one row per bookmark, trashed ones included, which
// its triggers keep in the same transaction as the row.
std::expected<std::int64_t, db::DbError> count_from_trash(db::Connection& connection, const BookmarkQuery& query,
                                                          const SearchMatch& match) {
  const std::shared_ptr<const db::IdSet> trash = TRY(db::remembered_id_set(connection, kTrashedIds));
  const auto trashed = std::ranges::count_if(match.set.ids(), [&](std::int64_t id) { return trash->contains(id); });
  const auto matched = static_cast<std::int64_t>(match.set.size());
  return view_of(query) == BookmarkView::trash ? trashed : matched - trashed;
}

// The key functions must match the stored keys before a key sort can trust them.
std::expected<void, db::DbError> ready_sort_keys(db::Connection& connection, BookmarkSort sort) {
  if (!is_key_sort(sort) || sorting::read_sort_setting(connection, "sort_language"))
    return {};
  TRY(sorting::ensure_sort_keys(connection, "en"));
  return {};
}

struct Counts {
  std::int64_t total = 0;
  std::optional<std::vector<std::int64_t>> since;
};

// One count of the filtered view, optionally of its rows at or after a time of the sort column.
std::expected<std::int64_t, db::DbError> count_of(db::Connection& connection, const BookmarkFilter& filter,
                                                  const SearchMatch* match, const std::string* since) {
  std::string sql = "SELECT count(*) FROM bookmarks b" + filter.condition;
  std::vector<db::Value> values = filter.parameters;
  if (since != nullptr) {
    sql += fmt::format(" AND {} >= ?", filter.sort_column);
    values.push_back(db::Value{*since});
  }
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(bind_values(*statement, values, match != nullptr ? &match->set : nullptr, filter.id_set_parameter));
  if (!TRY(statement->step()))
    return std::unexpected(db::DbError::of(db::DbErrorKind::NoRows, std::string(db::kNoRowsMessage)));
  return TRY(statement->row().get<std::int64_t>(0));
}

// The whole library view, unfiltered: all rows less the trashed ones. SQLite counts a whole table
// by its smallest index's pages without visiting each entry, and the trash has an index of its
// own, where a count of the live rows would step through every one of them.
std::expected<std::int64_t, db::DbError> live_count(db::Connection& connection) {
  const std::int64_t all = TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks"));
  return all -
         TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL"));
}

// The value of the view's time column in a fetched row, as the statements compare it.
std::optional<std::string> view_time(BookmarkView view, const records::Bookmark& row) {
  switch (view) {
  case BookmarkView::trash:
    return row.deleted_at;
  case BookmarkView::reading:
    if (!row.reading_at)
      return std::nullopt;
    return row.read_at ? "0" + *row.read_at : "1" + *row.reading_at;
  case BookmarkView::library:
    break;
  }
  return row.created_at;
}

// What the first page's fetched rows (the page and the one row after it) already tell of the
// counts. They are the first rows of the view in its order: when they are all of them, every
// count is theirs; in a time order, a count whose bound the fetch has passed is theirs too, as
// every row beyond stands on the far side of the last one fetched.
struct FetchedRows {
  BookmarkView view;
  BookmarkSort sort;
  std::span<const records::Bookmark> rows;
  bool complete = false;

  // The number of matching rows at or after `since`, or nothing when it needs counting.
  std::optional<std::int64_t> since_count(const std::string& since, std::int64_t total) const {
    if (is_key_sort(sort))
      return std::nullopt;
    std::int64_t at_or_after = 0;
    for (const records::Bookmark& row : rows) {
      const std::optional<std::string> time = view_time(view, row);
      if (!time)
        return std::nullopt;
      at_or_after += *time >= since ? 1 : 0;
    }
    if (complete)
      return at_or_after;
    if (rows.empty())
      return std::nullopt;
    const std::optional<std::string> last = view_time(view, rows.back());
    // Newest first, the rows beyond are older than the last; oldest first, newer.
    if (sort == BookmarkSort::newest && *last < since)
      return at_or_after;
    if (sort == BookmarkSort::oldest && *last >= since)
      return total - (std::ssize(rows) - at_or_after);
    return std::nullopt;
  }
};

// The total and each `since` count of the first page. A `since` count that the fetched rows do
// not answer is a count of its own bounded by the time, which the view's order index answers by
// walking only the rows at or after it; summing a comparison in the total's statement would visit
// every row of the view.
std::expected<Counts, db::DbError> count_rows(db::Connection& connection, const BookmarkQuery& query,
                                              const BookmarkFilter& filter, const SearchMatch* match,
                                              const FetchedRows& fetched) {
  Counts counts;
  if (fetched.complete)
    counts.total = std::ssize(fetched.rows);
  else if (match != nullptr && counts_from_trash(query, *match))
    counts.total = TRY(count_from_trash(connection, query, *match));
  else if (filter.view_only && view_of(query) == BookmarkView::library)
    counts.total = TRY(live_count(connection));
  else
    counts.total = TRY(count_of(connection, filter, match, nullptr));
  if (query.since) {
    counts.since.emplace();
    for (const std::string& time : *query.since) {
      const std::optional<std::int64_t> known = fetched.since_count(time, counts.total);
      counts.since->push_back(known ? *known : TRY(count_of(connection, filter, match, &time)));
    }
  }
  return counts;
}

} // namespace

std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  const std::uint32_t size = limit.value_or(kDefaultPageSize);
  return size == 0 ? 1 : std::min(size, kMaxPageSize);
}

std::expected<records::Page, db::DbError> bookmark_page(db::Connection& connection, const BookmarkQuery& query) {
  const BookmarkSort sort = effective_sort(query);
  TRY(ready_sort_keys(connection, sort));
  std::optional<SearchMatch> match = TRY(match_search(connection, query));
  const SearchMatch* matched = match ? &*match : nullptr;
  const std::optional<MatchedIds> form = match ? std::optional(match->form()) : std::nullopt;
  BookmarkFilter filter = bookmark_filter_sql(query, form ? &*form : nullptr);
  if (query.after)
    append_key_condition(sort, *query.after, filter);
  const std::uint32_t size = page_size(query.limit);
  records::Page page;
  {
    const std::string sql = fmt::format("SELECT {} FROM bookmarks b{} ORDER BY {} LIMIT ?", db::kBookmarkColumns,
                                        filter.condition, order_text(sort, filter.sort_column));
    filter.parameters.push_back(db::Value{std::int64_t{size} + 1});
    db::CachedStatement statement = TRY(connection.prepare_cached(sql));
    TRY(bind_values(*statement, filter.parameters, matched ? &matched->set : nullptr, filter.id_set_parameter));
    // The page and the one row after it, at most.
    page.items = TRY(collect_bookmarks(*statement, std::size_t{size} + 1));
  }
  // The first page's counts go by its filter without the limit (a later page's also has the cursor).
  filter.parameters.pop_back();
  if (!query.after) {
    const FetchedRows fetched{
        .view = view_of(query), .sort = sort, .rows = page.items, .complete = page.items.size() <= size};
    Counts counts = TRY(count_rows(connection, query, filter, matched, fetched));
    page.total = counts.total;
    page.since_counts = std::move(counts.since);
  }
  page.next = page_next_cursor(page.items, size, query);
  TRY(tags_of_bookmarks(connection, page.items));
  if (match)
    db::keep_spare_ids(connection, match->set.release_ids());
  return page;
}

std::expected<std::vector<std::int64_t>, db::DbError> bookmark_page_ids(db::Connection& connection,
                                                                        const BookmarkQuery& query) {
  if (query.search && TRY(search_cannot_match(connection, *query.search)))
    return std::vector<std::int64_t>{};
  const BookmarkSort sort = effective_sort(query);
  TRY(ready_sort_keys(connection, sort));
  const BookmarkFilter filter = bookmark_filter_sql(query);
  const std::string sql =
      fmt::format("SELECT b.id FROM bookmarks b{} ORDER BY {}", filter.condition, order_text(sort, filter.sort_column));
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(bind_values(*statement, filter.parameters));
  std::vector<std::int64_t> ids;
  while (TRY(statement->step()))
    ids.push_back(TRY(statement->row().get<std::int64_t>(0)));
  return ids;
}

std::optional<records::PageCursor> page_next_cursor(std::vector<records::Bookmark>& rows, std::size_t limit,
                                                    const BookmarkQuery& query) {
  if (rows.size() <= limit)
    return std::nullopt;
  rows.resize(limit);
  if (rows.empty())
    return std::nullopt;
  return records::next_page_cursor(query, rows.back());
}

} // namespace tessalytack::library
