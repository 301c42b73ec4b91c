// A desktop program without a window for the MCP server program's tests: the real capture server
// and assistant bridge over a fresh temporary library, on the socket the environment names.
// Started under the name `tessalytack` it is what tessalytack-mcp starts. It notes each start in
// TT_DESKTOP_RECORD/desktop.<pid> (its arguments, one a line), sets the access level from
// TT_MCP_ACCESS, prints "ready" once it serves, and then takes lines on standard input:
// "access <level>" sets the level as the window's control does and answers "done"; "events"
// answers "events " and the names of the events sent since the last time. It ends on
// SIGTERM or SIGINT, and on its own after five minutes.
#include "browsers/channel_state.hpp"
#include "capture_server/server.hpp"
#include "mcp/access.hpp"
#include "support/command_library.hpp"
#include "support/must.hpp"
#include "support/no_window.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace tessalytack;

class LibraryDesktop : public tessalytack::testing::CommandLibrary {
public:
  LibraryDesktop() {
    states_.manage(channel_);
    states_.manage<commands::ShellPort>(std::make_shared<tessalytack::testing::NoWindow>());
    slot_.install(state_);
  }

  bool start() {
    server_->start();
    return server_->serving();
  }
  void stop() { server_->stop(); }

  // The names of the events sent since the last call, comma-separated.
  std::string take_event_names() {
    std::string names;
    for (const auto& [name, payload] : sink_.take())
      names += (names.empty() ? "" : ",") + name;
    return names;
  }

  bool set_access(const std::string& level) {
    const auto access = records::access_named(level);
    if (!access)
      return false;
    auto connection = MUST(state_->conn());
    return mcp::store_mcp_access(*connection, *access).has_value();
  }

private:
  std::shared_ptr<browsers::ChannelState> channel_ = std::make_shared<browsers::ChannelState>();
  library_db::DbSlot slot_;
  std::shared_ptr<capture_server::CaptureServer> server_ = capture_server::CaptureServer::make(app_, slot_, channel_);
};

void note_start(int argc, char** argv) {
  const char* folder = std::getenv("TT_DESKTOP_RECORD");
  if (folder == nullptr)
    return;
  const auto path = std::filesystem::path(folder) / ("desktop." + std::to_string(::getpid()));
  {
    std::ofstream out(path.string() + ".tmp");
    for (int i = 1; i < argc; ++i)
      out << argv[i] << "\n";
  }
  std::filesystem::rename(path.string() + ".tmp", path);
}

} // namespace

int main(int argc, char** argv) {
  // Every thread started from here on leaves these signals to the wait below.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGTERM, SIGINT, SIGALRM})
    sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ::alarm(300);

  note_start(argc, argv);
  LibraryDesktop desktop;
  if (const char* level = std::getenv("TT_MCP_ACCESS"); level != nullptr && !desktop.set_access(level))
    return 2;
  if (!desktop.start())
    return 3;
  std::cout << "ready" << std::endl;

  // Control lines and the ending signals, one at a time on this thread.
  const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
  std::string pending;
  bool input_open = true;
  for (;;) {
    pollfd waits[2] = {{signals, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0)
      continue;
    if (waits[0].revents != 0)
      break;
    if (waits[1].revents == 0)
      continue;
    char buffer[512];
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) {
      input_open = false;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
      const std::string line = pending.substr(0, feed);
      pending.erase(0, feed + 1);
      if (line.starts_with("access "))
        std::cout << (desktop.set_access(line.substr(7)) ? "done" : "refused") << std::endl;
      else if (line == "events")
        std::cout << "events " << desktop.take_event_names() << std::endl;
    }
  }
  desktop.stop();
  return 0;
}
