/*
 * Checks the sync log from the appending call to the files on disk. Appended lines go to a bounded
 * queue, from which a writer puts them in sync.log in batches, and to a ring of recent lines that
 * tail() can fall back on. A batch that would take the file past its limit first moves it to
 * sync.log.1. Since writing happens in the background, a test calls flush() before it looks at a
 * file.
 */
#include "base/files.hpp"
#include "sync_service/sync_log.hpp"

#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>

namespace tessalytack::sync_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const UtcClockTime kStart = UtcClockTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 9h + 30min + 5s);

std::string text_of(const fs::path& path) {
  auto read = files::read(path);
  return read ? *read : std::string("<missing>");
}

// Counts line feeds, so a last line without one isn't included.
std::size_t line_count(const fs::path& path) {
  const std::string text = text_of(path);
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

class SyncLogTest : public ::testing::Test {
protected:
  std::shared_ptr<SyncLog> make(SyncLogOptions options = {}) { return SyncLog::create(dir_.path(), clock_, options); }
  fs::path log_path() const { return dir_ / "sync.log"; }
  fs::path old_path() const { return dir_ / "sync.log.1"; }

  testing::TempDir dir_;
  testing::FakeClock clock_{kStart};
};

TEST_F(SyncLogTest, WritesOneCleanLinePerText) {
  const auto log = make();
  // Half past the sixth second is stamped 06, cut and not rounded. The carriage return and the
  // line feed each become a blank, which is why two are expected.
  log->append(kStart + 1500ms, "two\r\nwords");
  // Stamped by the clock, so this line shows an earlier second than the one above it: the file
  // keeps the order of appending. Other control characters are spelled out, so none reaches a
  // terminal.
  log->append_now("bell\x07 esc\x1b[0m c1\xC2\x85 end");
  log->flush(5s);
  EXPECT_EQ(text_of(log_path()), "2024-05-01T09:30:06Z two  words\n"
                                 "2024-05-01T09:30:05Z bell\\x07 esc\\x1b[0m c1\\u0085 end\n");
}

TEST_F(SyncLogTest, AFirstBatchOverTheLimitIsWrittenWholeAndTheNextRotates) {
  const auto log = make();
  // Over the size limit by itself. There is nothing in the file to move away yet, so it is written
  // whole.
  const std::string big(262'200, 'x');
  log->append_now(big);
  log->flush(5s);
  // 20 characters of stamp and a blank, the text, and a line feed: 262,222 bytes.
  EXPECT_EQ(fs::file_size(log_path()), 21 + big.size() + 1);
  EXPECT_FALSE(fs::exists(old_path()));
  log->append_now("next");
  log->flush(5s);
  EXPECT_EQ(fs::file_size(old_path()), 21 + big.size() + 1);
  EXPECT_EQ(text_of(log_path()), "2024-05-01T09:30:05Z next\n");
}

TEST_F(SyncLogTest, ABatchThatWouldPassTheLimitRotatesOverTheOlderFile) {
  // With the new line's 100 bytes this comes to 262,200, past the limit, so the file has to move
  // before the write.
  ASSERT_TRUE(files::replace(log_path(), std::string(262'100, 'o')));
  ASSERT_TRUE(files::replace(old_path(), "oldest"));
  const auto log = make();
  // 21 bytes of stamp and space, 78 of text, a line feed: 100 bytes.
  log->append_now(std::string(78, 'n'));
  log->flush(5s);
  EXPECT_EQ(fs::file_size(old_path()), 262'100U);
  EXPECT_EQ(fs::file_size(log_path()), 100U);
}

TEST_F(SyncLogTest, LinesThatFindTheQueueFullAreCountedBeforeTheNextLine) {
  std::latch hold(1);
  bool first = true;
  // Only the first batch waits, which holds the writer while the loop fills the queue.
  const auto log = make({.before_batch = [&] {
    if (std::exchange(first, false))
      hold.wait();
  }});
  for (int i = 0; i < 1500; ++i)
    log->append_now(fmt::format("line {}", i));
  // Has to come before the flush, which would otherwise wait on a writer that is still held.
  hold.count_down();
  log->flush(5s);
  log->append_now("after");
  log->flush(5s);

  const auto counts = log->counts();
  EXPECT_EQ(counts.appended, 1501U);
  EXPECT_EQ(counts.written + counts.dropped, counts.appended);
  EXPECT_EQ(counts.written, 1025U);
  const std::string text = text_of(log_path());
  EXPECT_NE(text.find("Z line 1023\n2024-05-01T09:30:05Z 476 lines dropped: the log fell behind\n"
                      "2024-05-01T09:30:05Z after\n"),
            std::string::npos);
  EXPECT_EQ(line_count(log_path()), 1026U);
  // The recent lines still hold the last of everything appended.
  fs::remove(log_path());
  // With the file gone the ring alone answers, and it holds 200 lines however many are asked for:
  // 1301 to 1499 and "after". Those were all dropped from the file except the last, so the ring
  // takes a line even when the queue is full.
  const auto ring = log->tail(500);
  ASSERT_EQ(ring.size(), 200U);
  EXPECT_EQ(ring.back(), "2024-05-01T09:30:05Z after");
  EXPECT_EQ(ring.front(), "2024-05-01T09:30:05Z line 1301");
}

// Appenders racing for a small queue, with a writer that falls behind: each line is written once
// at most and in its thread's order, and the notices add up to what was dropped.
TEST_F(SyncLogTest, ManyThreadsAtOnceLoseNoLineUncounted) {
  constexpr int kThreads = 8;
  constexpr int kLines = 5'000;
  // The huge limit rules out rotation, so all lines end up in one file. Sixteen places and a pause
  // before each batch make sure that lines are dropped.
  const auto log =
      make({.size_limit = 1 << 30, .queue_room = 16, .before_batch = [] { std::this_thread::sleep_for(50us); }});
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = 0; i < kLines; ++i)
        log->append_now(fmt::format("t{} {}", t, i));
    });
  for (auto& thread : threads)
    thread.join();
  log->flush(5s);
  // The notice of the last lines lost comes before the next line that gets in.
  log->append_now("end");
  log->flush(5s);

  const auto counts = log->counts();
  EXPECT_EQ(counts.appended, kThreads * kLines + 1U);
  EXPECT_EQ(counts.written + counts.dropped, counts.appended);
  EXPECT_GT(counts.dropped, 0U);

  const std::regex line_pattern("2024-05-01T09:30:05Z t([0-9]) ([0-9]+)");
  const std::regex notice_pattern("2024-05-01T09:30:05Z ([0-9]+) lines dropped: the log fell behind");
  std::vector<int> last(kThreads, -1);
  std::uint64_t lines = 0;
  std::uint64_t told = 0;
  std::istringstream file(text_of(log_path()));
  std::string line;
  std::smatch match;
  while (std::getline(file, line)) {
    if (std::regex_match(line, match, notice_pattern)) {
      told += std::stoull(match[1]);
      continue;
    }
    ++lines;
    if (line == "2024-05-01T09:30:05Z end")
      continue;
    ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
    const int thread = std::stoi(match[1]);
    const int number = std::stoi(match[2]);
    // Gaps are fine, as lines may be dropped, but a repeat or a step back is not.
    EXPECT_GT(number, last[thread]) << line;
    last[thread] = number;
  }
  // Notices are left out of this count and "end" is in it, as in the log's own counts.
  EXPECT_EQ(lines, counts.written);
  EXPECT_EQ(told, counts.dropped);
}

TEST_F(SyncLogTest, TheTailTakesTheOlderFileFirstThenTheRing) {
  std::string older;
  for (int i = 0; i < 150; ++i)
    older += fmt::format("old {}\r\n", i);
  std::string current;
  for (int i = 0; i < 100; ++i)
    current += fmt::format("new {}\n", i);
  ASSERT_TRUE(files::replace(old_path(), older));
  ASSERT_TRUE(files::replace(log_path(), current));
  const auto log = make();
  // All 100 new lines fit, so the older file gives its last 100, old 50 to old 149, without their
  // carriage returns.
  const auto lines = log->tail(200);
  ASSERT_EQ(lines.size(), 200U);
  EXPECT_EQ(lines.front(), "old 50");
  EXPECT_EQ(lines[99], "old 149");
  EXPECT_EQ(lines[100], "new 0");
  EXPECT_EQ(lines.back(), "new 99");

  fs::remove(log_path());
  fs::remove(old_path());
  // Neither file can be read now, so the line can only come from the ring. No flush is needed,
  // since the ring has it from the append.
  fs::create_directory(log_path());
  log->append_now("only in the ring");
  EXPECT_EQ(log->tail(200), std::vector<std::string>{"2024-05-01T09:30:05Z only in the ring"});
}

TEST_F(SyncLogTest, ALogDeletedWhileRunningIsMadeAgain) {
  const auto log = make();
  log->flush(5s); // before any line: returns at once
  log->append_now("one");
  log->flush(5s);
  // The writer must notice that its file is gone. If it went on writing to the deleted one, "two"
  // would never show up here.
  fs::remove(log_path());
  log->append_now("two");
  log->flush(5s);
  EXPECT_EQ(text_of(log_path()), "2024-05-01T09:30:05Z two\n");
}

} // namespace
} // namespace tessalytack::sync_service
