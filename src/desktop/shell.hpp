// The desktop program's shell: GTK main loop, window and web view. Main thread only.
#pragma once

namespace tessalytack::desktop {

// Runs the desktop program and gives its exit code.
int run_shell(int argc, char** argv);

} // namespace tessalytack::desktop
