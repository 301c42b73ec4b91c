// The real program in a fresh environment, its window driven through WebDriver, started and
// waited for until its library is open. Test thread only.
#pragma once

#include "desktop/webdriver.hpp"
#include "support/temp_env.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::testing {

// A page script for WebDriver: true when the element named by arguments[0] shows arguments[1].
inline constexpr const char* kTextHas = R"js(
  const element = document.querySelector(arguments[0]);
  return element !== null && element.innerText.includes(arguments[1]);
)js";

struct ProgramStart {
  std::vector<std::string> args{"--automation"};
  // Set for this start on top of the fresh home, XDG and data folders.
  std::map<std::string, std::string> env{};
  // What the driver starts instead of this build's tessalytack (a wrapper around it).
  std::optional<std::filesystem::path> program{};
};

class ProgramWindow {
public:
  // Throws when the page does not load or the library does not reach `ready`.
  explicit ProgramWindow(const ProgramStart& start = {});

  ScopedXdgEnv& env() { return env_; }
  // Ends the program and starts it again in the same home, as a person does after quitting.
  void restart();
  // Ends the program; restart() starts it again.
  void stop();
  WebDriverSession& page() { return *session_; }
  // The bridge's answer: {"value": …} or {"error": …}.
  json bridge(const std::string& kind, const std::string& name, const json& args = json::object());
  // The command's value; a rejection fails the test and gives null.
  json invoke(const std::string& name, const json& args = json::object());
  // A new library is given its starter collections and links once, by the page at start: waits
  // for them, so that no later step races that seeding, and says whether they came.
  bool wait_for_starter_library();

private:
  void start();

  ProgramStart start_;
  ScopedXdgEnv env_;
  std::optional<WebDriverSession> session_;
};

} // namespace tessalytack::testing
