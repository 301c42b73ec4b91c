// The library-open thread: opens the library off the main thread, installs the database state
// and tells the page the outcome with `library-status`; after a failed open it can be started
// again. spawn() and retry() from any thread; the threads it started are joined by join() or
// by the destructor, which the program runs before the event sink goes away.
#pragma once

#include "commands/dispatch.hpp"
#include "db/db_slot.hpp"
#include "library_state/library.hpp"
#include "library_state/open_library.hpp"
#include "lifecycle/lifecycle.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessalytack::library_open {

// Stores the status as the library's current one, then sends it to the page.
void emit_library_status(library_state::Library& library, commands::EventSink& events,
                         library_state::LibraryStatus status);

class LibraryOpen {
public:
  LibraryOpen(std::shared_ptr<library_state::Library> library, const lifecycle::Lifecycle& lifecycle,
              library_state::OpenSteps steps = library_state::default_open_steps());
  ~LibraryOpen();
  LibraryOpen(const LibraryOpen&) = delete;
  LibraryOpen& operator=(const LibraryOpen&) = delete;

  // Starts one open; the status must already be opening. `events` must outlive join().
  void spawn(commands::EventSink& events);
  // Starts a new open only when the last one failed, so two opens never run at once; true when
  // it started one.
  bool retry(commands::EventSink& events);
  // Waits for every open started so far.
  void join();

  library_state::Library& library() { return *library_; }
  db::DbSlot& database() { return database_; }

private:
  void run(commands::EventSink& events);

  // Constant after construction.
  const std::shared_ptr<library_state::Library> library_;
  const lifecycle::Lifecycle& lifecycle_;
  const library_state::OpenSteps steps_;

  db::DbSlot database_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_; // guarded by threads_mutex_
};

} // namespace tessalytack::library_open
