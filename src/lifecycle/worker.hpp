// The lifecycle worker: keeps the open library in order while the program runs. Each hour it
// runs the trash clock, tidies the reading list and sweeps the offline copies; at its first pass
// and whenever a daily copy is due it checks the file and makes the automatic copy. A damaged
// file turns the shared connection query-only, is reported once, and leaves the worker idle.
// Runs on the thread of the open that made its database state.
#pragma once

#include "events/event_sink.hpp"
#include "library_db/db_slot.hpp"
#include "library_db/db_state.hpp"
#include "library_state/library.hpp"
#include "lifecycle/clock.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::lifecycle {

inline constexpr std::chrono::seconds kPassPeriod{3600};

struct WorkerContext {
  library_state::Library& library;
  // The state this worker's open made; the worker ends once `slot` holds another one, so it
  // never works on a file that a later open replaced.
  std::shared_ptr<library_db::DbState> state;
  const library_db::DbSlot& slot;
  // Where the open moved an unusable file, repeated in a damaged status.
  std::optional<std::string> moved_aside;
  events::EventSink& events;
  const Clock& clock;
  Sleeper& sleeper;
  // Hands each new automatic copy to the backup destinations; the caller goes on at once.
  std::function<void(events::EventSink& events, const std::filesystem::path& copy)> copy_made{};
};

// Runs passes until the sleeper says the program stops or the state was replaced.
void lifecycle_worker(const WorkerContext& context);

} // namespace tessalytack::lifecycle
