// The two pools behind the commands: the task runtime's workers, which run task commands and
// wait for their steps, and the blocking pool, which runs the steps that touch the library or
// files. The only hops onto them are spawn_task() and run_blocking(). Any thread.
#pragma once

#include <functional>

namespace tessalytack::commands {

// Runs `task` on a worker of the task runtime; nobody awaits it.
void spawn_task(std::move_only_function<void()> task);

// Runs `step` on the blocking pool. A step dropped without running (the program is ending) is
// destroyed unrun, which its owner sees as a cancelled step.
void run_blocking(std::move_only_function<void()> step);

// Whether the caller runs on a thread of the blocking pool; steps never wait for other steps.
[[nodiscard]] bool on_blocking_pool();

// The end of the program: lets the tasks and steps that run finish, drops those not yet started
// and refuses later ones. Called once the page can no longer call, before what the tasks report
// to goes away.
void stop_runtime();

} // namespace tessalytack::commands
