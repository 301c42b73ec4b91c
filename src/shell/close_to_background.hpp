// What a close request of the window `main` does: close (and end the program), hide the window,
// or keep it and let the page explain that the program keeps running. Any thread.
#pragma once

#include <atomic>
#include <functional>

namespace tessalytack::shell {

// The two interface flags, copied from the settings when the library opens and changed by the
// close commands; read and written without a lock.
struct InterfaceFlags {
  std::atomic<bool> close_to_tray{true};
  std::atomic<bool> background_explained{false};
};

enum class CloseOutcome { close, hide, explain };

// `flags` is null while the library is not open. `tray_host_present` is asked only when needed.
[[nodiscard]] CloseOutcome close_outcome(const InterfaceFlags* flags, const std::function<bool()>& tray_host_present);

} // namespace tessalytack::shell
