// The capture server on a real socket in a temporary runtime folder, over a temporary library,
// without a window: the private folder and the socket it makes, what it does with a socket left
// behind or served by another program, who it serves and who it does not, the deadline, a client
// that leaves early, the window before the answer, the bound on connections, a restore while it
// serves, and the repair command.
#include "capture_server/server.hpp"

#include "browsers/channel_state.hpp"
#include "commands/background_runs.hpp"
#include "commands/capture/capture_commands.hpp"
#include "commands/shell_port.hpp"
#include "commands/transfer/restore_commands.hpp"
#include "db/rows.hpp"
#include "library/edits_fixture.hpp"
#include "library_db/settings.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"
#include "lifecycle/lifecycle.hpp"
#include "support/captured_diag.hpp"
#include "support/child_process.hpp"
#include "support/command_library.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::capture_server {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kHello = R"({"caller":"test","message":{"type":"hello","protocol":2,"browser":"firefox"}})";
constexpr std::string_view kHelloAnswer = R"({"name":"Tessaly Tack","ok":true,"protocol":2,"version":"0.1.0"})"
                                          "\n";

std::string capture_line(std::string_view url) {
  return R"({"caller":"test","message":{"type":"capture","protocol":2,"request_id":"r-)" + std::string(url.substr(8)) +
         R"(","url":")" + std::string(url) + R"("}})";
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A connected client socket, closed with the object.
class Client {
public:
  // A client that does not wait when the server's queue is full, and then stays unconnected.
  explicit Client(const fs::path& path, bool no_wait = false)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (no_wait ? SOCK_NONBLOCK : 0), 0)) {
    const sockaddr_un address = address_of(path);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  void send_line(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything until the server closes, or what came within the wait.
  std::string read_all(std::chrono::milliseconds wait = 10s) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0)
        continue;
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  // Whether an answer byte or the end is there to read now.
  [[nodiscard]] bool readable() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }
  void close() {
    if (fd_ >= 0)
      ::close(std::exchange(fd_, -1));
  }

private:
  int fd_;
  bool connected_ = false;
};

// A listener of the test's own at the path, accepting nobody until it goes.
class OtherProgram {
public:
  explicit OtherProgram(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    fs::create_directories(path.parent_path());
    const sockaddr_un address = address_of(path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~OtherProgram() { stop(); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  // Ends as a crashed program does: the socket file stays behind.
  void stop() {
    if (fd_ >= 0)
      ::close(std::exchange(fd_, -1));
  }

private:
  int fd_;
};

// The window as the capture server sees it: each show, and whether the client could already read
// its answer at that moment.
class FakeShell final : public commands::ShellPort {
public:
  std::expected<void, std::string> hide_main_window() override { return {}; }
  std::expected<void, std::string> show_main_window() override {
    // Long enough for an answer written meanwhile to arrive.
    std::this_thread::sleep_for(50ms);
    const Client* waiting = client.load();
    answer_before_window = waiting != nullptr && waiting->readable();
    ++shown;
    return {};
  }
  std::expected<void, std::string> show_tray_labels(const shell::TrayLabels&) override { return {}; }
  std::optional<std::string> decoration_layout(std::chrono::milliseconds) override { return std::nullopt; }
  commands::NameOwner bus_name_has_owner(std::string_view) override { return commands::NameOwner::no; }
  std::expected<void, std::string> show_file(const fs::path&) override { return {}; }
  std::expected<void, std::string> open(std::string_view) override { return {}; }

  std::atomic<const Client*> client = nullptr;
  std::atomic<int> shown = 0;
  std::atomic<bool> answer_before_window = false;
};

std::vector<std::string> event_names(commands::RecordingSink& sink) {
  std::vector<std::string> names;
  for (const auto& [name, payload] : sink.take())
    names.push_back(name);
  return names;
}

fs::perms modes_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

class CaptureServerTest : public testing::CommandLibrary, public ::testing::Test {
protected:
  CaptureServerTest() {
    states_.manage(channel_);
    states_.manage<commands::ShellPort>(shell_);
    slot_.install(state_);
  }
  ~CaptureServerTest() override { server_->stop(); }

  fs::path socket() const { return xdg_.pipe(); }
  fs::path folder() const { return xdg_.pipe().parent_path(); }

  // The capture status's problem as the page reads it.
  Json problem() { return records::to_json(browsers::get_capture_status(*channel_, values::UtcTime{}))["problem"]; }

  std::vector<std::string> urls() {
    auto connection = MUST(state_->conn());
    return MUST(db::collect_rows(*connection, "SELECT url FROM bookmarks ORDER BY id"));
  }

  // Waits until the diagnostics hold `count` lines, at most a few seconds.
  std::vector<std::string> diag_lines(std::size_t count) {
    for (int i = 0; i < 250 && diag_.lines().size() < count; ++i)
      std::this_thread::sleep_for(20ms);
    return diag_.lines();
  }

  testing::ScopedXdgEnv xdg_;
  testing::CapturedDiag diag_;
  std::shared_ptr<browsers::ChannelState> channel_ = std::make_shared<browsers::ChannelState>();
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  library_db::DbSlot slot_;
  std::shared_ptr<CaptureServer> server_ =
      CaptureServer::make(app_, slot_, channel_, ServerOptions{.request_deadline = 200ms});
};

TEST_F(CaptureServerTest, MakesAPrivateFolderAndSocketLoadsTheContactsAndAnswers) {
  // A folder an earlier run left open to others.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms(0755), fs::perm_options::replace);
  {
    auto connection = MUST(state_->conn());
    MUST(library_db::write_setting(*connection, browsers::kContactsSetting,
                                   R"({"browsers":{"chrome":{"last_seen":"2024-05-01T00:00:00.000Z","protocol":2}}})"));
  }
  server_->start();

  EXPECT_TRUE(server_->serving());
  EXPECT_EQ(modes_of(folder()), fs::perms(0700));
  EXPECT_EQ(fs::symlink_status(socket()).type(), fs::file_type::socket);
  EXPECT_EQ(modes_of(socket()), fs::perms(0600));
  EXPECT_TRUE(MUST(channel_->contacts())->browsers[records::Browser::chrome].has_value());
  EXPECT_FALSE(MUST(channel_->contacts())->browsers[records::Browser::firefox].has_value());
  EXPECT_THAT(event_names(sink_), ElementsAre("capture-status"));
  EXPECT_TRUE(problem().is_null());

  Client client(socket());
  ASSERT_TRUE(client.connected());
  client.send_line(kHello);
  EXPECT_EQ(client.read_all(), kHelloAnswer);
  EXPECT_TRUE(MUST(channel_->contacts())->browsers[records::Browser::firefox].has_value());
  EXPECT_THAT(diag_.lines(), IsEmpty());
}

TEST_F(CaptureServerTest, TakesOverASocketNobodyServesAndKeepsEverythingElse) {
  {
    OtherProgram crashed(socket());
    crashed.stop();
  }
  ASSERT_EQ(fs::symlink_status(socket()).type(), fs::file_type::socket);
  server_->start();
  ASSERT_TRUE(server_->serving()) << ::testing::PrintToString(diag_.lines());
  Client client(socket());
  client.send_line(kHello);
  EXPECT_EQ(client.read_all(), kHelloAnswer);
  server_->stop();

  // Another server of the same test, on a path where a plain file stands.
  testing::ScopedXdgEnv other;
  fs::create_directories(other.pipe().parent_path());
  fs::permissions(other.pipe().parent_path(), fs::perms(0700), fs::perm_options::replace);
  testing::write_file(other.pipe(), "not ours");
  auto second = CaptureServer::make(app_, slot_, channel_);
  second->start();
  EXPECT_FALSE(second->serving());
  const std::string text = other.pipe().string() + " is in the place of the capture socket and is not a socket";
  EXPECT_EQ(problem(), "channel");
  EXPECT_THAT(diag_.lines(), ElementsAre("Capture socket: " + text));
  EXPECT_EQ(testing::read_file(other.pipe()), "not ours");
  EXPECT_EQ(channel_->server_problem(), text);
}

TEST_F(CaptureServerTest, RefusesAFolderThatIsALinkOrAnotherUsers) {
  const struct {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
  } cases[] = {
      {"a link to a folder",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       }},
      {"a folder of uid 65534",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }},
      {"a file", [](const fs::path& folder, const fs::path&) { testing::write_file(folder, ""); }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    testing::ScopedXdgEnv env;
    testing::CapturedDiag diag;
    const fs::path folder = env.pipe().parent_path();
    each.prepare(folder, env.root() / "elsewhere");
    auto server = CaptureServer::make(app_, slot_, channel_);
    server->start();
    EXPECT_FALSE(server->serving());
    const std::string text = folder.string() + " is not a folder of this user";
    EXPECT_EQ(channel_->server_problem(), text);
    EXPECT_THAT(diag.lines(), ElementsAre("Capture socket: " + text));
    EXPECT_FALSE(fs::exists(env.root() / "elsewhere/test.sock"));
    const auto status = records::to_json(browsers::get_capture_status(*channel_, values::UtcTime{}));
    EXPECT_EQ(status["state"], "failing");
    EXPECT_EQ(status["problem"], "channel");
  }
}

TEST_F(CaptureServerTest, FailsWhileAnotherProgramAnswersOnThePath) {
  OtherProgram other(socket());
  // Its queue full, as a program that accepts nobody leaves it: the probe must not wait there.
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 64; ++i)
    queued.push_back(std::make_unique<Client>(socket(), true));
  server_->start();

  const std::string text = "Another program is answering on " + socket().string();
  EXPECT_FALSE(server_->serving());
  EXPECT_THAT(diag_.lines(), ElementsAre("Capture socket: " + text));
  EXPECT_EQ(channel_->server_problem(), text);
  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "capture-status");
  EXPECT_EQ(events[0].second["state"], "failing");
  EXPECT_EQ(events[0].second["problem"], "channel");
  EXPECT_EQ(events[0].second["detail"], text);
  // The other program's socket is left where it is.
  EXPECT_EQ(fs::symlink_status(socket()).type(), fs::file_type::socket);
}

TEST_F(CaptureServerTest, ClosesAnotherUsersConnectionBeforeReadingIt) {
  server_->start();
  ASSERT_TRUE(server_->serving());
  (void)sink_.take();
  // Open the way to the socket for the other user; the server checks the peer, not the modes.
  for (fs::path each = folder(); each != xdg_.root().parent_path(); each = each.parent_path())
    fs::permissions(each, fs::perms(0755), fs::perm_options::add);
  fs::permissions(folder(), fs::perms(0777), fs::perm_options::replace);
  fs::permissions(socket(), fs::perms(0666), fs::perm_options::replace);

  const testing::ChildResult other =
      testing::run_child({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TT_SOCKET_CLIENT,
                                   socket().string(), capture_line("https://example.org/other-user")},
                          .timeout = 20s});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, "0\n");

  // This user's connection is still served, and only it saved anything.
  Client mine(socket());
  mine.send_line(capture_line("https://example.org/mine"));
  EXPECT_THAT(mine.read_all(), ::testing::HasSubstr(R"("ok":true)"));
  EXPECT_THAT(urls(), ElementsAre("https://example.org/mine"));
  EXPECT_THAT(diag_.lines(), IsEmpty());
}

TEST_F(CaptureServerTest, DropsASilentClientAndOneThatLeavesBeforeItsAnswer) {
  server_->start();
  {
    Client silent(socket());
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_THAT(diag_lines(1), ElementsAre("Capture socket: no message"));
  }
  Client leaving(socket());
  leaving.send_line(capture_line("https://example.org/left"));
  leaving.close();
  EXPECT_THAT(diag_lines(2), ElementsAre("Capture socket: no message", "Capture socket: Broken pipe (os error 32)"));
  // The link is saved all the same, and announced.
  EXPECT_THAT(urls(), ElementsAre("https://example.org/left"));
  EXPECT_THAT(event_names(sink_), ::testing::Contains("bookmark-changed"));
}

TEST_F(CaptureServerTest, ShowsTheWindowBeforeTheAnswer) {
  server_->start();
  Client client(socket());
  shell_->client = &client;
  client.send_line(R"({"caller":"test","message":{"type":"show","protocol":2}})");
  EXPECT_EQ(client.read_all(), "{\"ok\":true}\n");
  EXPECT_EQ(shell_->shown.load(), 1);
  EXPECT_FALSE(shell_->answer_before_window.load());
  shell_->client = nullptr;
}

TEST_F(CaptureServerTest, ServesAtMostThirtyTwoConnectionsAtATime) {
  server_ = CaptureServer::make(app_, slot_, channel_, ServerOptions{.request_deadline = 2s});
  server_->start();
  for (const std::size_t silent : {31U, 32U}) {
    SCOPED_TRACE(silent);
    const std::size_t dropped_before = diag_.lines().size();
    std::vector<std::unique_ptr<Client>> waiting;
    for (std::size_t i = 0; i < silent; ++i)
      waiting.push_back(std::make_unique<Client>(socket()));
    Client asking(socket());
    asking.send_line(kHello);
    EXPECT_EQ(asking.read_all(), kHelloAnswer);
    // With every place taken, the request is read only once a silent client was dropped.
    const bool waited = diag_.lines().size() > dropped_before;
    EXPECT_EQ(waited, silent == 32U);
    for (auto& each : waiting)
      EXPECT_EQ(each->read_all(), "");
  }
  EXPECT_THAT(diag_.lines(), ::testing::Each(std::string("Capture socket: no message")));
}

// The library the slot holds is the one each connection writes to, whatever came into it since
// the loop started.
TEST_F(CaptureServerTest, CapturesAfterARestoreLandInTheRestoredLibrary) {
  const auto paths = library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db");
  auto library = library_state::Library::make(paths);
  auto picked = std::make_shared<commands::PickedBackup>();
  lifecycle::Lifecycle lifecycle;
  const SystemClock clock;
  library_open::LibraryOpen opening{library, lifecycle, testing::test_runtime().make_serial(), clock};
  states_.manage(library);
  states_.manage(picked);
  states_.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &opening));
  states_.manage<commands::Refresher>(
      std::make_shared<commands::Refresher>(testing::test_runtime(), commands::Refresher::Options{}));
  states_.manage(std::make_shared<commands::Checker>(testing::test_runtime()));

  const fs::path copy = dir_ / "copy.db";
  {
    db::Connection connection = testing::open_fresh_library(copy);
    // The mark of this program's library files.
    MUST(connection.execute_batch("PRAGMA application_id = 1515279435"));
    (void)testing::insert_link_row(connection, "https://example.org/in-the-copy");
  }
  server_->start();
  Client before(socket());
  before.send_line(capture_line("https://example.org/before"));
  EXPECT_THAT(before.read_all(), ::testing::HasSubstr(R"("ok":true)"));

  *MUST(picked->path.lock()) = copy;
  const auto restored = commands::call_command(dispatcher_, "restore_backup", Json{{"source", {{"from", "picked"}}}});
  ASSERT_EQ(restored.value["outcome"], "restored") << restored.value.dump();

  Client after(socket());
  after.send_line(capture_line("https://example.org/after"));
  EXPECT_THAT(after.read_all(), ::testing::HasSubstr(R"("ok":true)"));
  EXPECT_THAT(urls(), ElementsAre("https://example.org/in-the-copy", "https://example.org/after"));
  EXPECT_TRUE(problem().is_null());
  lifecycle.stop();
}

TEST_F(CaptureServerTest, RepairLeavesAServerAloneAndStartsOneWhoseStartFailed) {
  states_.manage(server_);
  // Nothing recorded and no automatic registration here (TESSALYTACK_DATA_DIR is set): the
  // answer is the status, and nothing happens.
  const auto untouched = commands::call_command(dispatcher_, "repair_capture", Json::object());
  ASSERT_TRUE(untouched.resolved) << untouched.value.dump();
  EXPECT_TRUE(untouched.value["problem"].is_null());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_THAT(sink_.take(), IsEmpty());

  OtherProgram other(socket());
  server_->start();
  ASSERT_FALSE(server_->serving());
  (void)sink_.take();

  const auto still = commands::call_command(dispatcher_, "repair_capture", Json::object());
  EXPECT_EQ(still.value["state"], "failing");
  EXPECT_EQ(still.value["problem"], "channel");
  EXPECT_THAT(still.value["detail"].get<std::string>(), ::testing::StartsWith("Another program is answering on "));
  EXPECT_THAT(event_names(sink_), ElementsAre("capture-status"));

  other.stop();
  const auto repaired = commands::call_command(dispatcher_, "repair_capture", Json::object());
  EXPECT_TRUE(repaired.value["problem"].is_null()) << repaired.value.dump();
  EXPECT_TRUE(server_->serving());
  EXPECT_EQ(channel_->server_problem(), std::nullopt);
  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "capture-status");
  EXPECT_TRUE(events[0].second["problem"].is_null());
  Client client(socket());
  client.send_line(kHello);
  EXPECT_EQ(client.read_all(), kHelloAnswer);
}

TEST_F(CaptureServerTest, RepairRegistersTheHostAgainWhereThatIsAsked) {
  states_.manage(server_);
  server_->start();
  (void)sink_.take();
  // No host lies beside this suite's program, so the registration fails and says where it looked.
  xdg_.env().set("TESSALYTACK_REGISTER_HOST", "1");
  const auto repaired = commands::call_command(dispatcher_, "repair_capture", Json::object());
  EXPECT_EQ(repaired.value["state"], "failing");
  EXPECT_EQ(repaired.value["problem"], "host_missing");
  EXPECT_EQ(repaired.value["detail"], (fs::path(TT_SOCKET_CLIENT).parent_path() / "tessalytack-host").string());
  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].second["problem"], "host_missing");
  EXPECT_FALSE(fs::exists(xdg_.config_home() / "google-chrome"));
  // The server that runs was left alone.
  EXPECT_TRUE(server_->serving());
  EXPECT_THAT(diag_.lines(), IsEmpty());
}

} // namespace
} // namespace tessalytack::capture_server
