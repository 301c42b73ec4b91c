// The library as a running sync session reaches it: every operation takes the library's
// connection lock, refuses a library that a restore replaced since the client started (and
// raises the client's `replaced` flag), keeps the library key in the key file instead of the
// library, and applies each batch of remote changes in one transaction with the search index
// paused. Called by the session on the blocking pool, with the session's lock held (the session
// lock comes before the connection lock).
#pragma once

#include "library_db/db_state.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/session/session.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::sync_service {

struct KeyFileLink {
  std::filesystem::path path;
  // The account the client runs for.
  std::string account;
};

class SyncLibrary final : public sync::SessionStore {
public:
  // Without a key file link the key stays with the engine's own rows; the program always links.
  SyncLibrary(std::shared_ptr<library_db::DbState> db, sync::Uuid replica, std::shared_ptr<std::atomic<bool>> replaced,
              std::optional<KeyFileLink> key_file = std::nullopt);

  std::expected<sync::LibraryState, sync::StoreError> load_library_state() override;
  std::expected<void, sync::StoreError> save_library_state(const sync::LibraryState& state) override;
  std::expected<sync::VersionVector, sync::StoreError> load_vector() override;
  std::expected<sync::Delta, sync::StoreError> changes_since(const sync::VersionVector& peer,
                                                             const std::optional<sync::DeltaCursor>& cursor,
                                                             std::uint64_t page_limit,
                                                             std::uint32_t page_count) override;
  std::expected<sync::ApplyOutcome, sync::StoreError> apply_changes(std::span<const sync::Group> groups) override;
  std::expected<void, sync::StoreError> merge_vector(const sync::VersionVector& vector) override;

  // Set when loading found the key file damaged and set it aside; the worker clears it.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& key_set_aside() const { return key_set_aside_; }

private:
  template <class Work> auto guarded(Work&& work) -> decltype(work(std::declval<db::Connection&>()));

  const std::shared_ptr<library_db::DbState> db_;
  const sync::Uuid replica_;
  const std::shared_ptr<std::atomic<bool>> replaced_;
  const std::shared_ptr<std::atomic<bool>> key_set_aside_ = std::make_shared<std::atomic<bool>>(false);
  const std::optional<KeyFileLink> key_file_;
  // Under the connection lock.
  sync::DeltaMemo memo_;
};

// Applies the batch in one deferred transaction with the search index paused, the skipped rows
// indexed again at its end, and the tag names cleaned when it wrote more than bookmarks. The
// caller holds the connection lock.
[[nodiscard]] std::expected<sync::ApplyOutcome, sync::StoreError>
apply_batch_in_transaction(db::Connection& connection, std::span<const sync::Group> groups);

} // namespace tessalytack::sync_service
