#include "commands/dispatch.hpp"
#include "db/rows.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library_files.hpp"
#include "library_state/paths.hpp"
#include "records/json_form.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::library_open {
namespace {

using commands::Json;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordedEvents final : public commands::EventSink {
public:
  void emit(std::string_view event, Json payload) override {
    const std::lock_guard lock(mutex_);
    seen_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }

  // The events once there are `count` of them; fails the test after the time limit.
  std::vector<std::pair<std::string, Json>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return seen_.size() >= count; })) << "waited for " << count;
    return seen_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> seen_;
};

class Answer final : public commands::ReplyTarget {
public:
  explicit Answer(std::optional<std::pair<bool, Json>>& slot) : slot_(slot) {}
  void resolve(Json value) override { slot_.emplace(true, std::move(value)); }
  void reject(Json value) override { slot_.emplace(false, std::move(value)); }

private:
  std::optional<std::pair<bool, Json>>& slot_;
};

// Runs one command of the program's table and gives its answer: resolved?, value.
std::pair<bool, Json> call(LibraryOpen& opener, commands::EventSink& events, std::string name) {
  const commands::Dispatcher dispatcher(commands::command_table(), commands::CommandContext{events, &opener});
  std::optional<std::pair<bool, Json>> answer;
  commands::Call call{std::move(name), Json::object(), commands::Reply(std::make_unique<Answer>(answer))};
  EXPECT_TRUE(dispatcher.invoke(call));
  return answer.value_or(std::pair{false, Json("no answer")});
}

const Json kReady = Json::parse(R"({"state":"ready","damaged":false,"moved_aside":null})");

TEST(LibraryOpen, OpensAfterTheHoldIsLiftedAndTellsReadyOnce) {
  TempDir dir;
  lifecycle::Lifecycle lifecycle;
  lifecycle.set_hold_open(true);
  RecordedEvents events;
  LibraryOpen opener(
      library_state::Library::make(library_state::LibraryPaths::for_library_file(dir / "data" / "tessalytack.db")),
      lifecycle);
  opener.spawn(events);
  // The status is opening before anything is opened; the page reads it rather than hears it.
  EXPECT_EQ(call(opener, events, "get_library_status"), std::pair(true, Json::parse(R"({"state":"opening"})")));
  EXPECT_EQ(opener.database().current(), nullptr);

  lifecycle.set_hold_open(false);
  const auto seen = events.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::pair(std::string("library-status"), kReady));
  EXPECT_EQ(call(opener, events, "get_library_status"), std::pair(true, kReady));
  ASSERT_NE(opener.database().current(), nullptr);
  EXPECT_TRUE(fs::exists(dir / "data" / "tessalytack.db"));

  // A ready library is not opened a second time.
  EXPECT_EQ(call(opener, events, "retry_library"), std::pair(true, Json(nullptr)));
  opener.join();
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST(LibraryOpen, LockedLibraryFailsAndOpensOnRetryOnceReleased) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  testing::make_library(file, 15);
  lifecycle::Lifecycle lifecycle;
  RecordedEvents events;
  LibraryOpen opener(library_state::Library::make(library_state::LibraryPaths::for_library_file(file)), lifecycle);

  testing::while_locked_by_another_process(file, [&] {
    opener.spawn(events);
    const auto seen = events.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "library-status");
    EXPECT_EQ(seen[0].second.value("state", ""), "failed");
    EXPECT_EQ(seen[0].second.value("code", ""), "DB_LOCKED");
    EXPECT_EQ(seen[0].second.value("database", ""), file.string());
    EXPECT_EQ(call(opener, events, "get_library_status"), std::pair(true, seen[0].second));
    EXPECT_EQ(opener.database().current(), nullptr);
  });

  EXPECT_EQ(call(opener, events, "retry_library"), std::pair(true, Json(nullptr)));
  const auto seen = events.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::pair(std::string("library-status"), kReady));
  EXPECT_NE(opener.database().current(), nullptr);
}

TEST(LibraryOpen, ReopenReplacesTheDatabaseStateForEveryone) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  lifecycle::Lifecycle lifecycle;
  RecordedEvents events;
  LibraryOpen opener(library_state::Library::make(library_state::LibraryPaths::for_library_file(file)), lifecycle);
  opener.spawn(events);
  events.wait_for(1);
  const std::shared_ptr<db::DbState> first = opener.database().current();
  ASSERT_NE(first, nullptr);

  // A restore that exchanged the file and then failed leaves the status failed; the next open
  // must hand its own connection to every later user.
  fs::rename(file, dir / "replaced.db");
  opener.library().set_status(
      library_state::open_failure_new(library_state::OpenFailureCode::DB_OPEN_FAILED, "the restore failed", file));
  ASSERT_TRUE(opener.retry(events));
  EXPECT_EQ(events.wait_for(2).back().second, kReady);
  const std::shared_ptr<db::DbState> second = opener.database().current();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  auto conn = second->conn();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(db::query_value<std::int64_t>(**conn, "SELECT count(*) FROM bookmarks"), 0);
  EXPECT_TRUE(fs::exists(file));
}

} // namespace
} // namespace tessalytack::library_open
