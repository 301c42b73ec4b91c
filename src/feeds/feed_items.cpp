/*
 * Reads and updates the posts in the cache database: pages of the list, a single article, and the
 * read marks. query_feed_items builds its SQL from the filters that are set, adding conditions and
 * parameters in step, and returns a cursor that the next call passes back to continue. A search
 * first narrows the posts through the full-text index when it can, then matches each word against
 * the title and excerpt. bookmark_ids_by_uid alone works on the library database. Lists of ids or
 * uids travel as one JSON array, so their length does not change the statement.
 */
#include "feeds/feed_items.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/value.hpp"
#include "html/html_escape.hpp"
#include "values/fold.hpp"
#include "values/white_space.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace tessalytack::feeds {

namespace {

// Written exactly as the expression of the list indexes, so that the order is served by them.
constexpr std::string_view kSortTime = "COALESCE(published_at, fetched_at)";

// Above this many hits the index is given up for the search.
constexpr std::int64_t kMostSearchCandidates = 20'000;

// Accepts one optional sign and then digits only. "+7" and "-7" are numbers; "", "-" and "7a" are
// not.
std::optional<std::int64_t> signed_number(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  else if (digits.starts_with('-'))
    digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars understands a minus sign but not a plus, so only the plus is removed.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Digits that do not fit in 64 bits fail here.
  if (failed != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return number;
}

std::vector<std::string> words_of(std::string_view search) {
  std::vector<std::string> words;
  const std::string joined = values::join_words(search);
  for (std::size_t start = 0; start < joined.size();) {
    // The min turns "no further space" into the end of the text, so the last word needs no case of
    // its own.
    const std::size_t space = std::min(joined.find(' ', start), joined.size());
    if (space > start)
      words.push_back(joined.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

// The words that the search index can look up, as one query of the index: each folded word as a
// quoted string (so that no word is read as query syntax), all of them required. The index holds
// trigrams, so a word of fewer than three characters cannot be looked up there, and it reads no
// NUL; such words are left to the match alone.
std::string index_terms(const std::vector<std::string>& words) {
  std::string terms;
  for (const std::string& word : words) {
    const std::string folded = values::folded(word);
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" is one character
    // although it takes two bytes.
    const auto characters =
        std::ranges::count_if(folded, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    if (characters < 3 || folded.find('\0') != std::string::npos)
      continue;
    if (!terms.empty())
      terms += " AND ";
    terms += '"';
    for (const char c : folded) {
      // A quote inside a quoted string is written twice: a"bc becomes "a""bc".
      if (c == '"')
        terms += '"';
      terms += c;
    }
    terms += '"';
  }
  // The words "rust" and "async" give "rust" AND "async". The result is empty when every word was
  // skipped, and the caller then must not query the index.
  return terms;
}

// The ids of the posts that hold every term, as one JSON array; none when there are more than
// kMostSearchCandidates. Words that many posts hold are found sooner by matching the posts in list
// order, which stops at the end of the page, than by reading and sorting every candidate.
std::expected<std::optional<std::string>, db::DbError> search_candidates(db::Connection& cache,
                                                                         const std::string& terms) {
  auto statement =
      TRY(cache.prepare_cached("SELECT rowid FROM feed_items_search WHERE feed_items_search MATCH ?1 LIMIT ?2"));
  // Asks for one row over the limit, which tells exactly 20,000 hits from more.
  TRY(statement->bind_all(terms, kMostSearchCandidates + 1));
  std::string ids = "[";
  std::int64_t count = 0;
  while (TRY(statement->step())) {
    // This is a success without a value, not an error: the caller leaves out the index condition.
    // No hits at all is different and gives "[]", which makes the page empty.
    if (++count > kMostSearchCandidates)
      return std::nullopt;
    if (count > 1)
      ids += ',';
    ids += std::to_string(TRY(statement->row().get<std::int64_t>(0)));
  }
  ids += ']';
  return ids;
}

// Reads by position, so the numbers must follow the column order of the SELECT in
// query_feed_items. Missing titles and excerpts become empty text, while the other optional
// columns stay absent.
std::expected<ListedPost, db::DbError> listed_post(const db::Row& row) {
  ListedPost post;
  post.item.id = TRY(row.get<std::int64_t>(0));
  post.item.feed_uid = TRY(row.get<std::string>(1));
  post.item.url = TRY(row.get<std::optional<std::string>>(2));
  post.item.title = TRY(row.get<std::optional<std::string>>(3)).value_or("");
  post.item.author = TRY(row.get<std::optional<std::string>>(4));
  post.item.excerpt = TRY(row.get<std::optional<std::string>>(5)).value_or("");
  post.item.thumbnail_url = TRY(row.get<std::optional<std::string>>(6));
  post.item.published_at = TRY(row.get<std::optional<std::string>>(7));
  post.item.fetched_at = TRY(row.get<std::string>(8));
  post.item.read = TRY(row.get<std::int64_t>(9)) != 0;
  post.item.full = TRY(row.get<std::int64_t>(10)) != 0;
  post.bookmark_uid = TRY(row.get<std::optional<std::string>>(11));
  return post;
}

} // namespace

// Lists posts newest first. A limit of 0 means the default page size, and larger limits are cut to
// the largest one. Each "?" takes the next parameter in order, so a condition must be added
// together with its parameters and in the same sequence.
std::expected<PostPage, db::DbError> query_feed_items(db::Connection& cache, const FeedItemQuery& query) {
  const std::uint32_t size = query.limit == 0 ? kDefaultPageSize : std::min(query.limit, kLargestPageSize);
  std::vector<std::string> conditions;
  std::vector<db::Value> parameters;
  if (query.feed_uid) {
    conditions.emplace_back("feed_uid = ?");
    parameters.push_back(db::Value{*query.feed_uid});
  }
  if (query.unread_only) {
    // Kept posts stay in an unread list even after they were read. An empty keep list takes the
    // plain condition instead.
    if (query.keep && !query.keep->empty()) {
      // One JSON array, so that any number of kept posts is one parameter.
      conditions.emplace_back("(read_at IS NULL OR id IN (SELECT value FROM json_each(?)))");
      parameters.push_back(db::Value{nlohmann::json(*query.keep).dump()});
    } else {
      conditions.emplace_back("read_at IS NULL");
    }
  }
  if (query.since) {
    conditions.push_back(std::string(kSortTime) + " >= ?");
    parameters.push_back(db::Value{*query.since});
  }
  if (query.search) {
    const std::vector<std::string> words = words_of(*query.search);
    // The index picks the candidates; the match decides, so the answer is the match's alone.
    if (const std::string terms = index_terms(words); !terms.empty())
      if (auto candidates = TRY(search_candidates(cache, terms))) {
        conditions.emplace_back("id IN (SELECT value FROM json_each(?))");
        parameters.push_back(db::Value{std::move(*candidates)});
      }
    // Every word must match, including those too short for the index, which are checked only here.
    // zq_feed_match is not built into SQLite, so the connection must have it registered.
    for (const std::string& word : words) {
      conditions.emplace_back("zq_feed_match(?, title, excerpt)");
      parameters.push_back(db::Value{word});
    }
  }
  if (query.after) {
    // The cursor is the sort time, a bar and the id; "2024-05-01T10:00:00Z|42" continues after
    // post 42 of that time. It is split at the last bar because the id cannot contain one. A
    // cursor without a bar is ignored and gives the first page.
    if (const std::size_t bar = query.after->rfind('|'); bar != std::string::npos) {
      const std::string word = query.after->substr(bar + 1);
      const auto id = signed_number(word);
      if (!id)
        return std::unexpected(db::DbError::of(db::DbErrorKind::BadIndex, "Invalid parameter name: " + word));
      const std::string time = query.after->substr(0, bar);
      // Continues strictly after the cursor's row in the list order. The id decides between posts
      // of the same time; comparing times alone would drop the rest of a group that a page end had
      // split. The time appears twice, so it is bound twice.
      conditions.push_back("(" + std::string(kSortTime) + " < ? OR (" + std::string(kSortTime) + " = ? AND id < ?))");
      parameters.push_back(db::Value{time});
      parameters.push_back(db::Value{time});
      parameters.push_back(db::Value{*id});
    }
  }
  // The first twelve columns are read by listed_post; the thirteenth, the sort time, is kept for
  // the cursor.
  std::string sql = "SELECT id, feed_uid, url, title, author, excerpt, thumbnail_url, published_at, fetched_at,\n"
                    "    read_at IS NOT NULL, full, bookmark_uid, " +
                    std::string(kSortTime) + " FROM feed_items";
  for (std::size_t i = 0; i < conditions.size(); ++i)
    sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  // The id makes the order complete, which the cursor depends on.
  sql += " ORDER BY " + std::string(kSortTime) + " DESC, id DESC LIMIT ?";
  // Added last, since the LIMIT mark comes after all conditions. The extra row shows whether
  // another page follows without a count.
  parameters.push_back(db::Value{std::int64_t{size} + 1});

  auto statement = TRY(cache.prepare_cached(sql));
  // Vector indexes start at 0, SQL parameters at 1.
  for (std::size_t i = 0; i < parameters.size(); ++i)
    TRY(statement->bind(static_cast<int>(i) + 1, parameters[i]));
  PostPage page;
  std::vector<std::string> sort_times;
  while (TRY(statement->step())) {
    const db::Row row = statement->row();
    page.rows.push_back(TRY(listed_post(row)));
    sort_times.push_back(TRY(row.get<std::string>(12)));
  }
  // With a size of 50, a 51st row is dropped and the cursor names the 50th. Exactly 50 rows leave
  // next unset, so the list ends there.
  if (page.rows.size() > size) {
    page.rows.resize(size);
    page.next = sort_times[size - 1] + "|" + std::to_string(page.rows.back().item.id);
  }
  return page;
}

// Uids without a bookmark, or whose bookmark is deleted, are simply missing from the map.
std::expected<std::map<std::string, std::int64_t>, db::DbError>
bookmark_ids_by_uid(db::Connection& library, const std::vector<std::string>& uids) {
  std::map<std::string, std::int64_t> ids;
  if (uids.empty())
    return ids;
  const auto rows = TRY(db::query_rows(
      library, "SELECT uid, id FROM bookmarks WHERE uid IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL",
      [](const db::Row& row) -> std::expected<std::pair<std::string, std::int64_t>, db::DbError> {
        return std::pair{TRY(row.get<std::string>(0)), TRY(row.get<std::int64_t>(1))};
      },
      nlohmann::json(uids).dump()));
  for (const auto& [uid, id] : rows)
    ids.emplace(uid, id);
  return ids;
}

// The left join keeps an article whose feed has no feed_state row; only its language is then
// absent.
std::expected<FeedArticle, db::DbError> feed_article(db::Connection& cache, std::int64_t id) {
  return db::query_row(
      cache,
      "SELECT i.id, i.url, i.title, i.author, i.published_at, i.content_html, i.excerpt, i.full, s.language\n"
      "         FROM feed_items i LEFT JOIN feed_state s ON s.feed_uid = i.feed_uid WHERE i.id = ?1",
      [](const db::Row& row) -> std::expected<FeedArticle, db::DbError> {
        FeedArticle article{.id = TRY(row.get<std::int64_t>(0)),
                            .url = TRY(row.get<std::optional<std::string>>(1)),
                            .title = TRY(row.get<std::optional<std::string>>(2)).value_or(""),
                            .author = TRY(row.get<std::optional<std::string>>(3)),
                            .published_at = TRY(row.get<std::optional<std::string>>(4)),
                            .full = TRY(row.get<std::int64_t>(7)) != 0,
                            .language = TRY(row.get<std::optional<std::string>>(8))};
        const auto html = TRY(row.get<std::optional<std::string>>(5));
        // Content that is missing or only white space is replaced by the excerpt. The excerpt is
        // plain text, so it is escaped before it goes into the paragraph: "a < b" becomes "a &lt;
        // b". With no excerpt either, the paragraph is empty.
        if (html && !values::trim_white_space(*html).empty())
          article.html = *html;
        else
          article.html = "<p>" + html::html_escaped(TRY(row.get<std::optional<std::string>>(6)).value_or("")) + "</p>";
        return article;
      },
      id);
}

// An absent feed_uid or up_to is bound as NULL and switches its condition off, so with neither
// given every unread post is marked. up_to is compared with the fetch time, not the publication
// time, so an old post that arrived after that moment stays unread.
std::expected<std::int64_t, db::DbError> mark_feed_read_rows(db::Connection& cache,
                                                             const std::optional<std::string>& feed_uid,
                                                             const std::optional<std::string>& up_to,
                                                             const std::string& now) {
  return db::execute(cache,
                     "UPDATE feed_items SET read_at = ?3 WHERE read_at IS NULL\n"
                     "            AND (?1 IS NULL OR feed_uid = ?1) AND (?2 IS NULL OR fetched_at <= ?2)",
                     feed_uid, up_to, now);
}

// Both directions touch only posts whose state really changes, so marking a read post again keeps
// its first read time. An empty id list becomes "[]" and changes nothing.
std::expected<std::int64_t, db::DbError> set_feed_items_read_rows(db::Connection& cache,
                                                                  const std::vector<std::int64_t>& ids, bool read,
                                                                  const std::string& now) {
  const std::string list = nlohmann::json(ids).dump();
  if (read)
    return db::execute(
        cache, "UPDATE feed_items SET read_at = ?2 WHERE read_at IS NULL AND id IN (SELECT value FROM json_each(?1))",
        list, now);
  return db::execute(
      cache,
      "UPDATE feed_items SET read_at = NULL WHERE read_at IS NOT NULL AND id IN (SELECT value FROM json_each(?1))",
      list);
}

} // namespace tessalytack::feeds
