// The companions' socket client against a listener of the test's own in a temporary runtime
// folder, and its starts of a stand-in desktop program, directly and through a stand-in
// "systemd-run".
#include "bin/companion_client/socket_client.hpp"

#include "companion_client/answering_socket.hpp"
#include "companion_client/fake_programs.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tessalytack::companion_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class SocketClientTest : public ::testing::Test {
protected:
  ClientSettings settings() const { return ClientSettings{.poll_for = 5s, .program = fakes_.desktop()}; }

  testing::ScopedXdgEnv xdg_;
  testing::FakePrograms fakes_{xdg_.env()};
  const Json request_{{"message", {{"type", "hello"}, {"protocol", 2}}}, {"caller", "test"}};
};

TEST_F(SocketClientTest, SendsOneLineAndReadsOneAnswerOnEachConnection) {
  // With its quotes and line feed, exactly the longest line.
  const std::string long_text(kMaxAnswerLine - 3, 'x');
  // A row with a null answer expects the failure named last. The row that is cut is two bytes over
  // the limit: the opening quote, the letters and xx fill it exactly, and the closing quote and
  // line feed are lost, so what is left is not JSON.
  const struct {
    const char* name;
    std::string reply;
    Json answer; // null when the ask fails
    AskFailureKind failure = AskFailureKind::not_json;
  } cases[] = {
      {"a line", "{\"ok\":true}\n", Json{{"ok", true}}},
      {"white space and no line feed before the end", "  {\"b\":1,\"a\":[2]} \r", Json{{"a", {2}}, {"b", 1}}},
      {"only the first line counts", "{\"ok\":true}\n{\"ok\":false}\n", Json{{"ok", true}}},
      {"the longest line", "\"" + long_text + "\"\n", Json(long_text)},
      {"a line past the limit is cut", "\"" + long_text + "xx\"\n", nullptr},
      {"not JSON", "not json\n", nullptr},
      {"nothing", "", nullptr},
      {"two values", "1 2\n", nullptr},
      {"not UTF-8", "\"\xff\"\n", nullptr, AskFailureKind::invalid_data},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    testing::AnsweringSocket desktop(xdg_.pipe(), [&](const std::string&) { return each.reply; });
    // A broken answer came after the request went out: no start, no second request.
    const auto answer = ask_app_with_start(request_, MayStart::yes, settings());
    if (each.answer.is_null()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, each.failure);
    } else {
      ASSERT_TRUE(answer) << answer.error().describe();
      EXPECT_EQ(*answer, each.answer);
    }
    EXPECT_THAT(desktop.lines(), ElementsAre(R"({"caller":"test","message":{"protocol":2,"type":"hello"}})"
                                             "\n"));
    EXPECT_THAT(fakes_.starts("tessalytack"), IsEmpty());
    // The socket file outlives its listener, and the next round's listener could not bind to a
    // path that exists.
    fs::remove(xdg_.pipe());
  }
}

TEST_F(SocketClientTest, FailsAtOnceWhenNobodyListensAndNoStartIsAllowed) {
  struct Case {
    const char* name;
    void (*prepare)(testing::ScopedXdgEnv&);
    AskFailureKind kind;
    std::errc code;
  };
  // The order matters: the second row's listener ends with its lambda but leaves the socket file,
  // so connecting is refused instead of finding no file. Run first, it would spoil the other row.
  const Case cases[] = {
      {"no socket", [](testing::ScopedXdgEnv&) {}, AskFailureKind::connect, std::errc::no_such_file_or_directory},
      {"a socket nobody serves", [](testing::ScopedXdgEnv& xdg) { testing::AnsweringSocket left(xdg.pipe(), nullptr); },
       AskFailureKind::connect, std::errc::connection_refused},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    each.prepare(xdg_);
    const auto answer = ask_app_with_start(request_, MayStart::no, settings());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, each.kind);
    EXPECT_EQ(answer.error().code, each.code);
    EXPECT_TRUE(answer.error().nothing_listens());
  }
  // Without a runtime folder no socket can be formed, for the program started either.
  xdg_.env().unset("XDG_RUNTIME_DIR");
  const auto answer = ask_app_with_start(request_, MayStart::yes, settings());
  ASSERT_FALSE(answer);
  // The path is needed before a start is tried, so even a permitted start leaves no record.
  EXPECT_EQ(answer.error().kind, AskFailureKind::socket_path);
  EXPECT_EQ(answer.error().describe(), "XDG_RUNTIME_DIR is not set: the capture socket has no private folder");
  EXPECT_THAT(fakes_.starts("tessalytack"), IsEmpty());
}

TEST_F(SocketClientTest, GivesUpOnAnAnswerThatDoesNotComeWithoutAskingAgain) {
  // The listener takes the line and sends nothing back, so reading runs out after 200 ms. The
  // request has already arrived by then, and asking again could have it carried out twice.
  testing::AnsweringSocket desktop(xdg_.pipe(), [](const std::string&) { return std::nullopt; });
  ClientSettings quick = settings();
  quick.answer_within = 200ms;
  const auto answer = ask_app_with_start(request_, MayStart::yes, quick);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, AskFailureKind::read);
  EXPECT_EQ(answer.error().code, std::errc::timed_out);
  EXPECT_EQ(desktop.lines().size(), 1U);
  EXPECT_THAT(fakes_.starts("tessalytack"), IsEmpty());
}

TEST_F(SocketClientTest, GivesUpOnAProgramThatTakesNoConnectionWithoutStartingOne) {
  // A listener whose queue is full: connecting waits for a place that does not come.
  fs::create_directories(xdg_.pipe().parent_path());
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, xdg_.pipe().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // With a backlog of 0 Linux keeps one connection waiting and turns the others away, so four
  // attempts are more than enough. They are non-blocking, or the test would hang in its own
  // connect.
  ASSERT_EQ(::listen(listening, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(queued.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ClientSettings quick = settings();
  quick.send_within = 200ms;
  const auto answer = ask_app_with_start(request_, MayStart::yes, quick);
  // Closed before the answer is checked, as a failed ASSERT leaves the test at once.
  for (int fd : queued)
    ::close(fd);
  ::close(listening);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, AskFailureKind::connect);
  // Waiting for a place in the queue is bounded by send_within and ends as "try again". That does
  // not count as nobody listening, so the permitted start is not made.
  EXPECT_EQ(answer.error().code, std::errc::resource_unavailable_try_again);
  EXPECT_THAT(fakes_.starts("tessalytack"), IsEmpty());
}

TEST_F(SocketClientTest, StartsTheProgramDetachedAndAsksUntilItAnswers) {
  fakes_.listen_after(300ms, R"({"from":"started","ok":true})");
  // A descriptor the started program must not inherit.
  const int leaked = ::open("/dev/null", O_RDONLY);
  const auto answer = ask_app_with_start(request_, MayStart::yes, settings());
  ::close(leaked);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(*answer, (Json{{"from", "started"}, {"ok", true}}));
  // The descriptor above was opened without O_CLOEXEC, so it would reach the started program
  // unless the client kept it back.
  EXPECT_THAT(fakes_.starts("tessalytack"), ElementsAre(testing::detached_record({"--autostart"})));
  EXPECT_THAT(fakes_.starts("systemd-run"), IsEmpty());
}

TEST_F(SocketClientTest, GivesTheFirstFailureWhenTheStartedProgramNeverAnswers) {
  ClientSettings quick = settings();
  quick.poll_for = 300ms;
  const auto answer = ask_app_with_start(request_, MayStart::yes, quick);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(fakes_.await_starts("tessalytack", 1).size(), 1U);

  // No program beside: the start's own failure, at once.
  quick.program = fakes_.app() / "missing";
  const auto missing = ask_app_with_start(request_, MayStart::yes, quick);
  ASSERT_FALSE(missing);
  // Nothing was started, so there is nothing to poll for, and the start's error replaces the first
  // ask's.
  EXPECT_EQ(missing.error().kind, AskFailureKind::start);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(SocketClientTest, StartsAScopeThroughTheServiceManagerAndFallsBackWhenItFails) {
  fakes_.service_manager(xdg_.runtime_dir(), "fail");
  fakes_.listen_after(100ms);
  const auto answer = ask_app_with_start(request_, MayStart::yes, settings());
  ASSERT_TRUE(answer) << answer.error().describe();
  const auto scopes = fakes_.starts("systemd-run");
  ASSERT_EQ(scopes.size(), 1U);
  // The unit's number changes with the clock and the process, so only its shape is matched. The
  // rest shows a start cut loose from the client: folder /, a session of its own, three streams on
  // /dev/null and no other descriptor.
  EXPECT_THAT(scopes[0],
              MatchesRegex("arg --user\narg --scope\narg --collect\narg --quiet\narg --slice=app.slice\n"
                           "arg --description=Tessaly Tack\narg --unit=app-app.tessaly.tack-[1-9][0-9]*.scope\n"
                           "arg --\narg " +
                           fakes_.desktop().string() +
                           "\narg --autostart\nfolder /\nown session yes\n"
                           "stream /dev/null\nstream /dev/null\nstream /dev/null\ndescriptors \n"));
  // "systemd-run" ended in failure while the poll waited: the program is started directly.
  EXPECT_THAT(fakes_.starts("tessalytack"), ElementsAre(testing::detached_record({"--autostart"})));
}

TEST_F(SocketClientTest, LeavesAScopeAloneThatEndsAfterItsProgramAnswered) {
  fakes_.service_manager(xdg_.runtime_dir(), "scope");
  fakes_.listen_after(100ms);
  // The hold keeps the program from ending until the file "go" appears, so its failure comes after
  // the answer.
  xdg_.env().set("TT_FAKE_HOLD", "1");
  xdg_.env().set("TT_FAKE_EXIT", "1");
  const auto answer = ask_app_with_start(request_, MayStart::yes, settings());
  ASSERT_TRUE(answer) << answer.error().describe();
  // The program in the scope now fails, as a crash days later would.
  testing::write_file(fakes_.records() / "go", "");
  for (int i = 0; i < 300 && !fs::exists(fakes_.records() / "ended"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(fakes_.records() / "ended"));
  // Time for a wrong second start to leave its record before the counts are read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fakes_.starts("systemd-run").size(), 1U);
  EXPECT_EQ(fakes_.starts("tessalytack").size(), 1U);
}

TEST_F(SocketClientTest, PollsUntilTheEndWhenTheScopeAndTheDirectStartBothFail) {
  fakes_.service_manager(xdg_.runtime_dir(), "fail");
  ClientSettings quick = settings();
  quick.poll_for = 400ms;
  quick.program = fakes_.app() / "missing";
  const auto answer = ask_app_with_start(request_, MayStart::yes, quick);
  ASSERT_FALSE(answer);
  // The scope's failure shows only while the client polls, so the failed direct start does not end
  // the wait. After 400 ms the first ask's error comes back, not a start error as without a
  // service manager.
  EXPECT_EQ(answer.error().kind, AskFailureKind::connect);
  EXPECT_EQ(answer.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(fakes_.starts("systemd-run").size(), 1U);
}

TEST(ScopeUnit, NumbersTheUnitByTheClockAndTheProcess) {
  using std::chrono::system_clock;
  // The number is the nanoseconds since 1970 combined with the process id by exclusive or, a time
  // before 1970 counting as 0. So 1 and 0xffffffff give 4294967294, where a sum would give
  // 4294967296, and -5 with 77 gives 77.
  const struct {
    system_clock::time_point now;
    std::uint32_t pid;
    const char* number;
  } cases[] = {
      {system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)), 4242, "1700000000123460999"},
      {system_clock::time_point(std::chrono::nanoseconds(0)), 4242, "4242"},
      {system_clock::time_point(-std::chrono::nanoseconds(5)), 77, "77"},
      {system_clock::time_point(std::chrono::nanoseconds(1)), 0xffff'ffff, "4294967294"},
  };
  for (const auto& each : cases)
    EXPECT_EQ(unit_number(each.now, each.pid), each.number);
  // What follows the bare -- is the command to run, so --autostart is not read as an option of
  // systemd-run.
  EXPECT_THAT(scope_start_arguments("/opt/app/tessalytack", "12"),
              ElementsAre("--user", "--scope", "--collect", "--quiet", "--slice=app.slice",
                          "--description=Tessaly Tack", "--unit=app-app.tessaly.tack-12.scope", "--",
                          "/opt/app/tessalytack", "--autostart"));
}

} // namespace
} // namespace tessalytack::companion_client
