#include "commands/runtime.hpp"

#include <algorithm>
#include <thread>

namespace tessalytack::commands {
namespace {

struct ProgramRuntime {
  // Task threads mostly wait for their steps or for dialogs, so there are more of them than cores.
  io::Runtime runtime{{.io_threads = 2,
                       .blocking_threads = 8,
                       .task_threads = std::max<std::size_t>(8, std::thread::hardware_concurrency())}};
  io::Serial library = runtime.make_serial();
};

ProgramRuntime& program() {
  // Never destroyed: a task may still hand work over while the process exits.
  static auto* instance = new ProgramRuntime;
  return *instance;
}

} // namespace

io::Runtime& program_runtime() { return program().runtime; }

void spawn_task(std::move_only_function<void()> task) { program().runtime.run_task(std::move(task)); }

void run_blocking(std::move_only_function<void()> step) { program().runtime.run_blocking(std::move(step)); }

void run_library_step(std::move_only_function<void()> step) { program().library.run(std::move(step)); }

bool on_blocking_pool() { return io::Runtime::on_blocking_pool(); }

bool on_library_step() { return program().library.running_here(); }

void stop_runtime() { program().runtime.stop(); }

} // namespace tessalytack::commands
