// Blocking work over a real library file: steps run on the blocking pool, writes serialise, a step
// that throws is rolled back and fails only its own call, a poisoned lock refuses; and the events
// that bodies emit reach the page before their answers.
#include "commands/command.hpp"
#include "commands/headless.hpp"
#include "commands/with_library.hpp"
#include "db/transaction.hpp"
#include "library/search/short_words.hpp"
#include "library_db/library_functions.hpp"
#include "library_db/settings.hpp"
#include "offline/library_effects.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tessalytack::commands {
namespace {

using error::CommandError;
using namespace std::chrono_literals;

// Reads the counter, waits, writes it back one higher: two unserialised calls would both write 1.
std::expected<std::int64_t, CommandError> probe_increment(std::shared_ptr<library_db::DbState> state) {
  return with_library(std::move(state), [](db::Connection& connection) -> std::expected<std::int64_t, db::DbError> {
    auto stored = library_db::read_setting(connection, "probe_counter");
    const std::int64_t next = (stored ? std::stoll(*stored) : 0) + 1;
    std::this_thread::sleep_for(30ms);
    TRY(library_db::write_setting(connection, "probe_counter", std::to_string(next)));
    return next;
  });
}

std::expected<void, CommandError> probe_write_then_throw(std::shared_ptr<library_db::DbState> state) {
  return with_library(std::move(state), [](db::Connection& connection) -> std::expected<void, db::DbError> {
    // Begun by hand, so nothing but the step's own clean-up can end it.
    TRY(connection.execute_batch("BEGIN"));
    TRY(library_db::write_setting(connection, "probe_half", "written"));
    throw std::runtime_error("half way");
  });
}

std::expected<std::size_t, CommandError> probe_journal_then_throw(std::shared_ptr<library_db::DbState> state) {
  return with_library_and_journal(
      std::move(state), [](library::UndoJournal& journal, db::Connection&) -> std::expected<std::size_t, db::DbError> {
        (void)journal.append(records::UndoAction::edit, {library::JournalChange{1, {}, {}}});
        throw std::runtime_error("after the journal");
      });
}

std::expected<std::size_t, CommandError> probe_journal_size(std::shared_ptr<library_db::DbState> state) {
  return with_library_and_journal(
      std::move(state), [](library::UndoJournal& journal, db::Connection&) -> std::expected<std::size_t, CommandError> {
        return journal.entries().size();
      });
}

std::expected<Json, CommandError> probe_setting(std::shared_ptr<library_db::DbState> state, std::string key) {
  return with_library(std::move(state), [&](db::Connection& connection) -> std::expected<Json, CommandError> {
    auto value = library_db::read_setting(connection, key);
    return value ? Json(*value) : Json(nullptr);
  });
}

std::expected<bool, CommandError> probe_step_thread(std::shared_ptr<library_db::DbState> state) {
  const auto task_thread = std::this_thread::get_id();
  return with_library(std::move(state), [&](db::Connection&) -> std::expected<bool, CommandError> {
    return io::Runtime::on_blocking_pool() && std::this_thread::get_id() != task_thread;
  });
}

constexpr CommandDescriptor kProbes[] = {
    as_task<probe_increment, "state">("probe_increment"),
    as_task<probe_write_then_throw, "state">("probe_write_then_throw"),
    as_task<probe_journal_then_throw, "state">("probe_journal_then_throw"),
    as_task<probe_journal_size, "state">("probe_journal_size"),
    as_task<probe_setting, "state", "key">("probe_setting"),
    as_task<probe_step_thread, "state">("probe_step_thread"),
};

class LibraryWork : public ::testing::Test {
protected:
  LibraryWork()
      : state_(library_db::db_state_new(testing::open_fresh_library(dir_ / "tessalytack.db"),
                                        std::make_shared<offline::LibraryEffects>(),
                                        tessalytack::testing::test_runtime().make_serial())) {
    states_.manage(state_);
  }

  CallAnswer call(std::string_view name, Json args = Json::object()) {
    return call_command(probes_, name, std::move(args));
  }

  testing::TempDir dir_;
  std::shared_ptr<library_db::DbState> state_;
  RecordingSink events_;
  States states_;
  App app_{events_, states_, tessalytack::testing::test_runtime()};
  Dispatcher probes_{kProbes, app_};
  Dispatcher program_{command_table(), app_};
};

TEST_F(LibraryWork, StepsRunOnTheBlockingPoolNotOnTheCallersThread) {
  EXPECT_EQ(call("probe_step_thread"), (CallAnswer{true, Json(true)}));
}

TEST_F(LibraryWork, TwoWritesAtTheSameMomentRunOneAfterTheOther) {
  std::optional<CallAnswer> first;
  std::thread other([&] { first = call("probe_increment"); });
  const CallAnswer second = call("probe_increment");
  other.join();
  ASSERT_TRUE(first && first->resolved && second.resolved);
  // Each saw the other's write or was seen by it.
  EXPECT_EQ(std::set<std::int64_t>({first->value.get<std::int64_t>(), second.value.get<std::int64_t>()}),
            (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(call("probe_setting", Json{{"key", "probe_counter"}}), (CallAnswer{true, Json("2")}));
}

TEST_F(LibraryWork, AStepThatThrowsFailsOnlyItsOwnCallAndIsRolledBack) {
  EXPECT_EQ(call("probe_write_then_throw"),
            (CallAnswer{false, Json::parse(R"({"code":"internal","message":"the library step failed: half way"})")}));
  // The next call works and sees nothing of the half-done write.
  EXPECT_EQ(call("probe_setting", Json{{"key", "probe_half"}}), (CallAnswer{true, Json(nullptr)}));
  EXPECT_EQ(call("probe_increment"), (CallAnswer{true, Json(1)}));

  EXPECT_EQ(call("probe_journal_then_throw"),
            (CallAnswer{false,
                        Json::parse(R"({"code":"internal","message":"the library step failed: after the journal"})")}));
  // The entry of the rolled-back change is gone with it.
  EXPECT_EQ(call("probe_journal_size"), (CallAnswer{true, Json(0)}));
  EXPECT_EQ(call_command(program_, "get_bookmark_ids", Json{{"query", Json::object()}}),
            (CallAnswer{true, Json::array()}));
}

TEST_F(LibraryWork, APoisonedConnectionAnswersThePoisonedLockText) {
  {
    auto held = state_->conn();
    ASSERT_TRUE(held.has_value());
    held->poison();
  }
  const CallAnswer poisoned{
      false, Json::parse(R"({"code":"internal","message":"poisoned lock: another task failed inside"})")};
  EXPECT_EQ(call("probe_increment"), poisoned);
  EXPECT_EQ(call("probe_journal_size"), poisoned);
  EXPECT_EQ(call_command(program_, "get_bookmarks", Json{{"query", Json::object()}}), poisoned);
}

TEST_F(LibraryWork, EventsOfABodyArriveBeforeItsAnswer) {
  // One log for events and the answer, in the order they were made.
  struct Log final : events::EventSink {
    std::mutex mutex;
    std::vector<std::string> seen;
    void emit(events::EventName event, Json) override {
      const std::lock_guard lock(mutex);
      seen.emplace_back(events::event_name(event));
    }
  } log;
  struct LoggedReply final : ReplyTarget {
    Log& log;
    std::promise<void>& done;
    LoggedReply(Log& to, std::promise<void>& finished) : log(to), done(finished) {}
    void resolve(Json value) override { add("answer " + value.dump()); }
    void reject(Json value) override { add("refused " + value.dump()); }
    void add(std::string line) {
      {
        const std::lock_guard lock(log.mutex);
        log.seen.push_back(std::move(line));
      }
      done.set_value();
    }
  };
  const App app(log, states_, tessalytack::testing::test_runtime());
  const Dispatcher dispatcher(command_table(), app);
  std::promise<void> done;
  Call call{"rebuild_search_index", Json::object(), Reply(std::make_unique<LoggedReply>(log, done))};
  ASSERT_TRUE(dispatcher.invoke(call));
  done.get_future().wait();
  EXPECT_EQ(log.seen, (std::vector<std::string>{"library-invalidated", "answer 0"}));
}

TEST_F(LibraryWork, BookmarkListCommandsAnswerThroughTheProgramTable) {
  const CallAnswer page = call_command(program_, "get_bookmarks", Json{{"query", {{"limit", 50}}}});
  ASSERT_TRUE(page.resolved) << page.value.dump();
  EXPECT_EQ(page.value["items"], Json::array());
  EXPECT_EQ(page.value["total"], 0);
  EXPECT_EQ(call_command(program_, "get_bookmarks", Json::object()),
            (CallAnswer{false, Json("invalid args `query` for command `get_bookmarks`: command get_bookmarks missing "
                                    "required key query")}));
}

// The copy that short words are looked for in is made in a step of its own once the first page
// has been answered, so that the first one-letter keystroke finds it made.
TEST_F(LibraryWork, TheFirstPageIsFollowedByTheCopyForShortWords) {
  const auto kept = [&] {
    return MUST(with_library(state_, [](db::Connection& connection) -> std::expected<bool, CommandError> {
      return library::short_words_kept(connection);
    }));
  };
  EXPECT_FALSE(kept());
  ASSERT_TRUE(call_command(program_, "get_bookmarks", Json{{"query", {{"limit", 50}}}}).resolved);
  EXPECT_TRUE(kept());
  const CallAnswer keystroke =
      call_command(program_, "get_bookmarks", Json{{"query", {{"limit", 50}, {"search", "w"}}}});
  ASSERT_TRUE(keystroke.resolved) << keystroke.value.dump();
  EXPECT_EQ(keystroke.value["total"], 0);
}

// A search of one word of a million characters queues on the library executor like any other
// step: it answers nothing, and a keystroke's search queued behind it answers too.
TEST_F(LibraryWork, ASearchQueuedBehindAHugeWordAnswers) {
  std::optional<CallAnswer> huge;
  std::thread first([&] {
    huge = call_command(program_, "get_bookmark_ids", Json{{"query", {{"search", std::string(1'000'000, 'w')}}}});
  });
  const CallAnswer keystroke =
      call_command(program_, "get_bookmarks", Json{{"query", {{"limit", 50}, {"search", "wo"}}}});
  first.join();
  ASSERT_TRUE(huge && huge->resolved) << (huge ? huge->value.dump() : "");
  EXPECT_EQ(huge->value, Json::array());
  ASSERT_TRUE(keystroke.resolved) << keystroke.value.dump();
  EXPECT_EQ(keystroke.value["items"], Json::array());
}

// A write into a file that this process cannot write says so and names the file, so the page does
// not call the library damaged; a library made query-only after a damage check keeps its record.
TEST_F(LibraryWork, WritesRefusedByTheFileNameTheFile) {
  const std::filesystem::path file = dir_ / "tessalytack.db";
  // As SQLite opens a file this process may only read, with the functions the library's SQL calls.
  db::Connection reader = MUST(db::Connection::open(file, db::OpenMode::ReadOnly));
  MUST(library_db::register_library_functions(reader));
  auto read_only = library_db::db_state_new(std::move(reader), std::make_shared<offline::LibraryEffects>(),
                                            tessalytack::testing::test_runtime().make_serial());
  States states;
  states.manage(read_only);
  const App app{events_, states, tessalytack::testing::test_runtime()};
  const Dispatcher program{command_table(), app};
  const Json args{{"url", "https://example.com/a"}, {"tags", Json::array()}};

  const CallAnswer unwritable = call_command(program, "add_bookmark", args);
  ASSERT_TRUE(unwritable.value.is_object()) << unwritable.value.dump();
  EXPECT_EQ(unwritable.value.value("code", ""), "read_only");
  EXPECT_EQ(unwritable.value.value("detail", ""), "library_not_writable");
  EXPECT_EQ(unwritable.value.value("message", ""), "The library file cannot be written: " + file.string());

  ASSERT_TRUE((*state_->conn())->execute_batch("PRAGMA query_only = 1"));
  const CallAnswer query_only = call_command(program_, "add_bookmark", args);
  EXPECT_FALSE(query_only.resolved);
  EXPECT_EQ(query_only.value.value("code", ""), "read_only");
  EXPECT_FALSE(query_only.value.contains("detail")) << query_only.value.dump();
}

// A library file removed, or replaced by another, while the program runs takes no more writes:
// they would be acknowledged into a file nobody can reach again. Reads still answer.
TEST_F(LibraryWork, WritesIntoALibraryFileRemovedOrReplacedAreRefused) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
      {"replaced",
       [](const std::filesystem::path& file) {
         const std::filesystem::path other = file.parent_path() / "other.db";
         (void)testing::open_fresh_library(other);
         std::filesystem::rename(other, file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path file = dir / "tessalytack.db";
    auto state =
        library_db::db_state_new(testing::open_fresh_library(file), std::make_shared<offline::LibraryEffects>(),
                                 tessalytack::testing::test_runtime().make_serial());
    States states;
    states.manage(state);
    App app{events_, states, tessalytack::testing::test_runtime()};
    // The added link's page is never looked up here.
    app.set_preview_fetch(
        [](std::string, std::move_only_function<void(records::PagePreview)> done) { done(records::PagePreview{}); });
    const Dispatcher program{command_table(), app};
    const CallAnswer before =
        call_command(program, "add_bookmark", Json{{"url", "https://example.com/before"}, {"tags", Json::array()}});
    ASSERT_TRUE(before.resolved) << before.value.dump();
    c.change(file);

    const CallAnswer refused =
        call_command(program, "add_bookmark", Json{{"url", "https://example.com/after"}, {"tags", Json::array()}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value.value("code", ""), "read_only");
    EXPECT_EQ(refused.value.value("detail", ""), "library_file_moved");
    EXPECT_EQ(refused.value.value("message", ""),
              "The library file was removed or replaced while the program ran: " + file.string());
    const CallAnswer listed = call_command(program, "get_bookmarks", Json{{"query", Json::object()}});
    ASSERT_TRUE(listed.resolved) << listed.value.dump();
    EXPECT_EQ(listed.value.at("items").size(), 1u);
  }
}

} // namespace
} // namespace tessalytack::commands
