/*
 * Reads and writes the library's sync settings as text rows of sync_meta, where a missing row
 * means that the part is not set. read_meta and write_meta handle single rows, and loading and
 * saving the whole state are built on them. Saving deletes the library key rows, so a key found by
 * loading must be kept elsewhere before the state is saved. The roster functions change a list in
 * memory and store nothing.
 */
#include "sync/store/library_state.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/protocol/base64.hpp"
#include "sync/store/savepoint.hpp"
#include "sync/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tessalytack::sync {

namespace {

std::unexpected<StoreError> damaged(std::string_view key) {
  return std::unexpected(StoreError{Damaged{fmt::format("sync_meta {}", key)}});
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_epoch(std::string_view text) {
  // from_chars takes no plus sign, so one is removed first: "+7" gives 7, while "+" and "++7" give
  // none.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t epoch = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), epoch);
  // 4294967296 is all digits but does not fit in 32 bits, so it ends here.
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return epoch;
}

std::expected<void, StoreError> write_state(db::Connection& connection, const LibraryState& state) {
  TRY(write_meta(connection, "library_key", std::nullopt));
  TRY(write_meta(connection, "key_epoch", std::nullopt));
  TRY(write_meta(connection, "hub", state.hub ? std::optional(state.hub->text()) : std::nullopt));
  return write_meta(connection, "roster", state.roster ? std::optional(roster_json(*state.roster)) : std::nullopt);
}

} // namespace

std::expected<std::optional<std::string>, StoreError> read_meta(db::Connection& connection, std::string_view key) {
  return from_db(db::query_optional(connection, "SELECT CAST(value AS TEXT) FROM sync_meta WHERE key = ?1",
                                    db::column<std::string>(0), key));
}

std::expected<void, StoreError> write_meta(db::Connection& connection, std::string_view key,
                                           const std::optional<std::string>& value) {
  if (value)
    TRY(from_db(db::execute(connection,
                            "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT DO UPDATE SET value = "
                            "excluded.value",
                            key, *value)));
  else
    TRY(from_db(db::execute(connection, "DELETE FROM sync_meta WHERE key = ?1", key)));
  return {};
}

std::expected<void, StoreError> save_library_state(db::Connection& connection, const LibraryState& state) {
  // One savepoint spans the four writes because they belong together: a new hub beside the old
  // roster would be a state that was never saved.
  return in_savepoint(connection, "tessaly_sync_meta", FailedUndo::Answered,
                      [&] { return write_state(connection, state); });
}

std::expected<LibraryState, StoreError> load_library_state(db::Connection& connection) {
  LibraryState state;
  const auto key_text = TRY(read_meta(connection, "library_key"));
  const auto epoch_text = TRY(read_meta(connection, "key_epoch"));
  // One row without the other counts as no key, and its text is then not checked.
  if (key_text && epoch_text) {
    auto key = decode_base64_array<32>(*key_text);
    if (!key)
      return damaged("library_key");
    const auto epoch = parse_epoch(*epoch_text);
    if (!epoch)
      return damaged("key_epoch");
    state.library_key = EpochKey{*key, *epoch};
  }
  if (const auto hub = TRY(read_meta(connection, "hub"))) {
    auto id = Uuid::parse(*hub);
    if (!id)
      return damaged("hub");
    state.hub = *id;
  }
  if (const auto roster = TRY(read_meta(connection, "roster"))) {
    auto read = parse_roster(*roster);
    if (!read)
      return damaged("roster");
    state.roster = std::move(*read);
  }
  return state;
}

std::expected<void, StoreError> leave_out_library_key(db::Connection& connection) {
  // SQLite cannot prepare a DELETE on a missing table, so the table is looked up first.
  const bool has_tables = TRY(from_db(db::query_value<bool>(
      connection, "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sync_meta')")));
  if (!has_tables)
    return {};
  // Must come before the DELETE, as it affects only later deletions; it stays on for this
  // connection.
  TRY(from_db(connection.execute_batch("PRAGMA secure_delete = ON")));
  TRY(from_db(db::execute(connection, "DELETE FROM sync_meta WHERE key IN ('library_key', 'key_epoch')")));
  return {};
}

void roster_put(Roster& roster, const RosterEntry& entry) {
  std::erase_if(roster.devices, [&](const RosterEntry& each) { return each.id == entry.id; });
  // The old entry is replaced whole, with none of its values carried over. Putting id 2 into a
  // list of 1 and 3 gives 1, 2, 3.
  roster.devices.push_back(entry);
  std::ranges::stable_sort(roster.devices, {}, &RosterEntry::id);
}

bool roster_remove(Roster& roster, const Uuid& id) {
  return std::erase_if(roster.devices, [&](const RosterEntry& each) { return each.id == id; }) > 0;
}

} // namespace tessalytack::sync
