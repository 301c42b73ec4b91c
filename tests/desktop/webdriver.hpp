// A small WebDriver client for driving the real desktop window through WebKitWebDriver, and the
// child processes it needs. Test thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::testing {

using nlohmann::json;

// A child process in a process group of its own, ended with its group when destroyed.
class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGTERM to the process alone and waits up to the limit; its exit status, or nothing
  // when it did not exit normally in time.
  std::optional<int> terminate(std::chrono::seconds limit);
  // Waits up to the limit for the process to end on its own; its exit status, or nothing when it
  // did not exit normally in time.
  std::optional<int> wait(std::chrono::seconds limit);

private:
  pid_t pid_ = -1;
};

// The tessalytack program of this build.
std::filesystem::path tessalytack_path();

class WebDriverSession {
public:
  // Starts WebKitWebDriver on a free port and opens a session that starts the program (this
  // build's tessalytack unless told otherwise) with the given arguments, then selects its window.
  explicit WebDriverSession(const std::vector<std::string>& program_args,
                            const std::filesystem::path& program = tessalytack_path());
  ~WebDriverSession();

  // The script's return value (a function body, as WebDriver runs it).
  json execute(const std::string& script, const json& args = json::array());
  // The value the script passes to its last argument, the WebDriver callback.
  json execute_async(const std::string& script, const json& args = json::array());
  void refresh();
  // Sets the size of the program's window (the window system may keep it above its smallest size).
  void resize(int width, int height);
  // Moves script execution into the page's frame with that index, or back to the top with nothing.
  void switch_to_frame(std::optional<int> index);
  // Waits until the interface page has run its own script.
  void wait_for_page();
  // Calls the page's bridge (`kind` is "invoke" or "shell"): {"value": …} or {"error": …}.
  json bridge(const std::string& kind, const std::string& name, const json& args = json::object());

  // Elements, named by the driver's element ids. The finders wait up to the limit for the element
  // to be drawn and throw when it never is.
  std::string find(const std::string& css, std::chrono::seconds limit = std::chrono::seconds(10));
  // The first drawn element (inside the one `within` matches, or anywhere) whose computed role is
  // `role` and whose accessible name is `name`, or begins with it and a space: shortcut hints and
  // a field's own text follow the name.
  std::string find_by_role(const std::string& role, const std::string& name, const std::string& within = "",
                           std::chrono::seconds limit = std::chrono::seconds(10));
  // Real pointer and key input, as a person gives it.
  void click(const std::string& element);
  // Picks the entry with that value in the drawn list `select_css` names, as a click on it does.
  void pick(const std::string& select_css, const std::string& value);
  void type(const std::string& element, const std::string& text);
  // Keys (WebDriver key codes included) to whatever has the focus, as a keyboard gives them.
  void press(const std::string& keys);
  void clear(const std::string& element);
  // Waits up to the limit for the script (a function body) to return true.
  bool wait_until(const std::string& script, const json& args = json::array(),
                  std::chrono::seconds limit = std::chrono::seconds(10));

private:
  std::string element_property(const std::string& element, const std::string& property);
  json request(const std::string& method, const std::string& path, const std::optional<json>& body);

  int port_ = 0;
  std::optional<ChildProcess> driver_;
  std::string session_;
};

} // namespace tessalytack::testing
