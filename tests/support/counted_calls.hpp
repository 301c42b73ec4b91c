// Calls sent through the program's dispatcher without anyone waiting for them, their answers
// counted as they come, for tests of what else answers meanwhile. Any thread.
#pragma once

#include "commands/dispatch.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace tessalytack::testing {

// Whether `holds()` comes true within `patience`, looked at every few milliseconds.
inline bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds patience) {
  for (const auto give_up = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (holds())
      return true;
  return holds();
}

class CountedCalls {
public:
  // Sends the call; false when its name is not in the table.
  bool send(const commands::Dispatcher& dispatcher, std::string name, commands::Json args) {
    commands::Call call{std::move(name), std::move(args), commands::Reply(std::make_unique<Target>(count_))};
    return dispatcher.invoke(call);
  }

  // The calls answered so far, resolved or rejected.
  [[nodiscard]] int answered() const { return count_->load(); }

private:
  struct Target final : commands::ReplyTarget {
    explicit Target(std::shared_ptr<std::atomic<int>> into) : count(std::move(into)) {}
    void resolve(commands::Json) override { ++*count; }
    void reject(commands::Json) override { ++*count; }
    std::shared_ptr<std::atomic<int>> count;
  };

  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace tessalytack::testing
