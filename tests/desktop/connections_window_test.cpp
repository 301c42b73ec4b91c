// The Connections in the real program: a browser's hello through tessalytack-host, as the browser
// sends it, and an assistant's call through tessalytack-mcp show in the window as soon as the
// program has answered them, and the access turned off in the window holds for the next call.
#include "desktop/program_window.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// True when the element named by arguments[0] shows exactly arguments[1].
constexpr const char* kTextIs = R"js(
  const element = document.querySelector(arguments[0]);
  return element !== null && element.innerText.trim() === arguments[1];
)js";

constexpr const char* kSwitchReads = R"js(
  const control = document.querySelector('[data-testid=settings-assistants]');
  return control !== null && !control.disabled && control.checked === arguments[0];
)js";

constexpr const char* kAccessOff = "Tessaly Tack has access for AI assistants turned off. The person can turn it on in "
                                   "Tessaly Tack: Settings → Connections.";

constexpr const char* kConnectionsFolded = R"js(
  const toggle = document.querySelector('[data-testid=settings-group-connections] > button');
  return toggle !== null && toggle.getAttribute('aria-expanded') === 'false';
)js";

void open_connections(WebDriverSession& page) {
  page.click(page.find("[data-testid=row-settings]"));
  page.find("[data-testid=settings-group-connections]");
  if (page.execute(kConnectionsFolded).get<bool>())
    page.click(page.find("[data-testid=settings-group-connections] > button"));
  page.find("[data-testid=settings-assistants]");
}

// One MCP session through tessalytack-mcp, as a client starts it: the result of one search.
json search_through_mcp_server(const std::string& client) {
  const json initialize = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", client}, {"version", "1.0.0"}}}}}};
  const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "search_bookmarks"}, {"arguments", json::object()}}}};
  const ChildResult server =
      run_child({.argv = {TT_MCP},
                 .stdin_text = initialize.dump() + "\n" + initialized.dump() + "\n" + call.dump() + "\n",
                 .timeout = 30s});
  EXPECT_EQ(server.exit_code, 0) << server.err;
  std::size_t start = 0;
  for (std::size_t end; (end = server.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const json message = json::parse(server.out.substr(start, end - start), nullptr, false);
    if (message.is_object() && message.value("id", json()) == json(2))
      return message.value("result", json());
  }
  ADD_FAILURE() << "no answer to the call: " << server.out;
  return nullptr;
}

TEST(ConnectionsWindow, AFirefoxHelloThroughTheHostTurnsTheBrowserRowToConnected) {
  ProgramWindow program;
  WebDriverSession& page = program.page();
  ASSERT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=row-capture]", "Connect a browser"})))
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
  EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=row-capture]", "Browser connected"}), 1s))
      << page.execute("return document.querySelector('[data-testid=row-capture]')?.innerText;").dump();
  const json status = program.invoke("get_capture_status");
  EXPECT_EQ(status.value("state", ""), "connected") << status.dump();
}

TEST(ConnectionsWindow, AnAssistantsCallNamesItsClientAndAccessTurnedOffRefusesTheNextCall) {
  ProgramWindow program;
  WebDriverSession& page = program.page();
  open_connections(page);
  ASSERT_TRUE(page.wait_until(kSwitchReads, json::array({false})));
  page.click(page.find("[data-testid=settings-assistants]"));
  ASSERT_TRUE(page.wait_until(kSwitchReads, json::array({true})));
  ASSERT_TRUE(
      page.wait_until(kTextIs, json::array({"[data-testid=settings-assistants-hint]", "No assistant has asked yet"})));

  const json found = search_through_mcp_server("Window Test Client");
  EXPECT_EQ(found.value("isError", true), false) << found.dump();
  // The page follows the program's event for the call it recorded.
  EXPECT_TRUE(
      page.wait_until(kTextHas, json::array({"[data-testid=settings-assistants-hint]", "from Window Test Client"}), 1s))
      << page.execute("return document.querySelector('[data-testid=settings-assistants-hint]')?.innerText;").dump();

  page.click(page.find("[data-testid=settings-assistants]"));
  ASSERT_TRUE(page.wait_until(kSwitchReads, json::array({false})));
  const json refused = search_through_mcp_server("Window Test Client");
  EXPECT_EQ(refused.value("isError", false), true) << refused.dump();
  EXPECT_EQ(refused.value("content", json::array()), json::array({{{"type", "text"}, {"text", kAccessOff}}}))
      << refused.dump();
}

} // namespace
} // namespace tessalytack::testing
