#include "sync_service/sync_library.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/tag_cleanup.hpp"
#include "library/search/search_index.hpp"
#include "sync/apply/apply.hpp"
#include "sync/replica.hpp"
#include "sync/store/library_state.hpp"
#include "sync/store/store.hpp"
#include "sync_service/key_file.hpp"

namespace tessalytack::sync_service {

namespace {

using sync::StoreError;

std::unexpected<StoreError> database(db::DbError error) { return std::unexpected(StoreError{std::move(error)}); }
std::unexpected<StoreError> sync_off() { return std::unexpected(StoreError{sync::SyncOff{}}); }
std::unexpected<StoreError> damaged(std::string text) {
  return std::unexpected(StoreError{sync::Damaged{std::move(text)}});
}
std::unexpected<StoreError> key_file_failed(const IoError& error) {
  return damaged("the library key file: " + error.describe());
}

// Deletes the key rows an earlier version left, with their bytes overwritten so that they do not
// stay in free pages of the file; the connection's own setting comes back afterwards, since
// secure deletion costs every later write.
std::expected<void, StoreError> move_key_rows_out(db::Connection& connection) {
  auto secure = db::query_value<std::int64_t>(connection, "PRAGMA secure_delete");
  if (!secure)
    return database(std::move(secure.error()));
  auto left_out = sync::leave_out_library_key(connection);
  (void)connection.execute_batch(*secure != 0 ? "PRAGMA secure_delete = ON" : "PRAGMA secure_delete = OFF");
  return left_out;
}

// A failure here never fails the batch: the names are repaired at the next chance.
void clean_batch_tag_names(db::Connection& connection) {
  auto savepoint = db::Savepoint::begin(connection, "tessaly_sync_clean_tags");
  if (!savepoint) {
    diag("The tag names of a sync batch were not cleaned: {}", savepoint.error().message);
    return;
  }
  if (auto cleaned = library::clean_tag_names(connection); !cleaned) {
    (void)savepoint->rollback();
    diag("The tag names of a sync batch were not cleaned: {}", cleaned.error().message);
    return;
  }
  if (auto released = savepoint->commit(); !released)
    diag("The tag names of a sync batch were not cleaned: {}", released.error().message);
}

} // namespace

SyncLibrary::SyncLibrary(std::shared_ptr<library_db::DbState> db, sync::Uuid replica,
                         std::shared_ptr<std::atomic<bool>> replaced, std::optional<KeyFileLink> key_file)
    : db_(std::move(db)), replica_(replica), replaced_(std::move(replaced)), key_file_(std::move(key_file)) {}

template <class Work> auto SyncLibrary::guarded(Work&& work) -> decltype(work(std::declval<db::Connection&>())) {
  if (replaced_->load())
    return sync_off();
  auto held = db_->conn();
  if (!held)
    return damaged("the library lock is poisoned");
  // Another operation may have found the library replaced while this one waited.
  if (replaced_->load())
    return sync_off();
  db::Connection& connection = **held;
  const auto replica = sync::read_replica(connection);
  if (!replica)
    return std::unexpected(replica.error());
  if (!*replica || **replica != replica_) {
    replaced_->exchange(true);
    return sync_off();
  }
  return work(connection);
}

std::expected<sync::LibraryState, StoreError> SyncLibrary::load_library_state() {
  if (!key_file_)
    return guarded([](db::Connection& connection) { return sync::load_library_state(connection); });
  const KeyFileLink link = *key_file_;
  return guarded([&](db::Connection& connection) -> std::expected<sync::LibraryState, StoreError> {
    sync::LibraryState state = TRY(sync::load_library_state(connection));
    const auto read = read_key_file(link.path, link.account);
    if (!read)
      return key_file_failed(read.error());
    if (read->set_aside)
      key_set_aside_->exchange(true);
    if (state.library_key) {
      // A key an earlier version left in the library moves to the key file, which wins when it
      // already holds one; the library's rows go either way.
      if (!read->key)
        if (auto written = write_key_file(link.path, link.account, *state.library_key); !written)
          return key_file_failed(written.error());
      TRY(move_key_rows_out(connection));
      if (read->key)
        state.library_key = read->key;
      return state;
    }
    if (read->key && !state.roster && !state.hub) {
      // The library was never paired: the key file belongs to a library that is gone.
      if (auto removed = remove_key_file(link.path, link.account); !removed)
        return key_file_failed(removed.error());
      return state;
    }
    state.library_key = read->key;
    return state;
  });
}

std::expected<void, StoreError> SyncLibrary::save_library_state(const sync::LibraryState& state) {
  if (!key_file_)
    return guarded([&](db::Connection& connection) { return sync::save_library_state(connection, state); });
  const KeyFileLink link = *key_file_;
  return guarded([&](db::Connection& connection) -> std::expected<void, StoreError> {
    // The key file is written before the library, which never receives the key.
    const auto kept = state.library_key ? write_key_file(link.path, link.account, *state.library_key)
                                        : remove_key_file(link.path, link.account);
    if (!kept)
      return key_file_failed(kept.error());
    sync::LibraryState without_key = state;
    without_key.library_key.reset();
    return sync::save_library_state(connection, without_key);
  });
}

std::expected<sync::VersionVector, StoreError> SyncLibrary::load_vector() {
  return guarded([](db::Connection& connection) { return sync::load_vector(connection); });
}

std::expected<sync::Delta, StoreError> SyncLibrary::changes_since(const sync::VersionVector& peer,
                                                                  const std::optional<sync::DeltaCursor>& cursor,
                                                                  std::uint64_t page_limit, std::uint32_t page_count) {
  return guarded([&](db::Connection& connection) {
    return sync::changes_since(connection, peer, cursor, page_limit, page_count, &memo_);
  });
}

std::expected<sync::ApplyOutcome, StoreError> SyncLibrary::apply_changes(std::span<const sync::Group> groups) {
  return guarded([&](db::Connection& connection) { return apply_batch_in_transaction(connection, groups); });
}

std::expected<void, StoreError> SyncLibrary::merge_vector(const sync::VersionVector& vector) {
  return guarded([&](db::Connection& connection) { return sync::store_vector_merge(connection, vector); });
}

std::expected<sync::ApplyOutcome, StoreError> apply_batch_in_transaction(db::Connection& connection,
                                                                         std::span<const sync::Group> groups) {
  // Immediate: a deferred transaction that comes to write after another connection committed
  // fails at once instead of waiting for the write lock. Every early return rolls back.
  auto transaction = db::Transaction::begin(connection, db::TransactionBehavior::Immediate);
  if (!transaction)
    return database(std::move(transaction.error()));
  sync::ApplyOutcome outcome;
  {
    auto paused = library::pause_indexing(connection);
    if (!paused)
      return database(std::move(paused.error()));
    // Dropped on failure, the pause resumes the index before the rollback.
    outcome = TRY(sync::apply_changes(connection, groups));
    if (auto indexed = library::reindex_skipped(*paused); !indexed)
      return database(std::move(indexed.error()));
  }
  if (outcome.others_changed)
    clean_batch_tag_names(connection);
  if (auto committed = transaction->commit(); !committed)
    return database(std::move(committed.error()));
  return outcome;
}

} // namespace tessalytack::sync_service
