// The desktop program: command-line modes, then the window with the interface and its bridge,
// then the GTK main loop. Main thread only.
#pragma once

namespace tessalytack::desktop {

// Runs the desktop program and gives its exit status.
int run_shell(int argc, char** argv);

} // namespace tessalytack::desktop
