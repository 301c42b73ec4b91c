#include "library/search/bookmark_filter.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "values/id_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <utility>

namespace tessalytack::library {

namespace {

db::Value text_value(std::string_view text) { return db::Value{std::string(text)}; }
db::Value integer_value(std::int64_t value) { return db::Value{value}; }

struct SearchWord {
  std::string text;
  std::size_t characters = 0;
};

// Control characters are no part of any text a search can find, and a NUL ends an FTS5 string
// early ("unterminated string"): they are dropped from the words.
bool is_control(UChar32 c) { return (c >= 0 && c < 0x20) || (c >= 0x7f && c <= 0x9f); }

// The words of a search, split at Unicode white space; bytes that are not UTF-8 stay inside words.
std::vector<SearchWord> search_words(std::string_view search) {
  std::vector<SearchWord> words;
  SearchWord current;
  const auto length = static_cast<std::int32_t>(search.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t before = at;
    UChar32 c = 0;
    U8_NEXT(search.data(), at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (current.characters > 0)
        words.push_back(std::move(current));
      current = {};
      continue;
    }
    if (is_control(c))
      continue;
    current.text.append(search.substr(static_cast<std::size_t>(before), static_cast<std::size_t>(at - before)));
    ++current.characters;
  }
  if (current.characters > 0)
    words.push_back(std::move(current));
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

// A long word is found in a bookmark's texts or in its tag names, which are indexed apart; every
// word must be found. Each distinct word pairs with the bookmarks it matches in either index, and
// a bookmark that every word paired with matches the search. One parameter holds all the words,
// so any number of them makes one statement of the same shape.
constexpr std::string_view kLongWordsMatch =
    " AND b.id IN (SELECT id FROM (\n"
    "    SELECT w.key AS word, s.rowid AS id FROM json_each(?) w, bookmarks_search s WHERE bookmarks_search MATCH "
    "w.value\n"
    "    UNION SELECT w.key, bt.bookmark_id FROM json_each(?) w, tags_search g, bookmark_tags bt\n"
    "      WHERE tags_search MATCH w.value AND bt.tag_id = g.rowid)\n"
    "  GROUP BY id HAVING count(*) = ?)";

std::string json_strings(std::span<const std::string> texts) {
  std::string json = "[";
  for (const std::string& text : texts) {
    if (json.size() > 1)
      json += ',';
    json += '"';
    for (const char c : text) {
      if (c == '"' || c == '\\')
        json += '\\';
      json += c;
    }
    json += '"';
  }
  return json + "]";
}

void append_full_text(const std::string& search, const MatchedIds* matched, BookmarkFilter& filter) {
  if (matched == nullptr) {
    const std::vector<std::string> words = search_match_words(search);
    const std::string list = json_strings(words);
    filter.condition += kLongWordsMatch;
    filter.parameters.push_back(text_value(list));
    filter.parameters.push_back(text_value(list));
    filter.parameters.push_back(integer_value(std::ssize(words)));
  } else if (matched->listed) {
    filter.condition += " AND b.id IN (SELECT value FROM json_each(?))";
    filter.parameters.push_back(text_value(values::ids_to_json(matched->set->ids())));
  } else {
    filter.condition += " AND zq_in_id_set(?, b.id)";
    filter.parameters.push_back(db::Value{db::Null{}});
    filter.id_set_parameter = static_cast<int>(filter.parameters.size());
  }
}

// Each distinct short word is one clause with two parameters; a repeated word adds nothing.
// SQLite caps the parameters of a statement, so a search of more distinct short words than this
// matches the first ones only.
constexpr std::size_t kMostShortWords = 4096;

std::vector<std::string> distinct_short_words(std::string_view search) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (auto& word : search_words(search))
    if (word.characters < 3 && words.size() < kMostShortWords && seen.insert(word.text).second)
      words.push_back(std::move(word.text));
  return words;
}

void append_short_word(std::string& condition) {
  condition += "(";
  condition += kContainsColumns;
  condition += " OR b.id IN (";
  condition += kContainsTags;
  condition += "))";
}

// Every word must match. A run of "AND" nests one level per word in SQLite's expression tree,
// which allows 1000 levels, so long runs are grouped in halves: log2(n) levels for n words.
void append_all_short_words(std::span<const std::string> words, std::string& condition) {
  if (words.size() == 1)
    return append_short_word(condition);
  const std::size_t half = words.size() / 2;
  condition += "(";
  append_all_short_words(words.first(half), condition);
  condition += " AND ";
  append_all_short_words(words.subspan(half), condition);
  condition += ")";
}

// Up to this many further words are appended one by one; more are grouped.
constexpr std::size_t kAppendedShortWords = 32;

void append_search(const records::BookmarkQuery& query, const MatchedIds* matched, BookmarkFilter& filter) {
  if (!query.search)
    return;
  const bool long_words = !search_match_words(*query.search).empty();
  const bool short_words_matched = matched != nullptr && matched->short_words;
  if (long_words || short_words_matched)
    append_full_text(*query.search, matched, filter);
  if (short_words_matched)
    return;
  const std::vector<std::string> words = distinct_short_words(*query.search);
  std::span<const std::string> rest(words);
  if (!long_words && !rest.empty()) {
    filter.condition += " AND b.id IN (SELECT b.id FROM bookmarks b WHERE ";
    filter.condition += kContainsColumns;
    filter.condition += " UNION ";
    filter.condition += kContainsTags;
    filter.condition += ")";
    rest = rest.subspan(1);
  }
  if (rest.size() <= kAppendedShortWords) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      filter.condition += " AND ";
      append_short_word(filter.condition);
    }
  } else {
    filter.condition += " AND ";
    append_all_short_words(rest, filter.condition);
  }
  for (const std::string& word : words) {
    filter.parameters.push_back(text_value(word));
    filter.parameters.push_back(text_value(word));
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

std::vector<std::string> search_match_words(std::string_view search) {
  std::vector<std::string> strings;
  std::set<std::string> seen;
  for (const auto& word : search_words(search)) {
    if (word.characters < 3)
      continue;
    std::string string = fts_string(word.text);
    if (seen.insert(string).second)
      strings.push_back(std::move(string));
  }
  return strings;
}

std::expected<bool, db::DbError> search_cannot_match(db::Connection& connection, std::string_view search) {
  // Words up to this length are left to the match: checking the lengths reads every text.
  constexpr std::size_t kCheckedFrom = 256;
  std::size_t longest = 0;
  for (const SearchWord& word : search_words(search))
    longest = std::max(longest, word.characters);
  if (longest <= kCheckedFrom)
    return false;
  // Lengths in characters: the index's folding maps one character to one, as does ё to е.
  const auto indexed = TRY(db::query_value<std::int64_t>(
      connection, "SELECT max((SELECT COALESCE(max(max(length(title), length(url), length(domain), "
                  "COALESCE(length(description), 0), COALESCE(length(notes), 0))), 0) FROM bookmarks), "
                  "(SELECT COALESCE(max(length(name)), 0) FROM tags))"));
  return std::cmp_greater(longest, indexed);
}

std::string search_match_text(std::span<const std::string> strings) {
  std::string match;
  for (const std::string& string : strings) {
    if (!match.empty())
      match += " AND ";
    match += string;
  }
  return match;
}

std::vector<std::string> search_short_words(std::string_view search) { return distinct_short_words(search); }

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
  const std::size_t view_length = filter.condition.size();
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
  filter.view_only = filter.condition.size() == view_length;
  return filter;
}

} // namespace tessalytack::library
