// What a close request of the window `main` does: close (and end the program), hide the window,
// or keep it and let the page explain that the program keeps running. Any thread.
#pragma once

#include "library_db/db_state.hpp"

#include <functional>

namespace tessalytack::shell {

enum class CloseOutcome { close, hide, explain };

// `state` is null while the library is not open; its flags are read without a lock.
// `tray_host_present` is asked only when needed.
[[nodiscard]] CloseOutcome close_outcome(const library_db::DbState* state,
                                         const std::function<bool()>& tray_host_present);

} // namespace tessalytack::shell
