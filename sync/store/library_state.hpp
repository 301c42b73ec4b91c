// The library's sync state kept in sync_meta: the hub and the roster of devices, and the library
// key rows that older libraries kept there, which are read but never written (the key lives in
// the key file beside the library, so it never travels in a backup copy). Used by the thread
// that holds the connection (the library lock).
#pragma once

#include "db/connection.hpp"
#include "sync/protocol/roster.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/store_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync {

using LibraryKey = std::array<std::uint8_t, 32>;

struct EpochKey {
  LibraryKey key{};
  std::uint32_t epoch = 0;
  friend bool operator==(const EpochKey&, const EpochKey&) = default;
};

struct LibraryState {
  std::optional<EpochKey> library_key;
  std::optional<Uuid> hub;
  std::optional<Roster> roster;
  friend bool operator==(const LibraryState&, const LibraryState&) = default;
};

// "SELECT CAST(value AS TEXT) FROM sync_meta WHERE key = ?1"; none without a row.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_meta(db::Connection& connection,
                                                                              std::string_view key);
// Writes the text, or deletes the row when none is given.
[[nodiscard]] std::expected<void, StoreError> write_meta(db::Connection& connection, std::string_view key,
                                                         const std::optional<std::string>& value);

// Writes the hub and the roster (compact JSON, devices in list order), deleting the row of an
// absent part, under the savepoint tessaly_sync_meta. The library key is not stored here: any
// library_key and key_epoch rows are deleted, and the caller keeps the key in the key file.
[[nodiscard]] std::expected<void, StoreError> save_library_state(db::Connection& connection, const LibraryState& state);
// Reads hub, roster and, from a library that still has them, the library key rows. Unreadable
// values give Damaged "sync_meta <key>"; nothing is repaired.
[[nodiscard]] std::expected<LibraryState, StoreError> load_library_state(db::Connection& connection);

// Deletes the library_key and key_epoch rows, with secure deletion so that their bytes do not
// stay in free pages; nothing when the file has no sync tables. For copies of the library that
// leave this machine's key store: backup copies and archives.
[[nodiscard]] std::expected<void, StoreError> leave_out_library_key(db::Connection& connection);

// Replaces any entry with the entry's id and keeps the list sorted by id.
void roster_put(Roster& roster, const RosterEntry& entry);
// Removes every entry with the id; true when one was there.
bool roster_remove(Roster& roster, const Uuid& id);

} // namespace tessalytack::sync
