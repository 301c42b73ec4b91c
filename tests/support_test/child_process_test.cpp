#include "support/child_process.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using tessalytack::testing::ChildResult;
using tessalytack::testing::run_child;

namespace {

// Alive means it exists and is not a zombie waiting for a parent that may never reap it.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto state = text.rfind(") ");
  return state != std::string::npos && text.at(state + 2) != 'Z' && text.at(state + 2) != 'X';
}

} // namespace

TEST(ChildProcess, ReportsExitStatusAndSeparateOutputs) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> exit_code;
    std::optional<int> term_signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"true"}, 0, {}, "", ""},
      {{"sh", "-c", "printf out; printf err >&2; printf more; exit 3"}, 3, {}, "outmore", "err"},
      {{"sh", "-c", "printf before; kill -TERM $$"}, {}, SIGTERM, "before", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ChildResult result = run_child({.argv = c.argv});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.term_signal, c.term_signal);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(ChildProcess, FeedsStdinAndChangesEnvironment) {
  // Larger than a pipe holds both ways, so input and output must interleave.
  std::string input;
  for (int line = 0; input.size() < (1 << 20); ++line)
    input += std::to_string(line) + "\n";
  ChildResult echoed = run_child({.argv = {"cat"}, .stdin_text = input});
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_TRUE(echoed.out == input) << "cat gave " << echoed.out.size() << " of " << input.size() << " bytes";

  // A child that never reads its input must not take the test down with SIGPIPE.
  EXPECT_EQ(run_child({.argv = {"true"}, .stdin_text = input}).exit_code, 0);

  EXPECT_EQ(run_child({.argv = {"cat"}}).out, "") << "stdin is empty without stdin_text";

  tessalytack::testing::ScopedEnv env;
  env.set("TT_GONE", "still here");
  ChildResult shown = run_child({.argv = {"sh", "-c", "printf '%s|%s' \"$TT_SET\" \"${TT_GONE-unset}\""},
                                 .env = {{"TT_SET", "yes"}, {"TT_GONE", std::nullopt}}});
  EXPECT_EQ(shown.out, "yes|unset");
}

TEST(ChildProcess, TimeoutKillsWholeProcessGroup) {
  // Long enough for the shell to start and print the sleeper's id on a busy machine.
  ChildResult result = run_child({.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .timeout = 3s});
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_EQ(result.exit_code, std::nullopt);
  const int sleeper = std::atoi(result.out.c_str());
  ASSERT_GT(sleeper, 0) << result.out;
  // SIGKILL is sent to the group at once but takes effect when the process next runs.
  for (int tries = 0; tries < 1000 && alive(sleeper); ++tries)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(alive(sleeper));
}
