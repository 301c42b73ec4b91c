#include "library_db/db_state.hpp"

#include "base/try.hpp"
#include "library_db/settings.hpp"

namespace tessalytack::library_db {

std::shared_ptr<DbState> DbState::make(db::Connection connection, std::shared_ptr<CommitEffects> effects,
                                       io::Serial steps) {
  std::shared_ptr<DbState> state(new DbState(std::move(connection), std::move(effects), std::move(steps)));
  // Nobody else has the state yet, so the lock cannot be poisoned.
  auto held = MUST(state->conn());
  state->checkpoints_ = std::make_unique<db::WalCheckpointer>(*held);
  held->set_commit_hook(&DbState::on_commit, state.get());
  read_interface_flags(*state, *held);
  return state;
}

std::uint64_t DbState::listen_to_commits(std::function<void()> listener) {
  const std::lock_guard lock(listeners_mutex_);
  const std::uint64_t number = ++listeners_made_;
  commit_listeners_.emplace(number, std::move(listener));
  return number;
}

void DbState::stop_listening(std::uint64_t number) {
  const std::lock_guard lock(listeners_mutex_);
  commit_listeners_.erase(number);
}

// Told under the listeners' lock, so that none is called once stop_listening() returned.
int DbState::on_commit(void* self) {
  auto* state = static_cast<DbState*>(self);
  const std::lock_guard lock(state->listeners_mutex_);
  for (const auto& [number, listener] : state->commit_listeners_)
    listener();
  // Zero lets the commit go on.
  return 0;
}

void read_interface_flags(DbState& state, db::Connection& connection) {
  const auto close_to_tray = library_db::read_setting(connection, "close_to_tray");
  state.close_to_tray = !close_to_tray || *close_to_tray == "true";
  const auto explained = library_db::read_setting(connection, "background_explained");
  state.background_explained = explained && *explained == "true";
}

} // namespace tessalytack::library_db
