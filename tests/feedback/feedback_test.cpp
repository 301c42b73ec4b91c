/*
 * Checks the feedback feature from its text functions up to the whole command sent over TLS to a
 * loopback server. The first tests call the scrubbing, checking and payload functions directly
 * with tables of input and expected output. The later ones share a fixture that points the service
 * at a local server and enter through the dispatcher, so argument reading, payload, transfer and
 * error mapping run as one path. The certificates must exist before the server, and the server
 * before the service that takes its address. One test swaps in a server that holds its answers
 * back, to see that waiting messages do not block another command.
 */
#include "commands/headless.hpp"
#include "commands/shell/feedback_commands.hpp"
#include "shell/feedback.hpp"
#include "shell/system_facts.hpp"

#include "support/counted_calls.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tessalytack::shell {
namespace {

using commands::Json;
using testing::HttpResponse;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

// The home is matched without regard to case, so "/HOME/Ann/.local/bin" in the detail becomes
// "~/.local/bin". The language line goes through unscrubbed, which is why "/home/ann" is put there
// and expected back.
TEST(FeedbackReport, GoldenReportScrubsTheHomeAndLinksOfTheInstallFactsOnly) {
  const CaptureFacts capture{
      .state = "failing",
      .problem = "host_missing",
      .detail = "no host at /HOME/Ann/.local/bin see https://x.test/help",
      .protocol = 3,
      .browsers = {{"Firefox", "1.4.0", 3, "2026-12-15T08:00:00Z"}, {"Chrome", std::nullopt, std::nullopt, "never"}}};
  // The link is the last word inside the brackets, and a link takes its whole word with it, so the
  // closing bracket disappears from the expected line.
  const std::vector<std::string> facts = {"Foo Linux 1.0, GNOME, Wayland, x86_64", "WebKitGTK 2.46.1",
                                          "Installed: not from a package (/home/ann/Apps/tack www.example.com)",
                                          "Updates: built-in updater"};
  EXPECT_EQ(feedback_report_text(capture, "0.1.0", facts, "de /home/ann", std::string("/home/ann")),
            "Tessaly Tack 0.1.0\n"
            "Foo Linux 1.0, GNOME, Wayland, x86_64\n"
            "WebKitGTK 2.46.1\n"
            "Installed: not from a package (~/Apps/tack <link>\n"
            "Updates: built-in updater\n"
            "Language: de /home/ann\n"
            "Capture: failing (host_missing)\n"
            "Detail: no host at ~/.local/bin see <link>\n"
            "Protocol: 3\n"
            "Firefox: extension 1.4.0, protocol 3, last seen 2026-12-15T08:00:00Z\n"
            "Chrome: extension ?, protocol ?, last seen never");
  // Default facts must leave no blank or half-filled lines: with no problem the state stands
  // without brackets, the detail line is dropped, and the protocol still shows as 0.
  EXPECT_EQ(feedback_report_text(CaptureFacts{}, "0.1.0", {}, "en", std::nullopt),
            "Tessaly Tack 0.1.0\nLanguage: en\nCapture: none\nProtocol: 0");
}

// The first two cases sit on either side of a length rule: the three-character home "/ab" is left
// alone, while the four-character "/abc" becomes "~". Runs of spaces must survive exactly as they
// were.
TEST(FeedbackReport, ScrubbingKeepsSpacesAndTakesWholeWords) {
  struct Case {
    const char* text;
    std::optional<std::string> home;
    const char* scrubbed;
  };
  const std::vector<Case> cases = {
      {"/ab/x", "/ab", "/ab/x"},
      {"/abc/x", "/abc", "~/x"},
      {"/home/x", std::nullopt, "/home/x"},
      {"/HOME/ANN/x and /home/ann", "/home/ann", "~/x and ~"},
      {"  www.site.org  HTTP://A (https://b)  ", std::nullopt, "  <link>  <link> <link>  "},
      {"see http://a\tand more words", std::nullopt, "see <link> more words"},
      {"/home/\u00c9va/x", "/home/\u00e9va", "~/x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scrub_report_text(c.text, c.home), c.scrubbed) << c.text;
}

TEST(FeedbackChecks, EmailAddressesThatLookRight) {
  struct Case {
    std::string address;
    bool good;
  };
  // The last two rows bracket the length limit: 245 + 5 = 250 characters pass and 250 + 5 = 255 do
  // not.
  const std::vector<Case> cases = {
      {"a@b.co", true},
      {"@b.co", false},
      {"a@b@c.co", false},
      {"a@bco", false},
      {"a@.co", false},
      {"a@b.c", false},
      {"a b@c.co", false},
      {"a@b.co\u00a0", false},
      {repeated("a", 245) + "@b.co", true},
      {repeated("a", 250) + "@b.co", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(looks_like_email(c.address), c.good) << c.address;
}

// The two-byte letter tells characters from bytes: 5000 of them are 10000 bytes and still pass,
// while 5001 are refused.
TEST(FeedbackChecks, LimitsCountCharactersNotBytes) {
  struct Case {
    const char* what;
    Feedback feedback;
    std::optional<std::string> refusal;
  };
  const std::string ae = "\u00e4";
  // The accepted 5000-letter message has a space at each end, 5002 characters in all, so trimming
  // has to come before counting. A blank address counts as none given, and a report of 20000
  // spaces passes although it is twice the limit, so blankness is settled before length.
  const std::vector<Case> cases = {
      {"spaces only", {.message = "   "}, "The message is empty"},
      {"5000 two-byte letters", {.message = " " + repeated(ae, 5000) + " "}, std::nullopt},
      {"5001 two-byte letters", {.message = repeated(ae, 5001)}, "The message is longer than 5000 characters"},
      {"an address of spaces", {.message = "hi", .email = "   "}, std::nullopt},
      {"a bad address", {.message = "hi", .email = " a@b "}, "The email address does not look right"},
      {"a report of 10000", {.message = "hi", .report = repeated(ae, 10000)}, std::nullopt},
      {"a report of 10001", {.message = "hi", .report = repeated(ae, 10001)}, "The report is too long"},
      {"a report of spaces", {.message = "hi", .report = repeated(" ", 20000)}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto body = build_feedback_payload(c.feedback, "0.1.0", "Linux, x86_64");
    // A fatal assertion leaves the test before error() is read from a result that holds a body. In
    // the other branch a failure is recorded and the loop goes on.
    if (c.refusal) {
      ASSERT_FALSE(body) << c.what;
      EXPECT_EQ(body.error().message, *c.refusal) << c.what;
      EXPECT_EQ(body.error().code, error::ErrorCode::invalid_request);
    } else {
      EXPECT_TRUE(body) << c.what;
    }
  }
}

// The body is compared as text, so the order of the keys counts too. The message loses its outer
// spaces, whereas a report that is not blank keeps them.
TEST(FeedbackChecks, BodyHoldsItsEightKeysTrimmedAndCutOnCharacterBoundaries) {
  const Feedback feedback{.kind = FeedbackKind::bug,
                          .message = "  It broke \u00e4  ",
                          .email = std::nullopt,
                          .report = "  report kept  ",
                          .language = "de-DE-x-very-long"};
  // The version goes in with 41 letters and comes out with 40. The language is cut to ten
  // characters, from "de-DE-x-very-long" to "de-DE-x-ve".
  auto body = build_feedback_payload(feedback, repeated("\u00e4", 41), "Linux, x86_64");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"kind":"bug","message":"It broke )"
                   "\u00e4"
                   R"(","email":null,"report":"  report kept  ","app_version":")" +
                       repeated("\u00e4", 40) + R"(","os":"Linux, x86_64","language":"de-DE-x-ve","source":"app"})");
  // Three characters of one, two and three bytes are kept, six bytes in all. A cut at three bytes
  // would have dropped the euro sign.
  EXPECT_EQ(cut_to_scalars("a\u00e4\u20acb", 3), "a\u00e4\u20ac");
  EXPECT_EQ(scalar_count("a\u00e4\u20ac\U0001F600"), 4u);
}

// The feedback service on loopback over TLS, reached through the command.
class FeedbackPost : public testing::TempEnvTest {
protected:
  // Proxy variables inherited from the machine could send the loopback requests elsewhere, so they
  // are cleared before a test runs.
  FeedbackPost()
      : certificates_(testing::make_test_certificates()),
        server_({.tls_certificate = certificates_.server_certificate, .tls_key = certificates_.server_key}) {
    for (const char* variable :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      xdg_.env().unset(variable);
    // Makes GSettings use its in-memory backend, so settings stored by the desktop of the machine
    // running the tests do not influence them.
    xdg_.env().set("GSETTINGS_BACKEND", "memory");
    // The fixture keeps its own pointer to the managed service, which lets a test change the host
    // between two calls.
    states_.manage(service_);
    updates::UpdatesSetup setup;
    setup.channel_file = xdg_.root() / "channel";
    setup.now = [] { return std::chrono::system_clock::now(); };
    states_.manage(std::make_shared<updates::Updates>(testing::test_runtime().transfers(), setup));
  }

  // Returns the value alone, whether the call succeeded or was refused, so a null success and an
  // error record can be compared the same way. Tests that need to know which it was use
  // call_command and look at resolved.
  Json send(const Json& feedback) {
    return commands::call_command(dispatcher_, "send_feedback", Json{{"feedback", feedback}}).value;
  }

  // Declaration order is construction order here: the server takes its certificate from
  // certificates_, the default value of service_ reads both, app_ refers to the sink and the
  // states, and the dispatcher refers to app_. Moving a member above one it uses would make it
  // read an object that does not exist yet.
  testing::TestCertificates certificates_;
  testing::HttpServer server_;
  // The authority comes from the same set as the server's certificate, so the client can verify
  // the loopback server without relying on the system's certificates.
  std::shared_ptr<FeedbackService> service_ = std::make_shared<FeedbackService>(
      FeedbackService{.host = server_.url(""), .version = "0.1.0", .authority = certificates_.authority});
  commands::RecordingSink sink_;
  commands::States states_;
  commands::App app_{sink_, states_, testing::test_runtime()};
  commands::Dispatcher dispatcher_{commands::command_table(), app_};
};

TEST_F(FeedbackPost, TheServiceGetsTheExactBodyAndUserAgent) {
  server_.route("POST", "/functions/v1/feedback", HttpResponse{.status = 204});
  EXPECT_EQ(send({{"kind", "idea"}, {"message", " More tags "}, {"language", "en"}}), Json(nullptr));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Fields left out of the call are sent as null and not omitted. The system part is computed here
  // again, because it differs between machines.
  EXPECT_EQ(requests[0].body, R"({"kind":"idea","message":"More tags","email":null,"report":null,)"
                              R"("app_version":"0.1.0","os":")" +
                                  system_summary() + R"(","language":"en","source":"app"})");
  EXPECT_EQ(requests[0].header("User-Agent"), "TessalyTack/0.1.0");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

  // A wrong kind is refused before anything is sent: the request count stays at the one from the
  // first call.
  const commands::CallAnswer capital = commands::call_command(
      dispatcher_, "send_feedback", Json{{"feedback", {{"kind", "Bug"}, {"message", "x"}, {"language", "en"}}}});
  EXPECT_FALSE(capital.resolved) << "the kinds are lower case";
  EXPECT_NE(capital.value.dump().find("question"), std::string::npos) << capital.value.dump();
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(FeedbackPost, EachAnswerHasItsCodeDetailAndMessage) {
  struct Case {
    HttpResponse answer;
    const char* error;
  };
  // A 400 is sorted by the field named in its body, and one whose body is not JSON falls back to
  // the general service failure. Status 599 has no standard reason phrase, so the message shows
  // the placeholder text in its place.
  const std::vector<Case> cases = {
      {{.status = 200}, "null"},
      {{.status = 429},
       R"({"code":"network","detail":"too_many_messages","message":"Too many messages in the last hour"})"},
      {{.status = 407}, R"({"code":"network","detail":"proxy_failed","message":"The proxy asks for a sign-in"})"},
      {{.status = 400, .body = R"({"field":"email"})"},
       R"({"code":"invalid_request","detail":"invalid_email","message":"The service refused the email address"})"},
      {{.status = 400, .body = R"({"field":"message"})"},
       R"({"code":"invalid_request","detail":"message_too_long","message":"The service refused the message"})"},
      {{.status = 400, .body = "not json"},
       R"({"code":"network","detail":"service_failed","message":"The feedback service answered 400 Bad Request"})"},
      {{.status = 500},
       R"({"code":"network","detail":"service_failed","message":"The feedback service answered 500 Internal Server Error"})"},
      {{.status = 599},
       R"({"code":"network","detail":"service_failed","message":"The feedback service answered 599 <unknown status code>"})"},
  };
  for (const Case& c : cases) {
    // The same path is routed again on each turn, so the loop relies on the newest answer
    // replacing the earlier one.
    server_.route("POST", "/functions/v1/feedback", c.answer);
    // The error record's keys as a set: their order is the dispatcher's.
    EXPECT_EQ(nlohmann::json::parse(send({{"kind", "bug"}, {"message", "m"}, {"language", "en"}}).dump()),
              nlohmann::json::parse(c.error))
        << c.answer.status;
  }
}

// A proxy that refuses every tunnel it is asked for.
class RefusingProxy {
public:
  // The socket is bound and listening before the thread starts and before the port is handed out,
  // so a client that connects early waits in the queue and is not refused.
  RefusingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed so that the port stays 0, which asks the kernel for a free one; getsockname then
    // writes the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Serves a single connection and ends, so one object covers one request through the proxy.
    thread_ = std::thread([this] {
      const int client = ::accept(listener_, nullptr, nullptr);
      // This is the way out when no client ever came and the destructor shut the listener down.
      if (client < 0)
        return;
      std::string request;
      char buffer[1024];
      // The header may arrive in several pieces, so reading goes on until the blank line that ends
      // it. A closed connection or a read error also stops the loop.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0)
          break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Keeps the text before the first space, so "CONNECT host:443 HTTP/1.1" gives "CONNECT".
      // Without a space, find returns npos and the whole text is kept.
      asked_ = request.substr(0, request.find(' '));
      const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  // Shutting the listener down wakes a thread still blocked in accept; without it join would wait
  // forever if no client had connected. The join is required, because destroying a joinable
  // std::thread ends the program.
  ~RefusingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The method of the request it got (after it answered).
  std::string asked_;

private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(FeedbackPost, NoConnectionAndARefusedTunnelAreToldApart) {
  // Relies on nothing listening at this loopback port, so the connection itself fails. The message
  // must not repeat the address that was called.
  service_->host = "https://127.0.0.1:9";
  const Json refused = send({{"kind", "bug"}, {"message", "m"}, {"language", "en"}});
  EXPECT_EQ(refused["code"], "network");
  EXPECT_EQ(refused["detail"], "no_connection");
  EXPECT_EQ(refused["message"].get<std::string>().find("127.0.0.1:9/functions"), std::string::npos);

  // Back to the working server, so that the proxy is the one thing left that can fail.
  service_->host = server_.url("");
  {
    RefusingProxy proxy;
    xdg_.env().set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    const Json tunnel = send({{"kind", "bug"}, {"message", "m"}, {"language", "en"}});
    EXPECT_EQ(tunnel["code"], "network");
    EXPECT_EQ(tunnel["detail"], "proxy_failed") << tunnel.dump();
  }
  // Also shows that the refused tunnel was not followed by a direct attempt, which would have
  // reached this server.
  EXPECT_TRUE(server_.requests().empty());
}

// The language, capture and protocol lines are searched for as one string, so their order and
// adjacency are checked as well. The lines about the system are left open, since they depend on
// the machine.
TEST_F(FeedbackPost, TheReportCommandAnswersTheReportText) {
  xdg_.env().set("HOME", "/home/tester");
  const Json report = commands::call_command(dispatcher_, "feedback_report", Json{{"language", "fr"}}).value;
  ASSERT_TRUE(report.is_string()) << report.dump();
  const std::string text = report.get<std::string>();
  EXPECT_TRUE(text.starts_with("Tessaly Tack 0.1.0\n")) << text;
  EXPECT_NE(text.find("\nLanguage: fr\nCapture: none\nProtocol: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("\nUpdates: built-in updater\n"), std::string::npos) << text;
}

// Messages stuck on a service that takes them and never answers, more of them than there are task
// threads, leave threads to the other commands; each answers once the service goes.
TEST_F(FeedbackPost, MessagesStuckOnTheServiceLeaveTheOtherCommandsAnswering) {
  constexpr int kStuck = 16;
  // Bounds each wait, so a blocked command shows up as a failed check and not as a test run that
  // never ends.
  constexpr std::chrono::seconds kHangGuard{60};
  // Held in an optional so that the test can destroy the server halfway through, which is how the
  // stuck messages are released.
  std::optional<testing::HttpServer> stuck(
      std::in_place, testing::HttpServerOptions{.tls_certificate = certificates_.server_certificate,
                                                .tls_key = certificates_.server_key});
  // An hour is far beyond the 60-second guard, so no message can be answered in the ordinary way
  // while the test runs.
  stuck->route("POST", "/functions/v1/feedback", HttpResponse{.delay = std::chrono::hours(1)});
  service_->host = stuck->url("");
  testing::CountedCalls calls;
  for (int i = 0; i < kStuck; ++i)
    ASSERT_TRUE(calls.send(dispatcher_, "send_feedback",
                           Json{{"feedback", {{"kind", "idea"}, {"message", "m"}, {"language", "en"}}}}));
  // Waits for one message to reach the server, so the report is not requested before anything is
  // stuck.
  EXPECT_TRUE(testing::eventually([&] { return !stuck->requests().empty(); }, kHangGuard));

  // Runs on its own thread to make the wait limited. The future's destructor would block until the
  // call returned, so the test must not leave the function before the server is gone.
  auto report = std::async(std::launch::async, [this] {
    return commands::call_command(dispatcher_, "feedback_report", Json{{"language", "en"}});
  });
  const bool reported_in_time = report.wait_for(kHangGuard) == std::future_status::ready;
  // Read before the server is destroyed. Afterwards the stuck messages begin to answer, and the
  // count would no longer show whether the report had to wait for one of them.
  const int answered_meanwhile = calls.answered();

  // Comes before report.get() and the fatal assertion: if the report was waiting behind the
  // messages, this frees it, and the failure can be reported.
  stuck.reset();
  EXPECT_TRUE(testing::eventually([&] { return calls.answered() == kStuck; }, kHangGuard))
      << calls.answered() << " of " << kStuck << " answered";
  const commands::CallAnswer answered = report.get();
  ASSERT_TRUE(reported_in_time) << "feedback_report had no answer while the messages were stuck";
  EXPECT_EQ(answered_meanwhile, 0) << "feedback_report answered only after a stuck message did";
  EXPECT_TRUE(answered.resolved) << answered.value.dump();
}

} // namespace
} // namespace tessalytack::shell
