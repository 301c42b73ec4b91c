// Runs a program as a child process for a test, with a time limit, and collects what it wrote.
// Any thread; each call blocks until the child and everything in its process group is done or killed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::testing {

struct ChildRun {
  // argv[0] is looked up in PATH when it has no slash; no shell is involved.
  std::vector<std::string> argv{};
  // Changes to this process's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env{};
  // Written to the child's standard input, which is then closed; without it, stdin is /dev/null.
  std::optional<std::string> stdin_text{};
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct ChildResult {
  std::optional<int> exit_code;   // when the child exited
  std::optional<int> term_signal; // when a signal ended it
  // The child's process group was killed because it outran the timeout.
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Fails the test (and gives a result with neither exit code nor signal) when the child cannot start.
[[nodiscard]] ChildResult run_child(const ChildRun& run);

} // namespace tessalytack::testing
