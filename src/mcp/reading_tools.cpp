/*
 * Answers the tools that only read the library: the search, a single bookmark, and the lists of
 * tags and collections. The function is picked by the type of the parsed arguments first, and by
 * the tool's name only for the two lists, which share an empty argument record. Each function
 * queries through the context's connection, turns a database error into a ToolError and shapes its
 * rows with the shared item builders. Lists and search pages are then cut to what fits one answer,
 * and a flag says whether something was left out.
 */
#include "mcp/tools.hpp"

#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/counts.hpp"
#include "library/collections/collections.hpp"
#include "library/search/bookmark_page.hpp"
#include "mcp/library_failure.hpp"
#include "mcp_tools/answer_text.hpp"
#include "records/json_document.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessalytack::mcp {
namespace {

ToolOutcome failed(const db::DbError& error) { return ToolError{library_failure_text(error)}; }

// The first kMaxListedRows items, cut to what fits one answer, under `key`.
template <class Row, class Item> ToolOutcome listed(std::string_view key, const std::vector<Row>& rows, Item item) {
  std::vector<ToolJson> items;
  items.reserve(std::min(rows.size(), kMaxListedRows));
  for (std::size_t i = 0; i < rows.size() && i < kMaxListedRows; ++i)
    items.push_back(item(rows[i]));
  const std::size_t fit = mcp_tools::fit_answer_budget(std::span<const ToolJson>(items));
  items.resize(fit);
  // Compared with `rows`, not `items`, so both cuts count: rows beyond kMaxListedRows and items
  // over the answer budget each set the flag. With 10 rows of which 7 fit, `truncated` is true.
  return ToolValue{ToolJson{{std::string(key), std::move(items)}, {"truncated", fit < rows.size()}}};
}

ToolOutcome list_tags(ToolContext& context) {
  const auto rows = library::tags_with_counts(context.connection);
  if (!rows)
    return failed(rows.error());
  return listed("tags", *rows, tag_item);
}

ToolOutcome list_collections(ToolContext& context) {
  const auto rows = library::list_collections(context.connection);
  if (!rows)
    return failed(rows.error());
  return listed("collections", *rows, collection_item);
}

ToolOutcome get_bookmark(ToolContext& context, const records::IdArgs& args) {
  const auto bookmark = library::bookmark_by_id(context.connection, args.id);
  if (!bookmark)
    return failed(bookmark.error());
  // A bookmark in the trash gets the same sentence as a lookup that found no row, so the two cases
  // look alike to the assistant.
  if (bookmark->deleted_at)
    return ToolError{std::string(kNoSuchBookmark)};
  // The name lookup takes a span, so the one bookmark is passed as a span of length one without a
  // copy.
  const auto names = names_of_collections(context.connection, std::span(&*bookmark, 1));
  if (!names)
    return failed(names.error());
  return ToolValue{ToolJson{{"bookmark", bookmark_detail(*bookmark, *names)}}};
}

// A limit out of range is clamped, not refused: 0 becomes 1, and anything above kMaxSearchSize
// becomes kMaxSearchSize.
std::uint32_t search_size(std::optional<std::uint32_t> limit) {
  if (!limit)
    return kDefaultSearchSize;
  return std::clamp(*limit, std::uint32_t{1}, kMaxSearchSize);
}

ToolOutcome search_bookmarks(ToolContext& context, const records::SearchArgs& args) {
  // Holds no id when neither name nor id was given, which leaves the search unfiltered. A
  // collection that was asked for but not found ends the call, rather than widening the search to
  // the whole library.
  auto collection = find_collection(context.connection, args.collection, args.collection_id);
  if (!collection)
    return ToolError{std::move(collection.error())};
  records::BookmarkQuery query;
  // An empty cursor counts as none and starts at the first page; one that does not parse is an
  // error.
  if (args.cursor && !args.cursor->empty()) {
    auto cursor = records::read_json_text<records::PageCursor>(*args.cursor, records::RepeatedKeys::refused);
    if (!cursor)
      return ToolError{"cursor: not a next_cursor of Tessaly Tack"};
    query.after = std::move(*cursor);
  }
  if (args.query) {
    // Trimmed before it is cut, so leading blanks do not use up the character limit. A query of
    // blanks alone leaves `search` unset.
    std::string words = first_characters(values::trim_white_space(*args.query), kMaxSearchCharacters);
    if (!words.empty())
      query.search = std::move(words);
  }
  if (args.tag) {
    // The same trimming and lower-casing as tag_bookmark's tags get, so "Recipes" looks for
    // "recipes".
    std::string tag = lower_case(values::trim_white_space(*args.tag));
    if (!tag.empty())
      query.tag = std::move(tag);
  }
  // The collections inside the chosen one are searched too.
  query.collection_id = *collection;
  // At most one of the three flags is set; any other filter leaves them all false.
  query.only_favorites = args.filter == records::SearchFilter::favorites;
  query.only_inbox = args.filter == records::SearchFilter::inbox;
  query.only_reading = args.filter == records::SearchFilter::reading;
  query.limit = search_size(args.limit);

  const auto page = library::bookmark_page(context.connection, query);
  if (!page)
    return failed(page.error());
  // One lookup covers the whole page, so the loop below runs no query per bookmark.
  const auto names = names_of_collections(context.connection, page->items);
  if (!names)
    return failed(names.error());
  std::vector<ToolJson> summaries;
  summaries.reserve(page->items.size());
  for (const records::Bookmark& bookmark : page->items)
    summaries.push_back(bookmark_summary(bookmark, *names));

  const std::size_t fit = mcp_tools::fit_answer_budget(std::span<const ToolJson>(summaries));
  const bool truncated = fit < summaries.size();
  ToolJson next_cursor = nullptr;
  if (truncated) {
    // The next page starts right after the last bookmark sent, so nothing is skipped.
    summaries.resize(fit);
    // `page->items` still holds the full page, so its entry at fit - 1 is the last summary kept.
    // With 20 found and 12 fitting, the cursor is made from items[11] and the next page starts at
    // the 13th. The check keeps a fit of 0 from indexing before the start.
    if (fit > 0)
      next_cursor = records::to_json_text(records::next_page_cursor(query, page->items[fit - 1]));
  } else if (page->next) {
    // Everything fitted, so the page's own cursor serves; without one, `next_cursor` stays null.
    next_cursor = records::to_json_text(*page->next);
  }
  return ToolValue{ToolJson{{"bookmarks", std::move(summaries)},
                            {"next_cursor", std::move(next_cursor)},
                            {"total", page->total ? ToolJson(*page->total) : ToolJson(nullptr)},
                            {"truncated", truncated}}};
}

} // namespace

ToolOutcome run_reading_tool(ToolContext& context, std::string_view tool, const ToolArguments& arguments) {
  if (const auto* search = std::get_if<records::SearchArgs>(&arguments))
    return search_bookmarks(context, *search);
  if (const auto* id = std::get_if<records::IdArgs>(&arguments))
    return get_bookmark(context, *id);
  if (tool == "list_tags")
    return list_tags(context);
  if (tool == "list_collections")
    return list_collections(context);
  // Argument records of the writing tools end here as well, since none of the branches above takes
  // them.
  return ToolRefusal{fmt::format("unknown tool {}", tool)};
}

} // namespace tessalytack::mcp
