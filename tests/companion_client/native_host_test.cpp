// tessalytack-host as the browser runs it: a child process fed native-messaging frames, with a
// listener of the test's own on the capture socket, and a copy of it beside a stand-in desktop
// program for the starts.
#include "companion_client/answering_socket.hpp"
#include "companion_client/fake_programs.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tessalytack::native_messaging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Builds native-messaging input by hand, runs the host on it until it ends, and compares what it
// wrote back with what reached a listener on the capture socket. Input goes from length_prefix and
// frame through run_host to the child, and frames_of splits the output again. The prefix is the
// length as it lies in memory, in the machine's own byte order, as native messaging has it. A
// listener takes its path from xdg_ and has to stand before run_host is called.
std::string length_prefix(std::uint32_t length) {
  char bytes[4];
  std::memcpy(bytes, &length, sizeof bytes);
  return std::string(bytes, sizeof bytes);
}

std::string frame(std::string_view body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The bodies of the frames written, and whatever trailed them unframed.
std::vector<std::string> frames_of(std::string_view out) {
  std::vector<std::string> bodies;
  while (out.size() >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, out.data(), 4);
    // The loop has checked that four bytes are there, so the subtraction cannot go below zero.
    // Adding 4 to the length instead could wrap in 32 bits: 0xffffffff would become 3 and pass as
    // complete.
    if (out.size() - 4 < length)
      break;
    bodies.emplace_back(out.substr(4, length));
    out.remove_prefix(4 + length);
  }
  // A remainder becomes one more element, so stray bytes make the callers' comparisons fail.
  if (!out.empty())
    bodies.push_back("unframed: " + std::string(out));
  return bodies;
}

constexpr std::string_view kHello = R"({"type":"hello","protocol":2,"browser":"chrome"})";
constexpr std::string_view kUnavailable =
    R"({"code":"app_unavailable","message":"Tessaly Tack is not running or does not answer","ok":false})";
constexpr std::string_view kTooLarge = R"({"code":"invalid_request","message":"message too large","ok":false})";

class NativeHostTest : public ::testing::Test {
protected:
  // Holds each run to exit code 0 and an empty error stream, refused or cut input included. These
  // checks do not end the test, so the output is still compared.
  testing::ChildResult run_host(std::vector<std::string> arguments, std::string input, const fs::path& host = TT_HOST) {
    arguments.insert(arguments.begin(), host.string());
    auto result = testing::run_child({.argv = arguments, .stdin_text = std::move(input), .timeout = 30s});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    return result;
  }

  testing::ScopedXdgEnv xdg_;
};

TEST_F(NativeHostTest, WrapsEachMessageWithTheCallerAndPassesTheAnswerOnSorted) {
  // The caller is JSON text, quoted or null, since it is pasted into the expected lines. An
  // extension's origin counts when it comes first, an add-on id when it follows the manifest path,
  // and an option alone gives null.
  const struct {
    std::vector<std::string> arguments;
    const char* caller;
  } cases[] = {
      {{"chrome-extension://abcdefghijklmnop/", "--parent-window=42"}, R"("chrome-extension://abcdefghijklmnop/")"},
      {{"/home/me/.mozilla/native-messaging-hosts/app.tessaly.tack.json", "tack@tessaly.app"}, R"("tack@tessaly.app")"},
      {{"--parent-window=42"}, "null"},
      {{"chrome-extension://"}, R"("chrome-extension://")"},
      {{}, "null"},
  };
  // One listener serves all the cases, so its lines add up to 5 x 2 = 10, in the order of the
  // runs, and are compared once at the end.
  testing::AnsweringSocket desktop(xdg_.pipe(), [](const std::string&) {
    return R"({"ok":false,"code":"busy","message":"Later"})"
           "\n";
  });
  for (const auto& each : cases) {
    SCOPED_TRACE(each.caller);
    const auto result = run_host(each.arguments, frame(kHello) + frame(kHello));
    EXPECT_THAT(frames_of(result.out), ElementsAre(R"({"code":"busy","message":"Later","ok":false})",
                                                   R"({"code":"busy","message":"Later","ok":false})"));
  }
  std::vector<std::string> expected;
  for (const auto& each : cases)
    for (int twice = 0; twice < 2; ++twice)
      expected.push_back(std::string(R"({"caller":)") + each.caller +
                         R"(,"message":{"browser":"chrome","protocol":2,"type":"hello"}})"
                         "\n");
  EXPECT_EQ(desktop.lines(), expected);
}

TEST_F(NativeHostTest, AnswersEveryFrameAndGoesOnAfterTheOnesItRefuses) {
  testing::AnsweringSocket desktop(xdg_.pipe(), [](const std::string&) { return std::string("{\"ok\":true}\n"); });
  // 1,048,574 letters and two quotes make 1,048,576 bytes, the longest body taken; the next frame
  // is one byte longer.
  const std::string largest = "\"" + std::string(1'048'574, 'a') + "\"";
  // The oversized body has to be read past in full, or its braces would be taken for the next
  // length. Six pieces go in and five replies come out, as the cut length at the end gets none.
  const std::string input = frame(largest) + length_prefix(1'048'577) + std::string(1'048'577, '{') + frame("") +
                            frame("{nope") + frame(kHello) + length_prefix(7).substr(0, 2);
  const auto result = run_host({"chrome-extension://id/"}, input);
  const auto replies = frames_of(result.out);
  ASSERT_EQ(replies.size(), 5U);
  EXPECT_EQ(replies[0], R"({"ok":true})");
  EXPECT_EQ(replies[1], kTooLarge);
  EXPECT_THAT(replies[2], StartsWith(R"({"code":"invalid_request","message":"parse error at line 1, column 1: )"));
  EXPECT_THAT(replies[3], StartsWith(R"({"code":"invalid_request","message":"parse error at line 1, column 3: )"));
  EXPECT_EQ(replies[4], R"({"ok":true})");
  const auto lines = desktop.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], R"({"caller":"chrome-extension://id/","message":)" + largest + "}\n");

  // Input that ends within a length: nothing at all.
  EXPECT_EQ(run_host({}, length_prefix(7).substr(0, 2)).out, "");
  // An oversized frame cut short is still answered, then the host ends.
  EXPECT_THAT(frames_of(run_host({}, length_prefix(2'000'000) + "{}").out), ElementsAre(kTooLarge));
}

TEST_F(NativeHostTest, NeverPassesAnAssistantMessageOrAnAnswerTheBrowserWouldDrop) {
  // Numbers written short that read back long: an answer within the socket's limit whose frame
  // would not be.
  std::string numbers = "[1e5";
  // Each 1e5 takes four bytes with its comma and is written back as 100000.0, nine with its comma.
  // The loop stops at 150,000 numbers, 600,000 bytes, which grow to about 1,350,000 and pass the
  // frame limit.
  while (numbers.size() < 600'000)
    numbers += ",1e5";
  numbers += "]\n";
  testing::AnsweringSocket desktop(xdg_.pipe(), [&](const std::string&) { return numbers; });
  const auto result = run_host({}, frame(R"({"type":"mcp","method":"tools/list"})") + frame(kHello));
  EXPECT_THAT(frames_of(result.out),
              ElementsAre(R"({"code":"invalid_request","message":"Unknown message","ok":false})", kTooLarge));
  EXPECT_EQ(desktop.lines().size(), 1U);
}

TEST_F(NativeHostTest, StartsTheDesktopProgramBesideItOnlyForShowSearchAndCapture) {
  testing::FakePrograms fakes(xdg_.env());
  // Started through a link from another folder: the desktop program is looked for beside the
  // link's target.
  fs::copy_file(TT_HOST, fakes.app() / "tessalytack-host");
  fs::create_directories(fakes.records().parent_path() / "elsewhere");
  const fs::path link = fakes.records().parent_path() / "elsewhere/tessalytack-host";
  fs::create_symlink(fakes.app() / "tessalytack-host", link);
  fakes.listen_after(100ms, R"({"ok":true,"results":[]})");

  // None of these may start anything: another type, a wrong capital, a bare string instead of an
  // object, and a type that is not a string.
  const std::string no_start = frame(R"({"type":"lookup","url":"https://example.com/"})") +
                               frame(R"({"type":"Show"})") + frame(R"("search")") + frame(R"({"type":1})");
  const auto stopped = run_host({"chrome-extension://id/"}, no_start, link);
  EXPECT_THAT(frames_of(stopped.out), ElementsAre(kUnavailable, kUnavailable, kUnavailable, kUnavailable));
  EXPECT_THAT(fakes.starts("tessalytack"), IsEmpty());

  // The run that starts the program also waits for it, so the search itself gets the answer.
  const auto started = run_host({"chrome-extension://id/"}, frame(R"({"type":"search","query":"tack"})"), link);
  EXPECT_THAT(frames_of(started.out), ElementsAre(R"({"ok":true,"results":[]})"));
  EXPECT_THAT(fakes.starts("tessalytack"), ElementsAre(testing::detached_record({"--autostart"})));
}

} // namespace
} // namespace tessalytack::native_messaging
