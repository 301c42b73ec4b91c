// The hops of the bucket client's coroutines, which run on the io threads: awaiting a callback
// (an HTTP answer), awaiting work on the blocking pool (files, name look-ups), and a blocking
// caller's wait for a whole operation. Any thread; wait_for never on an io thread.
#pragma once

#include "io/runtime.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace tessalytack::net::s3 {

namespace asio = boost::asio;

// Each operation is made as a named local and then awaited (`auto op = f(...); co_await
// std::move(op);`), never awaited in the statement that makes it: g++ 12 can destroy a
// temporary of such a statement twice once the coroutine has been suspended in it.

// `start` gets the function to call once with the value; the coroutine resumes on its own
// executor. Should the function be destroyed uncalled, the coroutine is dropped with it.
template <class T, class Start> asio::awaitable<T> await_callback(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        start(std::move_only_function<void(T)>([handler = std::move(handler), executor](T value) mutable {
          asio::dispatch(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        }));
      },
      asio::use_awaitable);
}

// `work` runs on the blocking pool; its answer comes back to the coroutine.
template <class T> asio::awaitable<T> on_blocking_pool(io::Runtime& runtime, std::move_only_function<T()> work) {
  return await_callback<T>([&runtime, work = std::move(work)](std::move_only_function<void(T)> back) mutable {
    runtime.run_blocking([work = std::move(work), back = std::move(back)]() mutable { back(work()); });
  });
}

// Runs the operation on the io threads and waits for its answer; `dropped` when the runtime
// stopped first.
template <class T> T wait_for(io::Runtime& runtime, asio::awaitable<T> operation, T dropped) {
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> future = answer->get_future();
  // Only the completion holds the promise, so a dropped operation breaks it.
  asio::co_spawn(runtime.io_executor(), std::move(operation),
                 [answer = std::move(answer)](std::exception_ptr failed, T value) {
                   if (failed)
                     answer->set_exception(failed);
                   else
                     answer->set_value(std::move(value));
                 });
  try {
    return future.get();
  } catch (...) {
    return dropped;
  }
}

} // namespace tessalytack::net::s3
