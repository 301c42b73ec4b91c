// tessalytack-host against the desktop program's real capture server over a temporary library:
// the envelope it builds is the one the server reads, and the server's answer reaches the browser.
#include "browsers/channel_state.hpp"
#include "capture_server/server.hpp"
#include "db/rows.hpp"
#include "support/child_process.hpp"
#include "support/command_library.hpp"
#include "support/must.hpp"
#include "support/no_window.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tessalytack::native_messaging {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds the host program framed browser messages on its standard input and checks both ends: the
// framed replies on its output and the bookmark stored in the library. The fixture has the capture
// server running before the host starts, and both must see the same runtime folders to meet.
// Framing puts a four-byte length before the JSON, in the machine's own byte order as native
// messaging requires, so a 50-byte body starts with 32 00 00 00 on a little-endian machine.
std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  char prefix[4];
  std::memcpy(prefix, &length, sizeof prefix);
  return std::string(prefix, sizeof prefix) + std::string(body);
}

class DesktopRoundTripTest : public testing::CommandLibrary, public ::testing::Test {
protected:
  DesktopRoundTripTest() {
    states_.manage(channel_);
    states_.manage<commands::ShellPort>(std::make_shared<testing::NoWindow>());
    // The library is in its slot before the server starts, so the first request can already find
    // it.
    slot_.install(state_);
    server_->start();
  }
  // Stops the server while the members it was made with still exist.
  ~DesktopRoundTripTest() override { server_->stop(); }

  testing::ScopedXdgEnv xdg_;
  std::shared_ptr<browsers::ChannelState> channel_ = std::make_shared<browsers::ChannelState>();
  library_db::DbSlot slot_;
  // Declared last because its initializer uses slot_ and channel_, which must be constructed
  // first.
  std::shared_ptr<capture_server::CaptureServer> server_ = capture_server::CaptureServer::make(app_, slot_, channel_);
};

TEST_F(DesktopRoundTripTest, HelloAndCaptureFromTheBrowserReachTheLibrary) {
  ASSERT_TRUE(server_->serving());
  const std::string input =
      frame(R"({"type":"hello","protocol":2,"browser":"chrome"})") +
      frame(R"({"type":"capture","protocol":2,"request_id":"r-1","url":"https://example.org/from-the-browser"})");
  const auto result = testing::run_child(
      {.argv = {TT_HOST, "chrome-extension://abcdefghijklmnop/"}, .stdin_text = input, .timeout = 30s});
  EXPECT_EQ(result.exit_code, 0);
  const std::string hello = R"({"name":"Tessaly Tack","ok":true,"protocol":2,"version":"0.1.0"})";
  ASSERT_THAT(result.out, ::testing::StartsWith(frame(hello)));
  // The first reply is cut off by its known framed length; what remains starts with the second
  // length prefix, hence a substring match.
  EXPECT_THAT(result.out.substr(frame(hello).size()), HasSubstr(R"("ok":true)"));

  auto connection = MUST(state_->conn());
  EXPECT_THAT(MUST(db::collect_rows(*connection, "SELECT url FROM bookmarks")),
              ElementsAre("https://example.org/from-the-browser"));
  std::vector<std::string> names;
  for (const auto& [name, payload] : sink_.take())
    names.push_back(name);
  // Other events may come along, so just the presence of this one is required.
  EXPECT_THAT(names, Contains("bookmark-changed"));
}

} // namespace
} // namespace tessalytack::native_messaging
