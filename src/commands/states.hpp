// The registry of managed states that commands borrow by type: filled by the program at start-up
// (a source for what only exists once the library is open) and kept for the rest of the process.
// Whoever delivers calls owns one and hands it to the App. Any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tessalytack::commands {

class States {
public:
  // Registers `state` under its type; a later one of the same type replaces it.
  template <typename T> void manage(std::shared_ptr<T> state) {
    std::shared_ptr<void> held = std::move(state);
    provide_as(std::type_index(typeid(T)), [held] { return held; });
  }

  // Registers a source asked at each lookup, for a state that is replaced while the program runs
  // (the database state after a reopen); a source that gives null counts as not managed.
  template <typename T> void provide(std::function<std::shared_ptr<T>()> source) {
    provide_as(std::type_index(typeid(T)),
               [source = std::move(source)]() -> std::shared_ptr<void> { return source(); });
  }

  // The state of that type, or null when none is registered.
  template <typename T> [[nodiscard]] std::shared_ptr<T> find() const {
    std::function<std::shared_ptr<void>()> source;
    {
      std::lock_guard lock(mutex_);
      auto found = states_.find(std::type_index(typeid(T)));
      if (found == states_.end())
        return nullptr;
      source = found->second;
    }
    return std::static_pointer_cast<T>(source());
  }

  // Whether a state or a source of that type is registered, whatever the source gives now.
  template <typename T> [[nodiscard]] bool has() const {
    std::lock_guard lock(mutex_);
    return states_.contains(std::type_index(typeid(T)));
  }

private:
  void provide_as(std::type_index type, std::function<std::shared_ptr<void>()> source) {
    std::lock_guard lock(mutex_);
    states_[type] = std::move(source);
  }

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::type_index, std::function<std::shared_ptr<void>()>> states_;
};

} // namespace tessalytack::commands
