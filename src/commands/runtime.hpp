// The program's runtime as the commands reach it (io/runtime.hpp): command bodies on its task
// threads, blocking steps on its blocking pool, library steps on the one serial executor of the
// library connection. The hops are spawn_task(), run_blocking() and run_library_step(). Any
// thread.
#pragma once

#include "io/runtime.hpp"

#include <functional>

namespace tessalytack::commands {

// The one runtime of this process. Reached from here because command bodies hand their library
// work to with_library() without a handle to pass on.
[[nodiscard]] io::Runtime& program_runtime();

// Runs `task` on a task thread; nobody awaits it.
void spawn_task(std::move_only_function<void()> task);

// Runs `step` on the blocking pool. A step dropped without running (the program is ending) is
// destroyed unrun, which its owner sees as a cancelled step.
void run_blocking(std::move_only_function<void()> step);

// Runs `step` on the library connection's serial executor, after every step queued before it and
// alone; dropped unrun like run_blocking's.
void run_library_step(std::move_only_function<void()> step);

// Whether the caller runs on a thread of the blocking pool; steps never wait for other steps.
[[nodiscard]] bool on_blocking_pool();
// Whether the caller is the library step that runs now.
[[nodiscard]] bool on_library_step();

// The end of the program: lets the tasks and steps that run finish, drops those not yet started
// and refuses later ones. Called once the page can no longer call, before what the tasks report
// to goes away.
void stop_runtime();

} // namespace tessalytack::commands
