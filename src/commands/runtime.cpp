#include "commands/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace tessalytack::commands {
namespace {

namespace asio = boost::asio;

thread_local bool tls_on_blocking_pool = false;

// Workers mostly wait for steps, the network or dialogs, so there are more of them than cores.
std::size_t worker_count() { return std::max<std::size_t>(8, std::thread::hardware_concurrency()); }
// Steps over one library serialise on its lock; the rest are file and feed-cache work.
constexpr std::size_t kBlockingThreads = 16;

struct Runtime {
  std::mutex mutex;
  // Guarded by mutex; null once stopped.
  std::unique_ptr<asio::thread_pool> workers = std::make_unique<asio::thread_pool>(worker_count());
  std::unique_ptr<asio::thread_pool> blocking = std::make_unique<asio::thread_pool>(kBlockingThreads);
};

Runtime& runtime() {
  // Never destroyed: a task may still hand work over while the process exits.
  static Runtime* instance = new Runtime;
  return *instance;
}

// A move-only closure as the copyable handler that every Asio version takes.
template <class F> auto shared_handler(F work) {
  auto held = std::make_shared<F>(std::move(work));
  return [held] { (*held)(); };
}

} // namespace

void spawn_task(std::move_only_function<void()> task) {
  Runtime& r = runtime();
  const std::lock_guard lock(r.mutex);
  if (r.workers)
    asio::post(*r.workers, shared_handler(std::move(task)));
}

void run_blocking(std::move_only_function<void()> step) {
  Runtime& r = runtime();
  const std::lock_guard lock(r.mutex);
  if (r.blocking)
    asio::post(*r.blocking, shared_handler([step = std::move(step)]() mutable {
      tls_on_blocking_pool = true;
      step();
    }));
}

bool on_blocking_pool() { return tls_on_blocking_pool; }

void stop_runtime() {
  Runtime& r = runtime();
  const auto stop = [&r](std::unique_ptr<asio::thread_pool> Runtime::*pool) {
    std::unique_ptr<asio::thread_pool> taken;
    {
      const std::lock_guard lock(r.mutex);
      taken = std::move(r.*pool);
    }
    if (taken) {
      taken->stop();
      taken->join();
    }
  };
  // Tasks first: a running task may still wait for a step, which the blocking pool finishes.
  stop(&Runtime::workers);
  stop(&Runtime::blocking);
}

} // namespace tessalytack::commands
