// The stand-ins the companion suites start (fake_desktop.cpp) laid out in a folder of the test:
// `tessalytack` and a `systemd-run` on a search path of its own, and what each start noted.
// Test thread only.
#pragma once

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::testing {

class FakePrograms {
public:
  explicit FakePrograms(ScopedEnv& env) : env_(env) {
    std::filesystem::create_directories(records());
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(app());
    std::filesystem::create_symlink(TT_FAKE_DESKTOP, desktop());
    std::filesystem::create_symlink(TT_FAKE_DESKTOP, bin() / "systemd-run");
    env_.set("TT_FAKE_RECORD", records().string());
  }

  std::filesystem::path app() const { return dir_ / "app"; }
  std::filesystem::path desktop() const { return app() / "tessalytack"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path records() const { return dir_ / "records"; }

  // The desktop program listens after `delay`, answers one request with `answer` and ends.
  void listen_after(std::chrono::milliseconds delay, const std::string& answer = R"({"ok":true})") {
    env_.set("TT_FAKE_LISTEN_AFTER_MS", std::to_string(delay.count()));
    env_.set("TT_FAKE_ANSWER", answer);
  }
  // The service manager runs, with "systemd-run" failing ("fail") or running a scope ("scope").
  void service_manager(const std::filesystem::path& runtime_dir, const std::string& mode) {
    std::filesystem::create_directories(runtime_dir / "systemd");
    write_file(runtime_dir / "systemd/private", "");
    env_.set("PATH", bin().string());
    env_.set("TT_FAKE_SYSTEMD", mode);
  }

  // What each start of `name` noted, in no particular order.
  std::vector<std::string> starts(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(records()))
      if (entry.path().filename().string().starts_with(name + ".") && entry.path().extension() != ".tmp")
        found.push_back(read_file(entry.path()));
    return found;
  }
  // Waits a few seconds at most for `count` starts of `name`.
  std::vector<std::string> await_starts(const std::string& name, std::size_t count) const {
    for (int i = 0; i < 300 && starts(name).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return starts(name);
  }

private:
  ScopedEnv& env_;
  TempDir dir_;
};

// How a started desktop program should have found itself.
inline std::string detached_record(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& each : arguments)
    text += "arg " + each + "\n";
  return text + "folder /\nown session yes\nstream /dev/null\nstream /dev/null\nstream /dev/null\ndescriptors \n";
}

} // namespace tessalytack::testing
