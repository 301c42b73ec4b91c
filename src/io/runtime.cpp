#include "io/runtime.hpp"

#include "io/transfers.hpp"

#include <boost/asio/post.hpp>

namespace tessalytack::io {
namespace {

namespace asio = boost::asio;

thread_local bool tls_on_blocking_pool = false;
thread_local Runtime* tls_runtime = nullptr;

// A move-only closure as the copyable handler that every Asio version takes.
template <class F> auto shared_handler(F work) {
  auto held = std::make_shared<F>(std::move(work));
  return [held] { (*held)(); };
}

} // namespace

void Serial::run(std::move_only_function<void()> work) const { runtime_->post_to(strand_, false, std::move(work)); }

Runtime::Runtime(const Clock& clock, RuntimeSizes sizes)
    : clock_(clock), tasks_(sizes.task_threads), blocking_(sizes.blocking_threads),
      io_work_(asio::make_work_guard(io_)), transfers_(std::make_unique<Transfers>(io_)) {
  io_threads_.reserve(sizes.io_threads);
  for (std::size_t i = 0; i < sizes.io_threads; ++i)
    io_threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

template <class Executor>
void Runtime::post_to(const Executor& executor, bool tasks, std::move_only_function<void()> work) {
  {
    const std::lock_guard lock(gate_);
    if (tasks ? tasks_open_ : blocking_open_) {
      asio::post(executor, shared_handler([this, tasks, work = std::move(work)]() mutable {
                   // Queued before stop() and not started: dropped.
                   if (tasks ? tasks_stopping_.load() : stopping_.load())
                     return;
                   if (!tasks)
                     tls_on_blocking_pool = true;
                   tls_runtime = this;
                   work();
                 }));
      return;
    }
  }
  // Refused: destroyed here, outside the gate, as its destructor may post again.
  work = nullptr;
}

void Runtime::run_task(std::move_only_function<void()> task) { post_to(tasks_.get_executor(), true, std::move(task)); }

void Runtime::run_blocking(std::move_only_function<void()> work) {
  post_to(blocking_.get_executor(), false, std::move(work));
}

Serial Runtime::make_serial() { return Serial(*this, asio::make_strand(blocking_.get_executor())); }

bool Runtime::on_blocking_pool() { return tls_on_blocking_pool; }

Runtime* Runtime::here() { return tls_runtime; }

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    // Tasks first: a running task may still wait for a step, which the blocking pool finishes.
    {
      const std::lock_guard lock(gate_);
      tasks_open_ = false;
    }
    tasks_stopping_ = true;
    tasks_.join();
    {
      const std::lock_guard lock(gate_);
      blocking_open_ = false;
    }
    stopping_ = true;
    io_work_.reset();
    io_.stop();
    for (std::thread& thread : io_threads_)
      thread.join();
    // No io thread runs now, so the transfers may be ended from here.
    transfers_->close();
    blocking_.join();
  });
}

} // namespace tessalytack::io
