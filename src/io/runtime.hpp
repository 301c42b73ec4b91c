// The threads of the program and the one hop onto each (docs/threads.md):
// - the io threads run one io_context: sockets, timers and the HTTP transfers; nothing there
//   blocks;
// - the blocking pool runs work that blocks: files, name look-ups, parsing, and the steps of the
//   serial executors over it (the library connection has one, so its steps queue instead of
//   holding threads on its lock);
// - the task threads run command bodies that wait for their steps.
// It carries the program's clock, which the services that run on it take their time from.
// Made once by whoever owns the program's parts and stopped before what the work reports to goes
// away. Any thread, except stop() from a thread of the runtime.
#pragma once

#include "base/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessalytack::io {

class Transfers;

struct RuntimeSizes {
  std::size_t io_threads = 2;
  std::size_t blocking_threads = 8;
  std::size_t task_threads = 8;
};

class Runtime;

// Work posted here runs one piece at a time in the order it was posted, on the blocking pool.
// Copies share the one queue.
class Serial {
public:
  // Runs `work` after every earlier piece; dropped unrun (destroyed) once the runtime stops.
  void run(std::move_only_function<void()> work) const;
  // Whether the caller is the piece of this executor that runs now.
  [[nodiscard]] bool running_here() const { return strand_.running_in_this_thread(); }

private:
  friend class Runtime;
  Serial(Runtime& runtime, boost::asio::strand<boost::asio::thread_pool::executor_type> strand)
      : runtime_(&runtime), strand_(std::move(strand)) {}

  Runtime* runtime_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

class Runtime {
public:
  using IoExecutor = boost::asio::io_context::executor_type;

  // `clock` must outlive the runtime.
  explicit Runtime(const Clock& clock, RuntimeSizes sizes = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The program's time.
  [[nodiscard]] const Clock& clock() const { return clock_; }

  // Where sockets and timers are made; their handlers must not block.
  [[nodiscard]] IoExecutor io_executor() { return io_.get_executor(); }
  // The one libcurl multi handle of the program.
  [[nodiscard]] Transfers& transfers() { return *transfers_; }

  // Runs `task` on a task thread; nobody awaits it. Dropped unrun once stopping.
  void run_task(std::move_only_function<void()> task);
  // Runs `work` on the blocking pool. Dropped unrun (destroyed, which its owner sees as
  // cancelled) once stopping.
  void run_blocking(std::move_only_function<void()> work);
  // A new serial executor over the blocking pool.
  [[nodiscard]] Serial make_serial();

  // Whether the caller runs on a thread of the blocking pool.
  [[nodiscard]] static bool on_blocking_pool();
  // The runtime whose task or blocking thread runs the caller (a serial executor's step
  // included); null on every other thread.
  [[nodiscard]] static Runtime* here();
  // False once stop() began: results made from now on are not delivered.
  [[nodiscard]] bool running() const { return !stopping_.load(); }

  // Lets the tasks that run finish (the steps they wait for still run), then ends every
  // transfer, lets the blocking work that runs finish, drops what has not started and refuses
  // what comes later. Idempotent.
  void stop();

private:
  friend class Serial;

  template <class Executor> void post_to(const Executor& executor, bool tasks, std::move_only_function<void()> work);

  const Clock& clock_;
  // Guards the refusals against a post that races stop().
  std::mutex gate_;
  bool tasks_open_ = true;
  bool blocking_open_ = true;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> tasks_stopping_ = false;

  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool blocking_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<IoExecutor>> io_work_;
  std::unique_ptr<Transfers> transfers_;
  std::vector<std::thread> io_threads_;
  std::once_flag stopped_;
};

} // namespace tessalytack::io
