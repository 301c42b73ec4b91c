// The feeds the person follows: rows of the library's `feeds` table, so they travel with the
// library, with the address policy every way of following a feed applies. Row operations take the
// library connection and run with its lock held; the move lookups take the feed cache connection
// with the cache lock held. Nothing is kept between calls.
#pragma once

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "feeds/feed_records.hpp"
#include "net/address_filter.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::feeds {

enum class FeedUrlRefusal : std::uint8_t {
  // Not an absolute URL.
  invalid,
  // Neither http nor https.
  not_web,
  // This computer or the local network.
  local,
};

// The sentence for the person.
[[nodiscard]] std::string_view feed_url_refusal_message(FeedUrlRefusal refusal);

// Trimmed, parsed, http or https, public by the network guard (no name is looked up), and
// without user name and password: an address a shared list or an OPML file carries must not
// take a login along. Its serialisation is the address stored and compared. `filter` is the
// guard's public-address test, which only tests replace.
[[nodiscard]] std::expected<url::Url, FeedUrlRefusal> check_feed_url(std::string_view text,
                                                                     net::AddressFilter filter = net::is_public_ip);

// Trimmed; none when blank.
[[nodiscard]] std::optional<std::string> clean_feed_title(const std::optional<std::string>& title);

// The uid, url, title and destination columns of a feeds row.
[[nodiscard]] std::expected<FeedSummary, db::DbError> feed_from_row(const db::Row& row);

// The row that holds `address` afterwards: a new one, or the one that already followed it,
// unchanged (its own uid, title and destination).
[[nodiscard]] std::expected<FeedSummary, db::DbError> insert_feed(db::Connection& library, std::string_view address,
                                                                  const std::optional<std::string>& title,
                                                                  FeedDestination destination);

// By the person's title, else the address (byte order), then by insertion.
[[nodiscard]] std::expected<std::vector<FeedSummary>, db::DbError> load_feeds(db::Connection& library);

// The no-row failure for an unknown uid.
[[nodiscard]] std::expected<FeedSummary, db::DbError> load_feed_by_uid(db::Connection& library, std::string_view uid);

// An absent title keeps the current one; a blank one clears it. Nothing is written, and
// updated_at stays, when neither differs.
[[nodiscard]] std::expected<FeedSummary, db::DbError> update_feed_row(db::Connection& library, std::string_view uid,
                                                                      const std::optional<std::string>& title,
                                                                      std::optional<FeedDestination> destination);

// Another feed already follows the new address.
struct FeedAddressTaken {
  static constexpr std::string_view message = "The new address is already followed";
};

using FeedAddressChangeFailure = std::variant<FeedUrlRefusal, FeedAddressTaken, db::DbError>;

[[nodiscard]] std::expected<FeedSummary, FeedAddressChangeFailure>
change_feed_url(db::Connection& library, std::string_view uid, std::string_view address);

// Drops the row and leaves a tombstone of kind 'feed', all or nothing; the no-row failure for an
// unknown uid.
[[nodiscard]] std::expected<void, db::DbError> delete_feed(db::Connection& library, std::string_view uid);

// The address a permanent redirect gave the feed, from the feed cache.
[[nodiscard]] std::expected<std::optional<std::string>, db::DbError> feed_moved_to(db::Connection& cache,
                                                                                   std::string_view uid);
[[nodiscard]] std::expected<void, db::DbError> clear_feed_moved_to(db::Connection& cache, std::string_view uid);

} // namespace tessalytack::feeds
