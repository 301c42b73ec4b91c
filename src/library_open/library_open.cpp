#include "library_open/library_open.hpp"

#include "base/diag.hpp"
#include "records/json_form.hpp"

#include <cstdlib>
#include <system_error>

namespace tessalytack::library_open {

using library_state::LibraryStatus;

void emit_library_status(library_state::Library& library, commands::EventSink& events, LibraryStatus status) {
  commands::Json payload = records::to_json(status);
  library.set_status(std::move(status));
  events.emit("library-status", std::move(payload));
}

LibraryOpen::LibraryOpen(std::shared_ptr<library_state::Library> library, const lifecycle::Lifecycle& lifecycle,
                         library_state::OpenSteps steps)
    : library_(std::move(library)), lifecycle_(lifecycle), steps_(std::move(steps)) {}

LibraryOpen::~LibraryOpen() { join(); }

void LibraryOpen::spawn(commands::EventSink& events) {
  const std::lock_guard lock(threads_mutex_);
  try {
    threads_.emplace_back([this, &events] { run(events); });
  } catch (const std::system_error& error) {
    diag("failed to spawn thread: {}", error.what());
    std::abort();
  }
}

bool LibraryOpen::retry(commands::EventSink& events) {
  if (!library_->begin_reopen())
    return false;
  spawn(events);
  return true;
}

void LibraryOpen::join() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads)
    thread.join();
}

void LibraryOpen::run(commands::EventSink& events) {
  lifecycle_.wait_while_held();
  if (!lifecycle_.running())
    return;
  auto opened = library_state::open_library(library_->paths(), steps_);
  if (!opened) {
    diag("Cannot open the library ({}): {}", library_state::open_failure_code_text(opened.error().code),
         opened.error().detail);
    emit_library_status(*library_, events, std::move(opened.error()));
    return;
  }
  // Every later command and worker takes the new state; none keeps one on a replaced file.
  database_.install(db::db_state_new(std::move(opened->connection)));
  std::optional<std::string> moved_aside;
  if (opened->moved_aside)
    moved_aside = library_state::path_text(*opened->moved_aside);
  emit_library_status(*library_, events, library_state::StatusReady{false, std::move(moved_aside)});
}

} // namespace tessalytack::library_open
