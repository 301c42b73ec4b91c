// The dispatcher on raw JSON calls: name selection, argument reading, state lookup and answers,
// with the exact texts the page receives; and the program table's main-thread set.
#include "commands/command.hpp"
#include "commands/headless.hpp"
#include "open_requests.hpp"
#include "share_queue/share_queue.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

namespace tessalytack::commands {

// Declares small probe commands, each with one kind of parameter or outcome, and calls them with
// JSON text to pin how arguments are read and how results and failures are answered. Descriptors
// made by as_task and on_main carry the JSON keys in parameter order; the dispatcher finds one by
// name, fills its parameters from the arguments, the managed states or the App, and answers
// through a Reply. Further tests build dispatchers over generated names or over the program's own
// table. The probes share one global, the id of the thread that last ran probe_where.
enum class ProbeMode : std::uint8_t { merge, replace };

// Lists the JSON names in the order of the enumerators. It stands in the namespace of ProbeMode so
// that argument-dependent lookup finds it through the tag's template argument.
constexpr auto json_form(std::type_identity<ProbeMode>) { return records::enumeration<ProbeMode>("merge", "replace"); }

namespace {

using error::CommandError;

struct ProbeState {
  int value = 7;
};

std::expected<Json, CommandError> probe_id(std::int64_t id) { return Json(id); }
std::expected<Json, CommandError> probe_ticket(std::uint32_t ticket) { return Json(ticket); }
std::expected<Json, CommandError> probe_two(std::int64_t id, std::string name) {
  return Json{{"id", id}, {"name", name}};
}
// A missing key and an explicit null both arrive as an empty optional, while a value of the wrong
// type is still refused: {"collectionId":"3"} is an error, not "absent".
std::expected<Json, CommandError> probe_optional(std::optional<std::int64_t> collection_id) {
  return collection_id ? Json(*collection_id) : Json("absent");
}
std::expected<bool, CommandError> probe_flag(bool enabled) { return enabled; }
std::expected<double, CommandError> probe_progress(double progress) { return progress; }
// Answers letters that differ from the JSON names, so the test sees that the parsed enumerator
// reached the body and not an echo of the argument.
std::expected<Json, CommandError> probe_mode(ProbeMode mode) { return Json(mode == ProbeMode::merge ? "m" : "r"); }
// Its parameter is filled from the managed states and not from the call: {"state":1} still answers
// 7.
std::expected<int, CommandError> probe_state(std::shared_ptr<ProbeState> state) { return state->value; }
std::expected<void, CommandError> probe_nothing() { return {}; }
std::expected<void, CommandError> probe_failure() {
  return std::unexpected(error::command_error_new(error::ErrorCode::invalid_request, error::ErrorDetail::empty_title,
                                                  "The title is empty"));
}
// Has no detail, and the answer then leaves the key out altogether instead of sending null.
std::expected<void, CommandError> probe_plain_failure() {
  return std::unexpected(error::command_error_new(error::ErrorCode::not_found, std::nullopt, "gone"));
}
// The exception must not leave the dispatcher; it becomes an internal error whose message carries
// the what() text.
std::expected<void, CommandError> probe_throw() { throw std::runtime_error("boom"); }
// Written by the body on whichever thread runs it. No lock guards it, so a test may read it only
// after call() has returned the answer of that body.
std::thread::id body_thread;
std::expected<void, CommandError> probe_where(const App&) {
  body_thread = std::this_thread::get_id();
  return {};
}

// The strings after each function are matched to its parameters by position, and they are the keys
// the page sends: collection_id is read from "collectionId", so an argument spelled
// "collection_id" counts as absent.
constexpr CommandDescriptor kProbes[] = {
    as_task<probe_id, "id">("probe_id"),
    on_main<probe_ticket, "ticket">("probe_ticket"),
    as_task<probe_two, "id", "name">("probe_two"),
    as_task<probe_optional, "collectionId">("probe_optional"),
    on_main<probe_flag, "enabled">("probe_flag"),
    as_task<probe_progress, "progress">("probe_progress"),
    as_task<probe_mode, "mode">("probe_mode"),
    as_task<probe_state, "state">("probe_state"),
    on_main<probe_nothing>("probe_nothing"),
    as_task<probe_failure>("probe_failure"),
    as_task<probe_plain_failure>("probe_plain_failure"),
    as_task<probe_throw>("probe_throw"),
    on_main<probe_where, "app">("probe_where_main"),
    as_task<probe_where, "app">("probe_where_task"),
};

class Dispatch : public ::testing::Test {
protected:
  // Takes the arguments as text so that number spellings survive up to the parser: 12, 12.0 and
  // 1e2 must be told apart.
  CallAnswer call(std::string_view name, std::string_view args) { return call_command_text(dispatcher_, name, args); }

  RecordingSink events_;
  // Starts empty; a test manages just what it needs, which lets another test call the same probe
  // with its state missing.
  States states_;
  App app_{events_, states_, tessalytack::testing::test_runtime()};
  Dispatcher dispatcher_{kProbes, app_};
};

CallAnswer resolved(Json value) { return {true, std::move(value)}; }
// A refusal by the dispatcher itself is a bare string, whereas a failure of a command body is an
// object with code and message.
CallAnswer refused(std::string text) { return {false, Json(std::move(text))}; }

TEST_F(Dispatch, RawCallsGiveExactlyTheAnswerOrTheRejectionText) {
  states_.manage(std::make_shared<ProbeState>());
  // Each row is a command name, the argument text and the exact answer. The integer rows sit on
  // the borders: 4294967295 is the largest ticket and 4294967296 is refused as a value out of
  // range, while 12.0 is refused for its type although it is a whole number.
  const struct {
    const char* name;
    const char* args;
    CallAnswer expected;
  } cases[] = {
      {"probe_id", R"({"id":12})", resolved(12)},
      {"probe_id", R"({"id":-9223372036854775808})", resolved(INT64_MIN)},
      {"probe_id", R"({"id":9223372036854775807})", resolved(INT64_MAX)},
      {"probe_id", R"({"id":"12"})",
       refused("invalid args `id` for command `probe_id`: invalid type: string \"12\", expected i64")},
      {"probe_id", R"({"id":12.0})",
       refused("invalid args `id` for command `probe_id`: invalid type: floating point `12.0`, expected i64")},
      {"probe_id", R"({"id":1e2})",
       refused("invalid args `id` for command `probe_id`: invalid type: floating point `100.0`, expected i64")},
      {"probe_id", R"({"id":9223372036854775808})",
       refused("invalid args `id` for command `probe_id`: invalid value: integer `9223372036854775808`, expected i64")},
      {"probe_id", R"({"id":null})",
       refused("invalid args `id` for command `probe_id`: invalid type: null, expected i64")},
      {"probe_id", R"({})",
       refused("invalid args `id` for command `probe_id`: command probe_id missing required key id")},
      {"probe_id", R"(null)",
       refused("invalid args `id` for command `probe_id`: command probe_id missing required key id")},
      {"probe_ticket", R"({"ticket":4294967295})", resolved(4294967295u)},
      {"probe_ticket", R"({"ticket":-1})",
       refused("invalid args `ticket` for command `probe_ticket`: invalid value: integer `-1`, expected u32")},
      {"probe_ticket", R"({"ticket":4294967296})",
       refused("invalid args `ticket` for command `probe_ticket`: invalid value: integer `4294967296`, expected u32")},
      {"probe_two", R"({})",
       refused("invalid args `id` for command `probe_two`: command probe_two missing required key id")},
      {"probe_two", R"({"id":1})",
       refused("invalid args `name` for command `probe_two`: command probe_two missing required key name")},
      {"probe_two", R"({"name":"x","id":1,"state":5,"app":1})", resolved(Json{{"id", 1}, {"name", "x"}})},
      {"probe_optional", R"({})", resolved("absent")},
      {"probe_optional", R"({"collectionId":null})", resolved("absent")},
      {"probe_optional", R"({"collectionId":3})", resolved(3)},
      {"probe_optional", R"({"collection_id":3})", resolved("absent")},
      {"probe_optional", R"({"collectionId":"3"})",
       refused("invalid args `collectionId` for command `probe_optional`: invalid type: string \"3\", expected i64")},
      {"probe_flag", R"({"enabled":true})", resolved(true)},
      {"probe_flag", R"({"enabled":1})",
       refused("invalid args `enabled` for command `probe_flag`: invalid type: integer `1`, expected a boolean")},
      {"probe_flag", R"({"enabled":"true"})",
       refused("invalid args `enabled` for command `probe_flag`: invalid type: string \"true\", expected a boolean")},
      {"probe_progress", R"({"progress":1})", resolved(1.0)},
      {"probe_progress", R"({"progress":0.25})", resolved(0.25)},
      {"probe_mode", R"({"mode":"replace"})", resolved("r")},
      {"probe_mode", R"({"mode":"Merge"})",
       refused("invalid args `mode` for command `probe_mode`: unknown variant `Merge`, expected `merge` or `replace`")},
      {"probe_state", R"({"state":1})", resolved(7)},
      {"probe_nothing", R"({})", resolved(nullptr)},
      {"probe_failure",
       R"({})",
       {false, Json::parse(R"({"code":"invalid_request","message":"The title is empty","detail":"empty_title"})")}},
      {"probe_plain_failure", R"({})", {false, Json::parse(R"({"code":"not_found","message":"gone"})")}},
      {"probe_throw", R"({})", {false, Json::parse(R"({"code":"internal","message":"the command failed: boom"})")}},
      {"Probe_id", R"({"id":1})", refused("Command Probe_id not found")},
      {"probe_id ", R"({"id":1})", refused("Command probe_id  not found")},
      {"probe-id", R"({"id":1})", refused("Command probe-id not found")},
      {"PROBE_ID", R"({"id":1})", refused("Command PROBE_ID not found")},
  };
  for (const auto& c : cases) {
    const CallAnswer answer = call(c.name, c.args);
    EXPECT_EQ(answer.resolved, c.expected.resolved) << c.name << " " << c.args;
    // Compares the written text because Json equality treats 1 and 1.0 as the same number, and
    // because the text also fixes the order of the keys.
    EXPECT_EQ(answer.value.dump(), c.expected.value.dump()) << c.name << " " << c.args;
  }
  // Answers and refusals go back through the reply alone, not through the event sink.
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(Dispatch, AStateThatIsNotManagedIsRefusedByName) {
  // No state is managed in this test, so the call is refused before the body could use a missing
  // pointer. The text names the parameter and the command.
  EXPECT_EQ(call("probe_state", "{}"), refused("the state `state` of command `probe_state` is not managed"));
}

TEST_F(Dispatch, NamesMatchOnlyByteForByteAtEveryLength) {
  // Names of every length the table allows, so each word-comparison path is taken.
  std::vector<std::string> names;
  for (std::size_t length = Dispatcher::kShortestName; length <= Dispatcher::kLongestName; ++length) {
    std::string name(length, 'a');
    // Puts an underscore in the middle, so length 5 gives "aa_aa". Each name then differs from the
    // others in length alone.
    name[length / 2] = '_';
    names.push_back(name);
  }
  std::vector<CommandDescriptor> table;
  // A descriptor only views its name, so the strings must all be in place before this loop: a
  // later push_back into names could move them and leave the views dangling.
  for (const std::string& name : names)
    table.push_back(on_main<probe_nothing>(name));
  const Dispatcher dispatcher(table, app_);
  for (const std::string& name : names) {
    ASSERT_NE(dispatcher.find(name), nullptr) << name;
    EXPECT_EQ(dispatcher.find(name)->name, name);
    // Changes one byte at a time, so a comparison that skipped any position would accept one of
    // these names. The change from a to A flips a single bit, which also catches a lookup that
    // ignores case.
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string changed = name;
      changed[at] = changed[at] == '_' ? '-' : 'A';
      EXPECT_EQ(dispatcher.find(changed), nullptr) << changed;
    }
    // One byte longer than a table name, with that name as its prefix, so matching the beginning
    // is not enough.
    EXPECT_EQ(dispatcher.find(name + " "), nullptr);
  }
  // Each name in the table holds an underscore, so a run of plain letters can match none of them,
  // and an empty name must find nothing either.
  EXPECT_EQ(dispatcher.find("aaa"), nullptr);
  EXPECT_EQ(dispatcher.find(std::string(27, 'a')), nullptr);
  EXPECT_EQ(dispatcher.find(""), nullptr);
}

TEST_F(Dispatch, MainThreadCommandsAnswerBeforeInvokeReturnsTasksRunElsewhere) {
  // Stores whatever answer comes into a slot owned by the test, which must outlive the reply. A
  // rejection lands in the same slot and then fails the comparison by its value.
  struct Here final : ReplyTarget {
    std::optional<Json>& seen;
    explicit Here(std::optional<Json>& slot) : seen(slot) {}
    void resolve(Json value) override { seen = std::move(value); }
    void reject(Json value) override { seen = std::move(value); }
  };
  std::optional<Json> seen;
  Call main_call{"probe_ticket", Json{{"ticket", 5}}, Reply(std::make_unique<Here>(seen))};
  // Nothing waits between this call and the check of seen, so the test passes only if the answer
  // was given before invoke returned.
  ASSERT_TRUE(dispatcher_.invoke(main_call));
  EXPECT_EQ(seen, Json(5));
  EXPECT_EQ(call("probe_where_main", "{}"), resolved(nullptr));
  // A main-thread command runs on the thread that invoked it, which in this test is the test's own
  // thread; the task below must report a different one.
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_EQ(call("probe_where_task", "{}"), resolved(nullptr));
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST_F(Dispatch, ReplyAnswersOnceAndADroppedReplyRejects) {
  std::vector<CallAnswer> seen;
  // Records each answer it is given, so a second one from the same Reply would show up as an extra
  // entry.
  struct Recording final : ReplyTarget {
    std::vector<CallAnswer>& seen;
    explicit Recording(std::vector<CallAnswer>& to) : seen(to) {}
    void resolve(Json value) override { seen.push_back({true, std::move(value)}); }
    void reject(Json value) override { seen.push_back({false, std::move(value)}); }
  };
  {
    Reply reply(std::make_unique<Recording>(seen));
    // The first answer wins; the two calls after it have no effect, whether they resolve or
    // reject.
    reply.resolve(Json(1));
    reply.resolve(Json(2));
    reply.reject(Json(3));
  }
  { Reply dropped(std::make_unique<Recording>(seen)); }
  // One entry comes from the answered reply and one from the reply destroyed unanswered. Without
  // that second one the page would wait forever for its call.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], resolved(1));
  EXPECT_FALSE(seen[1].resolved);
  EXPECT_TRUE(seen[1].value.is_string());
}

// The commands the page expects on the main thread: short state reads and writes, thread starts,
// the opener and single small files. Every other command runs as a task, the sync commands too:
// they write the sync state files and take the library's lock.
const std::set<std::string_view> kMainThreadCommands = {
    "forget_picked_import",
    "get_data_summary",
    "retry_library",
    "get_library_status",
    "remove_backup_folder",
    "get_backup_folders",
    "stop_preview_refresh",
    "get_preview_refresh",
    "stop_link_check",
    "open_url_external",
    "open_backup_folder",
    "share_intake_ready",
    "cancel_update",
    "install_update",
    "get_update_status",
    "get_mcp_setup",
    "reveal_backup",
    "set_autostart",
    "get_autostart",
    "quit_app",
    "reveal_library_place",
    "get_capture_status",
    "reveal_export",
    "set_list_open",
    "take_pending_opens",
    "next_list_ticket",
    "cancel_list_download",
};

TEST(CommandTable, RunsExactlyTheMainThreadSetOnTheMainThreadAndNamesAreDistinctAndValid) {
  // A name written twice in the set would silently collapse, so the expected size is checked
  // first. Update this number together with the set.
  ASSERT_EQ(kMainThreadCommands.size(), 27u);
  std::set<std::string_view> names;
  for (const CommandDescriptor& command : command_table()) {
    // insert reports false for a name already present, which would leave one of two commands
    // unreachable by name.
    EXPECT_TRUE(names.insert(command.name).second) << "twice: " << command.name;
    // The dispatcher handles names between these two lengths, so a command outside them needs the
    // limits changed with it.
    EXPECT_GE(command.name.size(), Dispatcher::kShortestName) << command.name;
    EXPECT_LE(command.name.size(), Dispatcher::kLongestName) << command.name;
    EXPECT_TRUE(std::ranges::all_of(command.name, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        << command.name;
    // Checks both directions: a main-thread command missing from the set fails, and so does a
    // listed command that runs as a task.
    EXPECT_EQ(command.runs == Runs::main, kMainThreadCommands.contains(command.name)) << command.name;
    for (std::string_view parameter : command.parameters)
      EXPECT_EQ(parameter.find('_'), std::string_view::npos) << command.name << ": keys are camelCase";
  }
}

TEST(CommandTable, CommandsOfLaterAreasAreNotFoundLikeAnyUnknownName) {
  RecordingSink events;
  States states;
  const App app(events, states, tessalytack::testing::test_runtime());
  const Dispatcher dispatcher(command_table(), app);
  // The two refusals differ in how far the call got: the first name is not in the table, while the
  // second is found and fails on its state, as none is managed here.
  EXPECT_EQ(call_command(dispatcher, "get_sync_devices", Json::object()),
            (CallAnswer{false, Json("Command get_sync_devices not found")}));
  EXPECT_EQ(call_command(dispatcher, "get_library_status", Json::object()),
            (CallAnswer{false, Json("the state `library` of command `get_library_status` is not managed")}));
}

TEST(CommandTable, NextListTicketCountsUpFromOneAndQuitAppEndsTheApplication) {
  RecordingSink events;
  States states;
  states.manage(std::make_shared<open_requests::PendingOpens>());
  App app(events, states, tessalytack::testing::test_runtime());
  std::vector<int> exits;
  // The handler records the status that quit_app ends with, so the test process itself goes on.
  app.on_exit([&](int status) { exits.push_back(status); });
  const Dispatcher dispatcher(command_table(), app);
  // The count is kept between calls and starts at 1, so the second call gives 2.
  EXPECT_EQ(call_command(dispatcher, "next_list_ticket", Json::object()), (CallAnswer{true, Json(1)}));
  EXPECT_EQ(call_command(dispatcher, "next_list_ticket", Json::object()), (CallAnswer{true, Json(2)}));
  EXPECT_EQ(call_command(dispatcher, "quit_app", Json::object()), (CallAnswer{true, Json(nullptr)}));
  // The command has answered null and the exit handler has run exactly once, with status 0.
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(CommandTable, ShareIntakeIsReadyOnlyWithAQueue) {
  RecordingSink events;
  States states;
  const App app(events, states, tessalytack::testing::test_runtime());
  const Dispatcher dispatcher(command_table(), app);
  // A missing queue is an ordinary answer for this command, not the "is not managed" refusal that
  // other commands give.
  EXPECT_EQ(call_command(dispatcher, "share_intake_ready", Json::object()), (CallAnswer{true, Json(false)}));
  // Managed after the dispatcher was built, and the next call sees it, so states are looked up at
  // each call.
  states.manage(std::make_shared<share_queue::Queue>());
  EXPECT_EQ(call_command(dispatcher, "share_intake_ready", Json::object()), (CallAnswer{true, Json(true)}));
}

} // namespace
} // namespace tessalytack::commands
