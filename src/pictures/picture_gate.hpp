// The gate that admits picture downloads: at most 8 at once and 2 from one host. A download that
// cannot start at once waits in a list; each freed slot goes to the waiter (whose host has room)
// with the greatest priority, read at that moment, and between equals to the newest. A waiter
// gives up at its time limit. Nobody's thread waits: the answer is a callback. Any thread.
#pragma once

#include "io/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessalytack::pictures {

using PriorityCell = std::shared_ptr<std::atomic<std::uint64_t>>;

class PictureGate {
public:
  static constexpr std::size_t max_total = 8;
  static constexpr std::size_t max_per_host = 2;

  // `decided` hears true once a slot is held for `host` (the holder gives it back with release),
  // or false when none came within `limit` (the gate must outlive that limit while the request
  // waits); it runs on the caller's thread when the slot is free
  // at once, else on the thread that freed one or on an io thread.
  void take(io::Runtime& runtime, const std::string& host, PriorityCell priority, std::chrono::milliseconds limit,
            std::move_only_function<void(bool granted)> decided);
  void release(const std::string& host);

  struct Load {
    std::size_t in_use = 0;
    std::size_t waiting = 0;
  };
  [[nodiscard]] Load load();

private:
  struct Request;
  struct Waiter {
    std::string host;
    PriorityCell priority;
    std::uint64_t sequence = 0;
    std::shared_ptr<Request> request;
  };
  struct Granted {
    std::string host;
    std::shared_ptr<Request> request;
  };
  void dispatch(std::vector<Granted>& granted);
  void tell(std::vector<Granted>& granted);
  void withdraw(std::uint64_t sequence, const std::shared_ptr<Request>& request);

  std::mutex mutex_;
  std::vector<Waiter> waiting_;                           // guarded by mutex_
  std::unordered_map<std::string, std::size_t> per_host_; // guarded by mutex_
  std::size_t in_use_ = 0;                                // guarded by mutex_
  std::uint64_t next_sequence_ = 0;                       // guarded by mutex_
};

} // namespace tessalytack::pictures
