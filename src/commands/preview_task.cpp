#include "commands/preview_task.hpp"

#include "commands/events.hpp"
#include "commands/runtime.hpp"

namespace tessalytack::commands {

void start_preview_task(const App& app, std::shared_ptr<db::DbState> state,
                        std::vector<library::StarterPreviewTarget> targets) {
  if (targets.empty())
    return;
  // The fetches wait on the network, so no lock is held for them; the lock is taken only for each
  // single store.
  run_blocking(
      [state = std::move(state), fetch = app.preview_fetch(), sink = &app.sink(), targets = std::move(targets)] {
        library::fetch_starter_previews(*state, targets, fetch, [sink](const records::ChangeEvent& change) {
          Emitter(*sink).bookmark_changed(change);
        });
      });
}

} // namespace tessalytack::commands
