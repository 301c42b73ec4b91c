// The session's store operations over one library connection, as the sync service gives them:
// the library key is kept beside the library (here in memory, standing for the key file), the
// rest in the library's sync tables; a batch applies inside a transaction of its own. Can be
// told to fail, to show what the session does with a store failure. Test thread only.
#pragma once

#include "db/connection.hpp"
#include "sync/session/session.hpp"

#include <optional>

namespace tessalytack::sync::testing {

class LibrarySessionStore final : public SessionStore {
public:
  explicit LibrarySessionStore(db::Connection& connection) : connection_(connection) {}

  std::expected<LibraryState, StoreError> load_library_state() override;
  std::expected<void, StoreError> save_library_state(const LibraryState& state) override;
  std::expected<VersionVector, StoreError> load_vector() override;
  std::expected<Delta, StoreError> changes_since(const VersionVector& peer, const std::optional<DeltaCursor>& cursor,
                                                 std::uint64_t page_limit, std::uint32_t page_count) override;
  std::expected<ApplyOutcome, StoreError> apply_changes(std::span<const Group> groups) override;
  std::expected<void, StoreError> merge_vector(const VersionVector& vector) override;

  // The key file's stand-in.
  std::optional<EpochKey> key;
  // Every call fails with this text while it is set.
  std::optional<std::string> failure;
  // Only saving the library state fails with this text while it is set.
  std::optional<std::string> save_failure;
  int saves = 0;

private:
  db::Connection& connection_;
  DeltaMemo memo_;
};

} // namespace tessalytack::sync::testing
