#include "library_open/library_open.hpp"

#include "base/diag.hpp"
#include "db/file_facts.hpp"
#include "feeds/feed_store.hpp"
#include "library/search/short_words.hpp"
#include "library_open/library_replaced.hpp"
#include "library_state/damage_mark.hpp"
#include "library_state/data_folder.hpp"
#include "lifecycle/emit_library_status.hpp"
#include "lifecycle/worker.hpp"
#include "offline/library_effects.hpp"
#include "shell/autostart.hpp"

#include <malloc.h>

#include <cstdlib>
#include <system_error>

namespace tessalytack::library_open {

using lifecycle::emit_library_status;

LibraryOpen::LibraryOpen(std::shared_ptr<library_state::Library> library, const lifecycle::Lifecycle& lifecycle,
                         io::Serial library_steps, const Clock& clock, library_state::OpenSteps steps)
    : LibraryOpen(std::move(library), lifecycle, std::move(library_steps), std::move(steps), clock,
                  lifecycle_sleeper_) {}

LibraryOpen::LibraryOpen(std::shared_ptr<library_state::Library> library, const lifecycle::Lifecycle& lifecycle,
                         io::Serial library_steps, library_state::OpenSteps steps, const lifecycle::Clock& clock,
                         lifecycle::Sleeper& sleeper)
    : library_(std::move(library)), lifecycle_(lifecycle), library_steps_(std::move(library_steps)),
      steps_(std::move(steps)), lifecycle_sleeper_(lifecycle), clock_(clock), sleeper_(sleeper),
      started_(clock.utc_now()) {}

LibraryOpen::~LibraryOpen() { join(); }

void LibraryOpen::spawn(events::EventSink& events) {
  const std::lock_guard lock(threads_mutex_);
  try {
    threads_.emplace_back([this, &events] { run(events); });
  } catch (const std::system_error& error) {
    diag("failed to spawn thread: {}", error.what());
    std::abort();
  }
}

bool LibraryOpen::retry(events::EventSink& events) {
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

std::optional<std::filesystem::path> LibraryOpen::feed_cache_file() const {
  const std::shared_ptr<feeds::FeedCache> cache = feed_cache_ ? feed_cache_->current() : nullptr;
  if (!cache)
    return std::nullopt;
  auto connection = cache->connection.lock();
  if (!connection)
    return std::nullopt;
  // Empty for a cache kept in memory.
  const std::string name = db::file_name(**connection);
  if (name.empty())
    return std::nullopt;
  return std::filesystem::path(name);
}

std::shared_ptr<offline::LibraryEffects> LibraryOpen::library_effects() const {
  if (!picture_cache_)
    return std::make_shared<offline::LibraryEffects>();
  // A purge wakes the sweep of the program's picture cache, which the slot keeps for the run.
  return std::make_shared<offline::LibraryEffects>(
      std::shared_ptr<pictures::Wakeup>(picture_cache_, &picture_cache_->sweep_request()));
}

void LibraryOpen::run(events::EventSink& events) {
  lifecycle_.wait_while_held();
  if (!lifecycle_.running())
    return;
  library_state::keep_data_folders_private(library_->paths());
  if (const std::size_t cleared = library_state::clear_copy_leftovers(library_->paths(), started_); cleared > 0)
    diag("Removed {} leftovers of unfinished copies from the backups folder", cleared);
  auto opened = library_state::open_library(library_->paths(), steps_);
  if (!opened) {
    diag("Cannot open the library ({}): {}", library_state::open_failure_code_text(opened.error().code),
         opened.error().detail);
    emit_library_status(*library_, events, std::move(opened.error()));
    return;
  }
  // A library found damaged before stays read-only until the worker's check passes.
  const bool marked_damaged = library_state::damage_marked(library_->paths());
  if (marked_damaged) {
    diag("The library was found damaged before; it stays read-only until a check passes");
    (void)opened->connection.execute_batch("PRAGMA query_only = 1");
  }
  // Before the page hears ready, so that get_autostart already tells the repaired entry; its
  // failures are its own messages and never stop the open.
  if (!marked_damaged)
    shell::mend_autostart(opened->connection);
  std::shared_ptr<library_db::DbState> state =
      library_db::db_state_new(std::move(opened->connection), library_effects(), library_steps_);
  if (idle_release_)
    idle_release_->watch(state);
  if (const std::shared_ptr<library_db::DbState> previous = database_.current())
    hand_over_journal(*previous, *state);
  // Every later command and worker takes the new state; none keeps one on a replaced file.
  database_.install(state);
  // Short search words are looked for in a copy of every bookmark's texts, which takes a while on
  // a large library: read beside the connection from now, the first one typed finds it ready.
  library::read_short_words_ahead(state);
  // Before the page hears ready, so that its first feed list already has the cache's counts.
  if (feed_cache_)
    feeds::start_feed_cache(*feed_cache_, state, library_->paths().library_file.parent_path(), clock_.utc_now());
  if (picture_cache_)
    pictures::start_picture_cache(*picture_cache_, library_->paths().library_file, feed_cache_file(), clock_);
  std::optional<std::string> moved_aside;
  if (opened->moved_aside)
    moved_aside = library_state::path_text(*opened->moved_aside);
  // The opening's passing work is freed by now; its pages go back to the system instead of
  // staying with the allocator's threads for the rest of the run.
  malloc_trim(0);
  emit_library_status(*library_, events, library_state::StatusReady{marked_damaged, moved_aside});
  if (opened_)
    opened_();
  lifecycle::lifecycle_worker(lifecycle::WorkerContext{*library_, std::move(state), database_, std::move(moved_aside),
                                                       events, clock_, sleeper_, copy_made_});
}

} // namespace tessalytack::library_open
