// The diagnostics seam: one line each, whole across threads, and standard error again once the
// capture is gone.
#include "base/diag.hpp"

#include "support/captured_diag.hpp"

#include <gmock/gmock.h>

#include <thread>
#include <vector>

namespace tessalytack {
namespace {

using ::testing::ElementsAre;

TEST(Diag, ACaptureTakesEachLineWholeAndHandsBackStandardError) {
  {
    testing::CapturedDiag captured;
    diag("Tessaly Tack: the update check failed: {}", "no connection");
    // The line feed and the carriage return each become one space, so the text "two\nlines\rin
    // one" comes out as a single line, "two lines in one".
    diag("two\nlines\rin one");
    EXPECT_THAT(captured.lines(),
                ElementsAre("Tessaly Tack: the update check failed: no connection", "two lines in one"));
  }
  ::testing::internal::CaptureStderr();
  // The capture ended with the block above, so this line must reach standard error, with one line
  // feed added at its end.
  diag("Sweeping the feed cache failed: {}", "disk I/O error");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Sweeping the feed cache failed: disk I/O error\n");
}

TEST(Diag, LinesFromManyThreadsStayWhole) {
  testing::CapturedDiag captured;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        diag("thread {} line {}", t, i);
    });
  // Destroying a std::jthread joins it, so every thread has finished before the lines are read.
  threads.clear();
  const std::vector<std::string> lines = captured.lines();
  // Four threads with 100 lines each make 400. A torn or merged line would change this count or
  // fail the pattern below.
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines)
    EXPECT_THAT(line, ::testing::MatchesRegex("thread [0-3] line [0-9]+"));
}

} // namespace
} // namespace tessalytack
