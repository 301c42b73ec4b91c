// The Connections in the real program: a browser's hello through tessalytack-host, as the browser
// sends it, shows in the window as soon as the program has answered it.
#include "desktop/program_window.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessalytack::testing {
namespace {

using namespace std::chrono_literals;

// Native messaging's frame: the body's length in the machine's byte order, then the body.
std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  char prefix[4];
  std::memcpy(prefix, &length, sizeof prefix);
  return std::string(prefix, sizeof prefix) + std::string(body);
}

constexpr const char* kCaptureRowIs = R"js(
  const row = document.querySelector('[data-testid=row-capture]');
  return row !== null && row.innerText.trim() === arguments[0];
)js";

TEST(ConnectionsWindow, AFirefoxHelloThroughTheHostTurnsTheBrowserRowToConnected) {
  ProgramWindow program;
  WebDriverSession& page = program.page();
  ASSERT_TRUE(page.wait_until(kCaptureRowIs, json::array({"Connect a browser"})))
      << page.execute("return document.querySelector('[data-testid=row-capture]')?.innerText;").dump();

  // Firefox starts the host with its manifest's path and the extension's id.
  const auto manifest = program.env().home() / ".mozilla/native-messaging-hosts/app.tessaly.tack.json";
  const ChildResult host =
      run_child({.argv = {TT_HOST, manifest.string(), "tessalytack@tessaly.app"},
                 .stdin_text = frame(R"({"type":"hello","protocol":2,"browser":"firefox","version":"1.4.0"})"),
                 .timeout = 30s});
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_NE(host.out.find(R"("ok":true)"), std::string::npos) << host.out;

  // The page follows the program's event; its own poll would take minutes.
  EXPECT_TRUE(page.wait_until(kCaptureRowIs, json::array({"Browser connected"}), 1s))
      << page.execute("return document.querySelector('[data-testid=row-capture]')?.innerText;").dump();
  const json status = program.invoke("get_capture_status");
  EXPECT_EQ(status.value("state", ""), "connected") << status.dump();
}

} // namespace
} // namespace tessalytack::testing
