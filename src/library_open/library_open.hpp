// The library-open thread: opens the library off the main thread, installs the database state
// and tells the page the outcome with `library-status`, then keeps the library in order as its
// lifecycle worker; after a failed open it can be started again. spawn() and retry() from any
// thread; the threads it started are joined by join() or by the destructor, which the program
// runs after stopping the lifecycle and before the event sink goes away.
#pragma once

#include "events/event_sink.hpp"
#include "feeds/feed_cache_file.hpp"
#include "io/runtime.hpp"
#include "library_db/db_slot.hpp"
#include "library_db/idle_release.hpp"
#include "library_state/library.hpp"
#include "library_state/open_library.hpp"
#include "lifecycle/clock.hpp"
#include "lifecycle/lifecycle.hpp"
#include "offline/library_effects.hpp"
#include "pictures/picture_cache.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessalytack::library_open {

class LibraryOpen {
public:
  // Every database state it installs queues its steps on `library_steps`. The worker runs on
  // `clock`, which must outlive join(), its sleeps cut short when the lifecycle stops.
  LibraryOpen(std::shared_ptr<library_state::Library> library, const lifecycle::Lifecycle& lifecycle,
              io::Serial library_steps, const Clock& clock,
              library_state::OpenSteps steps = library_state::default_open_steps());
  // The worker runs on the given time, which must outlive join().
  LibraryOpen(std::shared_ptr<library_state::Library> library, const lifecycle::Lifecycle& lifecycle,
              io::Serial library_steps, library_state::OpenSteps steps, const lifecycle::Clock& clock,
              lifecycle::Sleeper& sleeper);
  ~LibraryOpen();
  LibraryOpen(const LibraryOpen&) = delete;
  LibraryOpen& operator=(const LibraryOpen&) = delete;

  // Where each successful open makes or keeps the feed cache, beside the library file. Set
  // before the first spawn(); without it no feed cache is opened.
  void open_feed_cache_into(std::shared_ptr<feeds::FeedCacheSlot> slot) { feed_cache_ = std::move(slot); }
  // Where each successful open makes the picture cache (after the feed cache, whose file it
  // reads), or lets the one made before read the library now at its path; a purge in a library
  // opened from now on asks the slot for a sweep. Set before the first spawn().
  // Each automatic copy the worker makes goes on to `copy_made`. Before the first open.
  void hand_copies_to(std::function<void(events::EventSink&, const std::filesystem::path&)> copy_made) {
    copy_made_ = std::move(copy_made);
  }
  // Called on the open's thread after each successful open, once `ready` was sent and before the
  // worker starts (the capture server). Before the first spawn().
  void after_each_open(std::function<void()> opened) { opened_ = std::move(opened); }
  void open_picture_cache_into(std::shared_ptr<pictures::PictureCacheSlot> slot) { picture_cache_ = std::move(slot); }
  // Every database state an open installs from now on gives its memory back through `release`
  // once the library is idle. Set before the first spawn().
  void release_memory_when_idle(std::shared_ptr<library_db::IdleRelease> release) {
    idle_release_ = std::move(release);
  }

  // Starts one open; the status must already be opening. `events` must outlive join().
  void spawn(events::EventSink& events);
  // Starts a new open only when the last one failed, so two opens never run at once; true when
  // it started one.
  bool retry(events::EventSink& events);
  // Waits for every open started so far, and for their workers: stop the lifecycle first.
  void join();

  library_state::Library& library() { return *library_; }
  library_db::DbSlot& database() { return database_; }

private:
  void run(events::EventSink& events);
  // The feed cache's file, for the picture cache to read; none when it is in memory or absent.
  [[nodiscard]] std::optional<std::filesystem::path> feed_cache_file() const;
  // What follows the commits of a state this opening installs.
  [[nodiscard]] std::shared_ptr<offline::LibraryEffects> library_effects() const;

  // Constant after construction.
  const std::shared_ptr<library_state::Library> library_;
  const lifecycle::Lifecycle& lifecycle_;
  const io::Serial library_steps_;
  const library_state::OpenSteps steps_;
  lifecycle::LifecycleSleeper lifecycle_sleeper_;
  const lifecycle::Clock& clock_;
  lifecycle::Sleeper& sleeper_;
  // What was left in the data folder before this time is no copy or restore of this run.
  const UtcClockTime started_;

  library_db::DbSlot database_;
  std::shared_ptr<feeds::FeedCacheSlot> feed_cache_;
  std::shared_ptr<pictures::PictureCacheSlot> picture_cache_;
  std::function<void(events::EventSink&, const std::filesystem::path&)> copy_made_;
  std::function<void()> opened_;
  std::shared_ptr<library_db::IdleRelease> idle_release_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_; // guarded by threads_mutex_
};

} // namespace tessalytack::library_open
