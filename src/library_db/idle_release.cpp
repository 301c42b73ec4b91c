/*
 * Counts down a quiet time over the library's connection and gives memory back when it ends. Each
 * watched take records its time and starts a timer if none runs; the timer's end waits out the
 * remainder or queues the release as a step. mutex_ guards what takes and timer share.
 */
#include "library_db/idle_release.hpp"

#include "db/connection_options.hpp"

#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

namespace tessalytack::library_db {

std::shared_ptr<IdleRelease> IdleRelease::make(io::Runtime& runtime, std::chrono::milliseconds quiet,
                                               std::int64_t keep_kib) {
  return std::shared_ptr<IdleRelease>(new IdleRelease(runtime, quiet, keep_kib));
}

void IdleRelease::watch(const std::shared_ptr<DbState>& state) {
  // The state owns this callback, so a strong pointer to the state in it would keep the state
  // alive for ever.
  state->watch_use([release = weak_from_this(), state = std::weak_ptr<DbState>(state)] {
    if (const std::shared_ptr<IdleRelease> alive = release.lock())
      alive->used(state);
  });
}

void IdleRelease::used(const std::weak_ptr<DbState>& state) {
  const auto now = runtime_.clock().steady_now();
  const std::lock_guard lock(mutex_);
  last_use_ = now;
  state_ = state;
  // A running timer looks at the time of the last use when it ends, so one is enough.
  if (!waiting_)
    wait(quiet_);
}

void IdleRelease::wait(std::chrono::steady_clock::duration duration) {
  waiting_ = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.io_executor(), duration);
  timer->async_wait([timer, release = weak_from_this()](const boost::system::error_code& error) {
    if (error)
      return;
    if (const std::shared_ptr<IdleRelease> alive = release.lock())
      alive->waited();
  });
}

void IdleRelease::waited() {
  std::shared_ptr<DbState> state;
  {
    const std::lock_guard lock(mutex_);
    const auto since = runtime_.clock().steady_now() - last_use_;
    if (since < quiet_) {
      // With 60 s of quiet and a last use 45 s into the wait, since is 15 s and the next timer
      // runs 45 s.
      wait(quiet_ - since);
      return;
    }
    waiting_ = false;
    state = state_.lock();
  }
  if (state)
    state->steps().run([state, keep = keep_kib_] { release_idle_memory(*state, keep); });
}

void release_idle_memory(DbState& state, std::int64_t keep_kib) {
  {
    // A watched take would start the next countdown, and an idle library would go on releasing
    // again and again.
    auto connection = state.conn_unwatched();
    if (!connection)
      return;
    db::release_cache_memory(**connection, keep_kib);
  }
  // Whatever the steps freed stays with the allocator's arenas otherwise.
  malloc_trim(0);
}

} // namespace tessalytack::library_db
