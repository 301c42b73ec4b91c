/*
 * Fills in library data that needs C++ code to compute: a random token, URL keys and ordering
 * keys. Both fill functions read their whole table into memory, work out the keys and then update
 * row by row. A database error ends the function at that step and goes back to the caller.
 */
#include "migrations/library_hooks.hpp"

#include "db/rows.hpp"
#include "library/collections/position_keys.hpp"
#include "sorting/collator.hpp"
#include "url/url_key.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

namespace tessalytack::migrations {

namespace {

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from the bytes already filled.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR)
      continue;
    // Without a working random source no token can be made safely.
    if (got < 0)
      std::abort();
    filled += static_cast<std::size_t>(got);
  }
}

void append_uuid_v4_hex(std::string& out) {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // These two lines set the version and variant bits of a version-4 UUID: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF. That leaves 122 random bits in each UUID, 244 in a
  // capture token.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  for (const std::uint8_t byte : bytes)
    fmt::format_to(std::back_inserter(out), "{:02x}", byte);
}

// The sort key is worked out once per row, so sorting compares finished keys and does not collate
// the names again.
struct CollectionRow {
  std::int64_t id;
  std::optional<std::int64_t> position;
  sorting::SortKey name_key;
};

} // namespace

std::string new_capture_token() {
  std::string token;
  token.reserve(64);
  append_uuid_v4_hex(token);
  append_uuid_v4_hex(token);
  return token;
}

std::expected<void, db::DbError> seed_new_library(db::Connection& connection) {
  TRY(db::execute(connection, "INSERT INTO app_settings (key, value) VALUES ('starter_collections', 'pending')"));
  TRY(db::execute(connection,
                  "INSERT INTO app_settings (key, value) VALUES ('capture_token', ?1), ('close_to_tray', 'true')",
                  new_capture_token()));
  return connection.execute_batch(fmt::format("PRAGMA application_id = {}", kLibraryApplicationId));
}

std::expected<void, db::DbError> fill_url_keys_at_migration(db::Connection& connection) {
  struct Address {
    std::int64_t id;
    std::string url;
  };
  // Read completely first: the updates below must not run under an open read of the same table.
  const std::vector<Address> addresses = TRY(db::query_rows(
      connection, "SELECT id, url FROM bookmarks", [](const db::Row& row) -> std::expected<Address, db::DbError> {
        return Address{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
      }));
  std::string key;
  for (const Address& address : addresses) {
    // Declared inside the loop, so an address without a key binds NULL and not the previous row's
    // key. It views the shared key buffer, so the update must run before the next address
    // overwrites it.
    std::optional<std::string_view> bound;
    if (url::url_key_into(address.url, key))
      bound = key;
    TRY(db::execute(connection, "UPDATE bookmarks SET url_key = ?1 WHERE id = ?2", bound, address.id));
  }
  return {};
}

std::expected<void, db::DbError> fill_position_keys_at_migration(db::Connection& connection) {
  struct Stored {
    std::int64_t id;
    std::optional<std::int64_t> position;
    std::string name;
  };
  const std::vector<Stored> stored =
      TRY(db::query_rows(connection, "SELECT id, position, name FROM collections",
                         [](const db::Row& row) -> std::expected<Stored, db::DbError> {
                           return Stored{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::optional<std::int64_t>>(1)),
                                         TRY(row.get<std::string>(2))};
                         }));
  // This also holds for an empty table, so no keys are requested for zero rows.
  if (std::none_of(stored.begin(), stored.end(), [](const Stored& row) { return row.position.has_value(); }))
    return {};

  const std::optional<std::string> language = TRY(db::query_optional(
      connection, "SELECT value FROM app_settings WHERE key = 'sort_language'", db::column<std::string>(0)));
  sorting::Collator collator = sorting::collator_for_language(language.value_or("en"));

  std::vector<CollectionRow> rows;
  rows.reserve(stored.size());
  for (const Stored& row : stored) {
    // A name the collator cannot read sorts as the empty text, so it still gets a key.
    auto key = collator.sort_key(row.name);
    rows.push_back({row.id, row.position, key ? std::move(*key) : sorting::SortKey{}});
  }
  // The negated position is false for rows that have one, which puts them first. Positions 2
  // "Beta", none "Alpha", 1 "Gamma" and 2 "Alpha" sort as Gamma, Alpha (2), Beta, Alpha (none).
  // The id comes last because std::sort does not keep the order of equal rows.
  std::sort(rows.begin(), rows.end(), [](const CollectionRow& a, const CollectionRow& b) {
    return std::forward_as_tuple(!a.position, a.position, a.name_key, a.id) <
           std::forward_as_tuple(!b.position, b.position, b.name_key, b.id);
  });

  // Keys and rows are paired by index, so this relies on one key per row, in ascending order.
  const std::vector<std::string> keys = library::keys_between(std::nullopt, std::nullopt, rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    TRY(db::execute(connection, "UPDATE collections SET position_key = ?1 WHERE id = ?2", keys[i], rows[i].id));
  return {};
}

} // namespace tessalytack::migrations
