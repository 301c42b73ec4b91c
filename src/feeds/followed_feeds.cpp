/*
 * Turns addresses and titles a person gives into rows of the feeds table, and reads, changes and
 * deletes those rows by uid. An address passes check_feed_url before change_feed_url stores it,
 * while insert_feed stores the text it receives, so its callers do the checking first. Reads of
 * whole feeds share one column list and one row reader, and writes that return a feed read it back
 * afterwards, so the caller sees what the table holds. The two moved_to functions work on the
 * cache connection instead, where feed_state is keyed by the feed's uid.
 */
#include "feeds/followed_feeds.hpp"

#include "base/try.hpp"
#include "db/transaction.hpp"
#include "net/network_guard.hpp"
#include "values/timestamp.hpp"
#include "values/uid.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

namespace tessalytack::feeds {

namespace {

// feed_from_row reads these columns by position, 0 to 3, so a change of order or a new column here
// has to be matched there.
constexpr std::string_view kFeedColumns = "uid, url, title, destination";

} // namespace

std::string_view feed_url_refusal_message(FeedUrlRefusal refusal) {
  switch (refusal) {
  case FeedUrlRefusal::invalid:
    return "Not a valid link";
  case FeedUrlRefusal::not_web:
    return "Only HTTP and HTTPS feeds are followed";
  case FeedUrlRefusal::local:
    return "Feeds on this computer or the local network are not followed";
  }
  return "Not a valid link";
}

std::expected<url::Url, FeedUrlRefusal> check_feed_url(std::string_view text, net::AddressFilter filter) {
  // The order of the tests decides the refusal: text that doesn't parse is invalid, a parsed
  // address with another scheme is not_web, and only http and https addresses reach the network
  // test.
  auto parsed = url::Url::parse(values::trim_white_space(text));
  if (!parsed)
    return std::unexpected(FeedUrlRefusal::invalid);
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return std::unexpected(FeedUrlRefusal::not_web);
  if (!net::is_public_url(*parsed, filter))
    return std::unexpected(FeedUrlRefusal::local);
  return parsed->without_credentials();
}

std::optional<std::string> clean_feed_title(const std::optional<std::string>& title) {
  if (!title)
    return std::nullopt;
  const std::string_view trimmed = values::trim_white_space(*title);
  if (trimmed.empty())
    return std::nullopt;
  return std::string(trimmed);
}

std::expected<FeedSummary, db::DbError> feed_from_row(const db::Row& row) {
  FeedSummary feed;
  feed.uid = TRY(row.get<std::string>(0));
  feed.url = TRY(row.get<std::string>(1));
  feed.title = TRY(row.get<std::optional<std::string>>(2));
  feed.destination = feed_destination_from_text(TRY(row.get<std::string>(3)));
  return feed;
}

std::expected<FeedSummary, db::DbError> insert_feed(db::Connection& library, std::string_view address,
                                                    const std::optional<std::string>& title,
                                                    FeedDestination destination) {
  // One reading of the clock fills both created_at and updated_at, since ?5 is bound to both, so a
  // new row starts with the two equal.
  const std::string now = values::now_timestamp();
  // A followed address keeps its row: two inserts of one address, even at once, end with one.
  TRY(db::execute(library,
                  "INSERT INTO feeds (uid, url, title, destination, created_at, updated_at)\n"
                  "         VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT (url) DO NOTHING",
                  values::new_uid(), address, clean_feed_title(title), feed_destination_text(destination), now));
  // Reading back by address rather than by the new uid is what makes the conflict case work: when
  // the row already existed, the uid made above was never stored and a lookup by it would find
  // nothing.
  static const std::string by_url = fmt::format("SELECT {} FROM feeds WHERE url = ?1", kFeedColumns);
  return db::query_row(library, by_url, feed_from_row, address);
}

std::expected<std::vector<FeedSummary>, db::DbError> load_feeds(db::Connection& library) {
  static const std::string all = fmt::format("SELECT {} FROM feeds ORDER BY COALESCE(title, url), id", kFeedColumns);
  return db::query_rows(library, all, feed_from_row);
}

std::expected<FeedSummary, db::DbError> load_feed_by_uid(db::Connection& library, std::string_view uid) {
  static const std::string by_uid = fmt::format("SELECT {} FROM feeds WHERE uid = ?1", kFeedColumns);
  return db::query_row(library, by_uid, feed_from_row, uid);
}

std::expected<FeedSummary, db::DbError> update_feed_row(db::Connection& library, std::string_view uid,
                                                        const std::optional<std::string>& title,
                                                        std::optional<FeedDestination> destination) {
  // Loading first makes an unknown uid fail before anything is written, and supplies the title to
  // keep when none is given.
  const FeedSummary current = TRY(load_feed_by_uid(library, uid));
  const std::optional<std::string> new_title = title ? clean_feed_title(title) : current.title;
  // An absent destination is bound as NULL, which COALESCE in the statement turns into the
  // column's own value.
  const std::optional<std::string_view> new_destination =
      destination ? std::optional(feed_destination_text(*destination)) : std::nullopt;
  // The condition keeps an unchanged feed out of the change record that sync reads.
  TRY(db::execute(library,
                  "UPDATE feeds SET title = ?1, destination = COALESCE(?2, destination), updated_at = ?3\n"
                  "         WHERE uid = ?4 AND (title IS NOT ?1 OR destination IS NOT COALESCE(?2, destination))",
                  new_title, new_destination, values::now_timestamp(), uid));
  return load_feed_by_uid(library, uid);
}

std::expected<FeedSummary, FeedAddressChangeFailure> change_feed_url(db::Connection& library, std::string_view uid,
                                                                     std::string_view address) {
  const auto checked = check_feed_url(address);
  if (!checked)
    return std::unexpected(checked.error());
  const std::string normalised = checked->href();
  // The feed's own row is left out of the search, so giving a feed the address it already has is
  // no conflict.
  const auto other = db::query_optional(library, "SELECT uid FROM feeds WHERE url = ?1 AND uid <> ?2",
                                        db::column<std::string>(0), normalised, uid);
  if (!other)
    return std::unexpected(other.error());
  if (*other)
    return std::unexpected(FeedAddressTaken{});
  if (auto changed = db::execute(library, "UPDATE feeds SET url = ?1, updated_at = ?2 WHERE uid = ?3 AND url IS NOT ?1",
                                 normalised, values::now_timestamp(), uid);
      !changed)
    return std::unexpected(changed.error());
  // An unknown uid matches no row in the update, which still succeeds; this load is where it
  // becomes a failure.
  auto feed = load_feed_by_uid(library, uid);
  if (!feed)
    return std::unexpected(feed.error());
  return std::move(*feed);
}

std::expected<void, db::DbError> delete_feed(db::Connection& library, std::string_view uid) {
  auto transaction = TRY(db::Transaction::begin(library, db::TransactionBehavior::Immediate));
  const std::string now = values::now_timestamp();
  // The value is discarded: the query is here to fail on an unknown uid, before a tombstone is
  // written for a feed that was never in the table.
  TRY(db::query_value<std::int64_t>(library, "SELECT 1 FROM feeds WHERE uid = ?1", uid));
  TRY(db::execute(library,
                  "INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) VALUES (?1, 'feed', ?2, ?2)",
                  uid, now));
  TRY(db::execute(library, "DELETE FROM feeds WHERE uid = ?1", uid));
  return transaction.commit();
}

std::expected<std::optional<std::string>, db::DbError> feed_moved_to(db::Connection& cache, std::string_view uid) {
  auto moved = TRY(db::query_optional(cache, "SELECT moved_to FROM feed_state WHERE feed_uid = ?1",
                                      db::column<std::optional<std::string>>(0), uid));
  // Two cases end as none: no feed_state row for the uid (the outer optional) and a row whose
  // moved_to is NULL (the inner one).
  return moved ? std::move(*moved) : std::nullopt;
}

std::expected<void, db::DbError> clear_feed_moved_to(db::Connection& cache, std::string_view uid) {
  TRY(db::execute(cache, "UPDATE feed_state SET moved_to = NULL WHERE feed_uid = ?1", uid));
  return {};
}

} // namespace tessalytack::feeds
