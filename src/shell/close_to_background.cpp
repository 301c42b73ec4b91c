/*
 * Reads the flags before asking for a tray host; a missing state or a cleared close_to_tray closes
 * at once.
 */
#include "shell/close_to_background.hpp"

namespace tessalytack::shell {

CloseOutcome close_outcome(const library_db::DbState* state, const std::function<bool()>& tray_host_present) {
  if (!state || !state->close_to_tray.load())
    return CloseOutcome::close;
  if (state->background_explained.load() || tray_host_present())
    return CloseOutcome::hide;
  return CloseOutcome::explain;
}

} // namespace tessalytack::shell
