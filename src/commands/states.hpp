// The registry of managed states that commands borrow by type: created at start-up (or once
// the library is open) and kept for the rest of the process. Any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tessalytack::commands {

class States {
public:
  // Registers `state` under its type; a later one of the same type replaces it.
  template <typename T> void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  // The state of that type, or null when none is registered.
  template <typename T> [[nodiscard]] std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    return found == states_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// The program's one registry.
[[nodiscard]] States& managed_states();

} // namespace tessalytack::commands
