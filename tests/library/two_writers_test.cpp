// Two processes writing one library at the same moment: each write that reads before it writes
// waits for the other's commit within the busy timeout instead of failing, and nothing is lost.
#include "capture/capture_save.hpp"
#include "library/collections/collections.hpp"
#include "library_state/library_connection.hpp"

#include "db/rows.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace tessalytack::library {
namespace {

constexpr int kLinks = 300;
constexpr int kCollections = 20;

// The writes of one writer; the number of those that failed.
int write_all(const std::filesystem::path& file, std::string_view writer) {
  auto connection = library_state::open_library_connection(file, db::OpenMode::ReadWrite);
  if (!connection)
    return kLinks + kCollections;
  int failed = 0;
  for (int i = 0; i < kLinks; ++i) {
    // A breath between writes: SQLite's busy wait is not fair, and a writer that never lets go
    // could starve the other past any timeout, which is not what this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const capture::CaptureRequest link{.url = fmt::format("https://{}.example/{}", writer, i),
                                       .tags = std::vector<std::string>{"shared"}};
    if (!capture::save_captured_link(*connection, link, BookmarkSource::app))
      ++failed;
    if (i % (kLinks / kCollections) == 0 && !create_collection_checked(*connection, fmt::format("{} {}", writer, i),
                                                                       std::nullopt, std::nullopt, std::nullopt))
      ++failed;
  }
  return failed;
}

TEST(TwoWriters, NeitherIsRefusedAndNothingIsLost) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "tessalytack.db";
  (void)testing::open_fresh_library(file);

  // Both start together: the child waits for the parent's byte.
  std::array<int, 2> start{};
  ASSERT_EQ(::pipe(start.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(start[1]);
    char go = 0;
    if (::read(start[0], &go, 1) != 1)
      ::_exit(255);
    ::_exit(std::min(write_all(file, "second"), 254));
  }
  ::close(start[0]);
  ASSERT_EQ(::write(start[1], "g", 1), 1);
  ::close(start[1]);
  const int failed_here = write_all(file, "first");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));

  EXPECT_EQ(failed_here, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "writes of the other process failed";
  auto connection = MUST(library_state::open_library_connection(file, db::OpenMode::ReadWrite));
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks")), 2 * kLinks);
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM collections")), 2 * kCollections);
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmark_tags")), 2 * kLinks);
}

} // namespace
} // namespace tessalytack::library
