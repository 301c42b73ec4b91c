#include "desktop/shell.hpp"

#include "base/diag.hpp"

namespace tessalytack::desktop {

int run_shell(int, char**) {
  diag("Tessaly Tack: the desktop window is not built yet");
  return 1;
}

} // namespace tessalytack::desktop
