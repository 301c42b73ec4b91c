/*
 * Checks how one line of JSON becomes one answer line, first on plain strings and then over a real
 * socket pair. RecordingRoutes takes the place of the handlers and notes each call, so a routed
 * request can be told from a refused one. ServedConnection runs serve_connection on its own thread
 * while the test acts as the peer: it sends, may end its side, reads the answer and only then
 * looks at the recorded routes. The deadline tests move a fake clock, with short real sleeps so
 * that the server notices.
 */
#include "capture_server/request.hpp"

#include "capture_server/request_line.hpp"
#include "support/captured_diag.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessalytack::capture_server {
namespace {

using namespace std::chrono_literals;

// Answers with the route taken, so a test sees which side got the request.
class RecordingRoutes final : public CaptureRoutes {
public:
  Answer mcp(const std::optional<std::string>& caller, const records::Json& message) override {
    taken.push_back("mcp " + caller.value_or("null") + " " + message.dump());
    return Answer{{"ok", true}, {"route", "mcp"}};
  }
  // The message comes as a typed record and is written back in the record's own order, so
  // {"protocol":2,"type":"show"} is noted with the type first. The mcp route gets the JSON itself.
  Answer extension(const std::optional<std::string>& caller, const records::Message& message) override {
    taken.push_back("extension " + caller.value_or("null") + " " + records::to_json_text(message));
    return Answer{{"ok", true}, {"route", "extension"}};
  }
  std::vector<std::string> taken;
};

constexpr std::string_view kUnknown = R"({"code":"invalid_request","message":"Unknown message","ok":false})";

TEST(CaptureAnswers, AreCompactWithKeysInByteOrder) {
  EXPECT_EQ(answer_line(unknown_message()), std::string(kUnknown) + "\n");
  EXPECT_EQ(answer_line(error_reply("database_error", "The database is unavailable")),
            "{\"code\":\"database_error\",\"message\":\"The database is unavailable\",\"ok\":false}\n");
  EXPECT_EQ(answer_line(Answer{{"ok", true}, {"b", {{"z", 1}, {"a", 2}}}, {"a", nullptr}}),
            "{\"a\":null,\"b\":{\"a\":2,\"z\":1},\"ok\":true}\n");
}

TEST(CaptureRouting, SendsEachEnvelopeToItsHandler) {
  struct Case {
    std::string_view line;
    std::string_view answer; // "extension", "mcp" or the refusal
    // Empty when no route may be called. Otherwise the route, the caller and the message, with
    // "null" for a caller that is absent or null.
    std::string_view taken;
  };
  const Case cases[] = {
      {R"({"caller":5,"message":{"type":"show"}})", kUnknown, ""},
      {R"({"caller":"a","caller":"a","message":{"type":"show"}})", kUnknown, ""},
      {R"({"message":{"type":"show"},"message":{"type":"show"}})", kUnknown, ""},
      {R"({"caller":"a"})", kUnknown, ""},
      {R"({"caller":"a","message":5})", kUnknown, ""},
      {R"({"caller":"a","message":{"type":"MCP","protocol":2}})", kUnknown, ""},
      {R"({"caller":null,"message":{"type":"mcp","tool":"x"}})", "mcp", R"(mcp null {"type":"mcp","tool":"x"})"},
      {R"({"caller":"ext","message":{"type":"mcp"}})", "mcp", R"(mcp ext {"type":"mcp"})"},
      {R"({"caller":"ext","message":{"protocol":2,"type":"show"}})", "extension",
       R"(extension ext {"type":"show","protocol":2})"},
      {R"({"message":{"type":"show","protocol":2},"other":1})", "extension",
       R"(extension null {"type":"show","protocol":2})"},
      {R"({"message":{"type":"show","protocol":2,"protocol":2}})", kUnknown, ""},
      {"{\"message\":{\"type\":\"show\"}}\r\n", "extension", R"(extension null {"type":"show","protocol":null})"},
      {R"({"message":{"type":"show"}} {"message":{"type":"show"}})", kUnknown, ""},
      {"", kUnknown, ""},
      {"not json", kUnknown, ""},
  };
  for (const Case& each : cases) {
    RecordingRoutes routes;
    const Answer answer = answer_request(each.line, routes);
    const std::string expected =
        each.answer == kUnknown ? std::string(kUnknown) : fmt::format(R"({{"ok":true,"route":"{}"}})", each.answer);
    EXPECT_EQ(answer.dump(), expected) << each.line;
    EXPECT_EQ(routes.taken.empty() ? std::string() : routes.taken.front(), each.taken) << each.line;
    EXPECT_LE(routes.taken.size(), 1U);
  }
}

// One connection served on its own thread over a socketpair, the test holding the peer's end.
class ServedConnection {
public:
  // The thread uses `clock` until serving ends, so the clock must be declared before this object
  // and outlive it.
  explicit ServedConnection(const Clock& clock) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    server_ = ends[0];
    peer_ = ends[1];
    // The deadline is fixed before the thread starts, so moving the clock cannot race the start.
    const SteadyTime deadline = clock.steady_now() + kRequestDeadline;
    thread_ = std::thread([this, &clock, deadline] {
      serve_connection(server_, clock, deadline, routes_);
      ::close(server_);
      done_.store(true);
    });
  }
  // The join waits for the server to finish. A test must therefore complete the line, end its
  // sending or pass the deadline first, or it hangs here.
  ~ServedConnection() {
    if (thread_.joinable())
      thread_.join();
    ::close(peer_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // other end into an error the check can report; otherwise SIGPIPE would end the whole test
      // program.
      const ssize_t wrote = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(wrote, 0);
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
  }
  // Closes only the sending direction: the server sees the end of the stream, and its answer can
  // still be read.
  void end_sending() { ::shutdown(peer_, SHUT_WR); }

  // Everything the server wrote before it closed its end.
  std::string answer() {
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(peer_, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(got));
    // Allows one call of answer() per connection, since joining a second time would throw.
    // Afterwards routes_ can be read without a lock, because the thread that wrote it has ended.
    thread_.join();
    return out;
  }

  bool done() const { return done_.load(); }
  // Waits a while for the server to finish; false when it has not.
  bool wait_done() const {
    for (int i = 0; i < 500 && !done(); ++i)
      std::this_thread::sleep_for(10ms);
    return done();
  }
  const RecordingRoutes& routes() const { return routes_; }

private:
  RecordingRoutes routes_;
  int server_ = -1;
  int peer_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// An envelope of exactly `size` bytes with its line feed.
std::string envelope_of_size(std::size_t size) {
  const std::string head = R"({"message":{"type":"show","protocol":2},"pad":")";
  const std::string tail = "\"}\n";
  // The head has 47 bytes and the tail 3, so a size of 60 gets 10 filler letters. Below 50 the
  // unsigned subtraction would wrap round.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(CaptureConnection, AnswersTheLinesThatArrive) {
  struct Case {
    std::string name;
    std::string sent;
    // Needed where no line feed is sent: the server then learns only from the end of the stream
    // that nothing follows, as the clock in this test stands still.
    bool end_stream;
    std::string_view answer;
  };
  const std::string extension = "{\"ok\":true,\"route\":\"extension\"}\n";
  const std::string unknown = std::string(kUnknown) + "\n";
  const Case cases[] = {
      {"the longest line", envelope_of_size(kMaxRequestLine), false, extension},
      {"one byte more", envelope_of_size(kMaxRequestLine + 1), false, unknown},
      {"carriage return", "{\"message\":{\"type\":\"show\"}}\r\n", false, extension},
      {"two texts", "{\"message\":{\"type\":\"show\"}}{\"message\":{\"type\":\"show\"}}\n", false, unknown},
      {"no line feed", R"({"message":{"type":"show"}})", true, extension},
      {"nothing sent", "", true, unknown},
      {"bytes after the line", "{\"message\":{\"type\":\"show\"}}\n{\"message\":5}\n", false, extension},
  };
  const testing::FakeClock clock(UtcClockTime{});
  for (const Case& each : cases) {
    ServedConnection connection(clock);
    connection.send(each.sent);
    if (each.end_stream)
      connection.end_sending();
    EXPECT_EQ(connection.answer(), each.answer) << each.name;
  }
}

TEST(CaptureConnection, GivesASilentPeerNoAnswerAfterTheDeadline) {
  testing::CapturedDiag diagnostics;
  testing::FakeClock clock(UtcClockTime{});
  ServedConnection connection(clock);
  connection.send(R"({"message":)");
  clock.advance(kRequestDeadline - 1ms);
  // Real time for the server to look at the moved clock, so that the check below shows it is still
  // waiting and has not merely been slow to notice.
  std::this_thread::sleep_for(2 * kClockLook);
  EXPECT_FALSE(connection.done());
  clock.advance(1ms);
  ASSERT_TRUE(connection.wait_done());
  EXPECT_EQ(connection.answer(), "");
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{"Capture socket: no message"});
}

TEST(CaptureConnection, CutsOffAPeerThatDripsBytesAtTheWholeDeadline) {
  testing::CapturedDiag diagnostics;
  testing::FakeClock clock(UtcClockTime{});
  ServedConnection connection(clock);
  const std::string line = R"({"message":{"type":"show","protocol":2}})";
  // One byte arrives per second of the fake clock. The server must still be waiting at 9 s and be
  // finished after 10 s, so an arriving byte does not push the deadline back.
  for (std::size_t second = 0; second < 10; ++second) {
    EXPECT_FALSE(connection.done()) << second;
    connection.send(line.substr(second, 1));
    std::this_thread::sleep_for(2 * kClockLook);
    clock.advance(1s);
  }
  ASSERT_TRUE(connection.wait_done());
  EXPECT_EQ(connection.answer(), "");
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{"Capture socket: no message"});
  EXPECT_TRUE(connection.routes().taken.empty());
}

} // namespace
} // namespace tessalytack::capture_server
