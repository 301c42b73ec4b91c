/*
 * Passes the session's store calls on to the sync store functions over one connection, and checks
 * the failure switches before touching the library. The key held in memory is laid over the loaded
 * state and replaced on each save that is let through, so a save without a key also forgets it.
 */
#include "session_store.hpp"

#include "sync/store/store.hpp"

namespace tessalytack::sync::testing {

namespace {

std::unexpected<StoreError> failed(const std::string& text) { return std::unexpected(StoreError{Damaged{text}}); }

} // namespace

std::expected<LibraryState, StoreError> LibrarySessionStore::load_library_state() {
  if (failure)
    return failed(*failure);
  auto state = sync::load_library_state(connection_);
  // With no key in memory, the state stays as the library gave it.
  if (state && key)
    state->library_key = key;
  return state;
}

std::expected<void, StoreError> LibrarySessionStore::save_library_state(const LibraryState& state) {
  if (failure)
    return failed(*failure);
  if (save_failure)
    return failed(*save_failure);
  // Counted once the switches let the save through, whether or not the write below succeeds.
  ++saves;
  key = state.library_key;
  return sync::save_library_state(connection_, state);
}

std::expected<VersionVector, StoreError> LibrarySessionStore::load_vector() {
  if (failure)
    return failed(*failure);
  return sync::load_vector(connection_);
}

std::expected<Delta, StoreError> LibrarySessionStore::changes_since(const VersionVector& peer,
                                                                    const std::optional<DeltaCursor>& cursor,
                                                                    std::uint64_t page_limit,
                                                                    std::uint32_t page_count) {
  if (failure)
    return failed(*failure);
  return sync::changes_since(connection_, peer, cursor, page_limit, page_count, &memo_);
}

std::expected<ApplyOutcome, StoreError> LibrarySessionStore::apply_changes(std::span<const Group> groups) {
  if (failure)
    return failed(*failure);
  // Takes SQLite's write lock at the start, so a competing writer makes this fail before any group
  // is applied.
  if (auto begun = connection_.execute_batch("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(StoreError{begun.error()});
  auto applied = sync::apply_changes(connection_, groups);
  if (!applied) {
    (void)connection_.execute_batch("ROLLBACK");
    // The rollback's own result is dropped, so the caller sees the error that stopped the batch.
    return applied;
  }
  if (auto committed = connection_.execute_batch("COMMIT"); !committed)
    return std::unexpected(StoreError{committed.error()});
  return applied;
}

std::expected<void, StoreError> LibrarySessionStore::merge_vector(const VersionVector& vector) {
  if (failure)
    return failed(*failure);
  return store_vector_merge(connection_, vector);
}

} // namespace tessalytack::sync::testing
