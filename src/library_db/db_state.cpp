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
  read_interface_flags(*state, *held);
  return state;
}

void read_interface_flags(DbState& state, db::Connection& connection) {
  const auto close_to_tray = library_db::read_setting(connection, "close_to_tray");
  state.close_to_tray = !close_to_tray || *close_to_tray == "true";
  const auto explained = library_db::read_setting(connection, "background_explained");
  state.background_explained = explained && *explained == "true";
}

} // namespace tessalytack::library_db
