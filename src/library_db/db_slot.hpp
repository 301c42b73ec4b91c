// The one place every command and worker takes the database state from. A reopen installs its
// new state here, so nobody goes on writing through a connection on a replaced file. Any thread.
#pragma once

#include "library_db/db_state.hpp"

#include <memory>
#include <mutex>

namespace tessalytack::library_db {

class DbSlot {
public:
  // Empty until the first successful open; callers refuse their work then.
  [[nodiscard]] std::shared_ptr<DbState> current() const {
    const std::lock_guard lock(mutex_);
    return state_;
  }

  // Replaces the state for every later caller; one still held by a running step stays valid
  // until that step lets go of it.
  void install(std::shared_ptr<DbState> state) {
    const std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<DbState> state_; // guarded by mutex_
};

} // namespace tessalytack::library_db
