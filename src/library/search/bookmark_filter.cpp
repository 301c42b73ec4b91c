#include "library/search/bookmark_filter.hpp"

#include "values/id_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tessalytack::library {

namespace {

db::Value text_value(std::string_view text) { return db::Value{std::string(text)}; }
db::Value integer_value(std::int64_t value) { return db::Value{value}; }

struct SearchWord {
  std::string_view text;
  std::size_t characters = 0;
};

// The words of a search, split at Unicode white space; bytes that are not UTF-8 stay inside words.
std::vector<SearchWord> search_words(std::string_view search) {
  std::vector<SearchWord> words;
  SearchWord current;
  std::size_t start = 0;
  const auto length = static_cast<std::int32_t>(search.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t before = at;
    UChar32 c = 0;
    U8_NEXT(search.data(), at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (current.characters > 0)
        words.push_back({search.substr(start, static_cast<std::size_t>(before) - start), current.characters});
      current.characters = 0;
      start = static_cast<std::size_t>(at);
      continue;
    }
    ++current.characters;
  }
  if (current.characters > 0)
    words.push_back({search.substr(start), current.characters});
  return words;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// One FTS5 string: inside double quotes every character is literal, a doubled quote included,
// so no search text can reach the query syntax (NEAR, *, -, column filters).
std::string fts_string(std::string_view word) {
  std::string text(word);
  replace_all(text, "ё", "е");
  replace_all(text, "Ё", "Е");
  replace_all(text, "\"", "\"\"");
  return "\"" + text + "\"";
}

constexpr std::string_view kContainsColumns = "zq_contains(?, b.title, b.url, b.domain, b.description, b.notes)";
constexpr std::string_view kContainsTags = "SELECT bt.bookmark_id FROM bookmark_tags bt\n"
                                           "    JOIN tags t ON t.id = bt.tag_id WHERE zq_contains(?, t.name)";

void append_full_text(const std::string& match, const MatchedIds* matched, BookmarkFilter& filter) {
  if (matched == nullptr) {
    filter.condition += " AND b.id IN (SELECT rowid FROM bookmarks_search WHERE bookmarks_search MATCH ?)";
    filter.parameters.push_back(text_value(match));
  } else if (matched->listed) {
    filter.condition += " AND b.id IN (SELECT value FROM json_each(?))";
    filter.parameters.push_back(text_value(values::ids_to_json(matched->set->ids())));
  } else {
    filter.condition += " AND zq_in_id_set(?, b.id)";
    filter.parameters.push_back(db::Value{db::Null{}});
    filter.id_set_parameter = static_cast<int>(filter.parameters.size());
  }
}

void append_search(const records::BookmarkQuery& query, const MatchedIds* matched, BookmarkFilter& filter) {
  if (!query.search)
    return;
  const std::string match = search_match_text(*query.search);
  const bool short_words_matched = matched != nullptr && matched->short_words;
  if (!match.empty() || short_words_matched)
    append_full_text(match, matched, filter);
  if (short_words_matched)
    return;
  bool first_short = match.empty();
  for (const auto& word : search_words(*query.search)) {
    if (word.characters >= 3)
      continue;
    if (first_short) {
      filter.condition += " AND b.id IN (SELECT b.id FROM bookmarks b WHERE ";
      filter.condition += kContainsColumns;
      filter.condition += " UNION ";
      filter.condition += kContainsTags;
      filter.condition += ")";
      first_short = false;
    } else {
      filter.condition += " AND (";
      filter.condition += kContainsColumns;
      filter.condition += " OR b.id IN (";
      filter.condition += kContainsTags;
      filter.condition += "))";
    }
    filter.parameters.push_back(text_value(word.text));
    filter.parameters.push_back(text_value(word.text));
  }
}

} // namespace

BookmarkView view_of(const records::BookmarkQuery& query) {
  if (query.only_trash)
    return BookmarkView::trash;
  if (query.only_reading)
    return BookmarkView::reading;
  return BookmarkView::library;
}

std::string search_match_text(std::string_view search) {
  std::string match;
  for (const auto& word : search_words(search)) {
    if (word.characters < 3)
      continue;
    if (!match.empty())
      match += " AND ";
    match += fts_string(word.text);
  }
  return match;
}

std::vector<std::string_view> search_short_words(std::string_view search) {
  std::vector<std::string_view> words;
  for (const auto& word : search_words(search))
    if (word.characters < 3)
      words.push_back(word.text);
  return words;
}

bool search_has_short_words(std::string_view search) {
  return std::ranges::any_of(search_words(search), [](const SearchWord& word) { return word.characters < 3; });
}

BookmarkFilter bookmark_filter_sql(const records::BookmarkQuery& query, const MatchedIds* matched) {
  BookmarkFilter filter;
  switch (view_of(query)) {
  case BookmarkView::trash:
    filter.condition = " WHERE b.deleted_at IS NOT NULL";
    filter.sort_column = "b.deleted_at";
    break;
  case BookmarkView::reading:
    filter.condition = " WHERE b.deleted_at IS NULL AND b.reading_at IS NOT NULL";
    filter.sort_column = "CASE WHEN b.read_at IS NULL THEN '1' || b.reading_at ELSE '0' || b.read_at END";
    break;
  case BookmarkView::library:
    filter.condition = " WHERE b.deleted_at IS NULL";
    filter.sort_column = "b.created_at";
    break;
  }
  if (query.only_favorites)
    filter.condition += " AND b.is_favorite = 1";
  if (query.only_inbox)
    filter.condition += " AND b.triaged_at IS NULL";
  if (query.read)
    filter.condition += *query.read ? " AND b.read_at IS NOT NULL" : " AND b.read_at IS NULL";
  if (query.only_feed)
    filter.condition += " AND b.source = 'feed'";
  if (query.only_offline)
    filter.condition += " AND b.id IN (SELECT bookmark_id FROM offline_copies)";
  if (query.id) {
    filter.condition += " AND b.id = ?";
    filter.parameters.push_back(integer_value(*query.id));
  }
  if (query.collection_id) {
    filter.condition += query.only_collection
                            ? " AND b.collection_id = ?"
                            : " AND b.collection_id IN (WITH RECURSIVE subtree(id) AS (SELECT ?\n"
                              "                   UNION SELECT c.id FROM collections c JOIN subtree s ON "
                              "c.parent_id = s.id)\n"
                              "                   SELECT id FROM subtree)";
    filter.parameters.push_back(integer_value(*query.collection_id));
  }
  if (query.domain) {
    filter.condition += " AND b.domain = ?";
    filter.parameters.push_back(text_value(*query.domain));
  }
  if (query.tag) {
    filter.condition += " AND b.id IN (SELECT bt.bookmark_id FROM bookmark_tags bt\n"
                        "               WHERE bt.tag_id = (SELECT id FROM tags WHERE name = ?))";
    filter.parameters.push_back(text_value(*query.tag));
  }
  append_search(query, matched, filter);
  return filter;
}

} // namespace tessalytack::library
