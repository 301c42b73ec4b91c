/*
 * Builds the JSON answers for a quick search and for a lookup of one saved address. A search trims
 * and cuts the text once and hands the same result to the page query and to the counts, while the
 * filter narrows only the page. The collection list is then joined with the counts by id. A
 * database error at any step ends the call without a partial answer.
 */
#include "library/search/quick_search.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/take_chars.hpp"
#include "library/collections/collections.hpp"
#include "library/search/bookmark_page.hpp"
#include "library/search/search_counts.hpp"
#include "values/white_space.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace tessalytack::library {
namespace {

using nlohmann::json;

// Carries the filter over as at most one restriction on the query; a filter of any other kind sets
// none and leaves the search alone to narrow the page.
records::BookmarkQuery filter_query(const records::Filter& filter, const std::optional<std::string>& search) {
  records::BookmarkQuery query;
  query.search = search;
  query.limit = kQuickSearchPage;
  std::visit(
      [&query]<class F>(const F& chosen) {
        if constexpr (std::is_same_v<F, records::FilterCollection>)
          query.collection_id = chosen.id; // with the collections inside it
        else if constexpr (std::is_same_v<F, records::FilterFavorites>)
          query.only_favorites = true;
        else if constexpr (std::is_same_v<F, records::FilterInbox>)
          query.only_inbox = true;
      },
      static_cast<const records::Filter::variant&>(filter));
  return query;
}

json item_json(const records::Bookmark& bookmark) {
  json item = json::object();
  item["collection_id"] = bookmark.collection_id ? json(*bookmark.collection_id) : json(nullptr);
  item["created_at"] = bookmark.created_at;
  item["domain"] = bookmark.domain;
  item["favorite"] = bookmark.is_favorite;
  item["id"] = bookmark.id;
  // A bookmark counts as in the inbox for as long as it has no triaged_at.
  item["inbox"] = !bookmark.triaged_at.has_value();
  item["title"] = bookmark.title;
  item["url"] = bookmark.url;
  return item;
}

} // namespace

std::expected<json, db::DbError> quick_search(db::Connection& connection, std::string_view text,
                                              const records::Filter& filter) {
  std::optional<std::string> search;
  // Trimming comes before the cut, so leading spaces use up none of the 500 characters. Text that
  // ends up empty leaves `search` unset, which means no search at all, not a search for an empty
  // string.
  if (std::string cut = db::take_chars(values::trim_white_space(text), kQuickSearchChars); !cut.empty())
    search = std::move(cut);

  const records::Page page = TRY(bookmark_page(connection, filter_query(filter, search)));
  const SearchCounts counts = TRY(search_counts(connection, search));
  const std::vector<records::Collection> collections = TRY(list_collections(connection));

  const std::unordered_map<std::int64_t, std::int64_t> per_collection(counts.collections.begin(),
                                                                      counts.collections.end());
  json listed = json::array();
  for (const records::Collection& collection : collections) {
    // The counts leave out collections without a direct match, so one missing there is listed with
    // 0 instead of being dropped.
    const auto found = per_collection.find(collection.id);
    listed.push_back(json{{"id", collection.id},
                          {"name", collection.name},
                          {"count", found == per_collection.end() ? 0 : found->second}});
  }
  json items = json::array();
  for (const records::Bookmark& bookmark : page.items)
    items.push_back(item_json(bookmark));

  json answer = json::object();
  answer["counts"] = json{{"all", counts.total},
                          {"collections", std::move(listed)},
                          {"favorites", counts.favorites},
                          {"inbox", counts.inbox}};
  answer["items"] = std::move(items);
  // The cursor is there only when rows were cut: 50 matches give false, 51 give true.
  answer["more"] = page.next.has_value();
  answer["ok"] = true;
  return answer;
}

std::expected<bool, db::DbError> quick_search_saved(db::Statement& statement, std::string_view address) {
  TRY(statement.bind(1, address));
  // SELECT EXISTS yields a row whether or not the address is found, so no row at all is an error,
  // not a false.
  if (!TRY(statement.step()))
    return std::unexpected(db::DbError::of(db::DbErrorKind::NoRows, std::string(db::kNoRowsMessage)));
  return statement.row().get<bool>(0);
}

std::expected<json, db::DbError> url_exists_live(db::Connection& connection, std::string_view address) {
  db::CachedStatement statement =
      TRY(connection.prepare_cached("SELECT EXISTS (SELECT 1 FROM bookmarks WHERE url = ?1 AND deleted_at IS NULL)"));
  const bool saved = TRY(quick_search_saved(*statement, values::trim_white_space(address)));
  return json{{"ok", true}, {"saved", saved}};
}

} // namespace tessalytack::library
