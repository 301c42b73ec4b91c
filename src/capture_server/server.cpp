#include "capture_server/server.hpp"

#include "base/descriptor.hpp"
#include "base/diag.hpp"
#include "base/io_error.hpp"
#include "capture_server/extension_handler.hpp"
#include "capture_server/request.hpp"
#include "capture_server/request_line.hpp"
#include "capture_server/socket_path.hpp"
#include "commands/capture/capture_commands.hpp"
#include "commands/mcp/mcp_commands.hpp"
#include "commands/shell_port.hpp"
#include "commands/with_library.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessalytack::capture_server {

namespace {

// The system's text and number, as every failure of a call is told.
std::string system_text(int error) { return IoError::from_errno(error).describe(); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path)
    return std::unexpected(system_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether something listens at the address now. The probe does not wait: a listener whose
// queue is full (one that accepts nobody) would hold a waiting connect for ever, and it is there
// all the same.
bool someone_answers(const sockaddr_un& address) {
  const Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0)
    return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
}

// The folder made when missing (only its last level) and held to be a folder of this user,
// not a link to one, with no access for anybody else.
std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_text(errno));
  const std::string refused = folder.string() + " is not a folder of this user";
  // Opened without following a link, so the modes are set on the folder that was checked.
  const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(refused);
    return std::unexpected(system_text(errno));
  }
  struct stat facts {};
  if (::fstat(opened.get(), &facts) != 0)
    return std::unexpected(system_text(errno));
  if (!S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid())
    return std::unexpected(refused);
  if ((facts.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0)
    return std::unexpected(system_text(errno));
  return {};
}

} // namespace

std::expected<int, std::string> open_capture_socket(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    return std::unexpected(std::string("the capture socket has no folder"));
  if (auto made = private_folder(folder); !made)
    return std::unexpected(std::move(made.error()));
  const auto address = socket_address(path);
  if (!address)
    return std::unexpected(address.error());
  Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listening.get() < 0)
    return std::unexpected(system_text(errno));
  const auto bind_once = [&] {
    return ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  };
  if (!bind_once()) {
    if (errno != EADDRINUSE)
      return std::unexpected(system_text(errno));
    if (someone_answers(*address))
      return std::unexpected("Another program is answering on " + path.string());
    // Only a socket that nobody serves is ours to take away; any other file stays, and the start
    // fails with its path.
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0)
      return std::unexpected(system_text(errno));
    if (!S_ISSOCK(facts.st_mode))
      return std::unexpected(path.string() + " is in the place of the capture socket and is not a socket");
    if (::unlink(path.c_str()) != 0 || !bind_once())
      return std::unexpected(system_text(errno));
  }
  if (::listen(listening.get(), SOMAXCONN) != 0)
    return std::unexpected(system_text(errno));
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(system_text(errno));
  return listening.release();
}

namespace {

Answer database_unavailable() { return error_reply("database_error", "The database is unavailable"); }

// The two handlers as the server runs them: each message as one library step over the state the
// slot holds now, and what its outcome asks for once the step has let go of the locks.
class LibraryRoutes final : public CaptureRoutes {
public:
  LibraryRoutes(const commands::App& app, const library_db::DbSlot& slot, browsers::ChannelState& channel)
      : app_(app), slot_(slot), channel_(channel) {}

  Answer mcp(const std::optional<std::string>&, const records::Json& message) override {
    std::shared_ptr<library_db::DbState> state = slot_.current();
    if (!state)
      return database_unavailable();
    return commands::answer_mcp_message(app_, std::move(state), message);
  }

  Answer extension(const std::optional<std::string>&, const records::Message& message) override {
    std::shared_ptr<library_db::DbState> state = slot_.current();
    if (!state)
      return database_unavailable();
    auto outcome = commands::with_library(
        state, [&](db::Connection& connection) -> std::expected<ExtensionOutcome, error::CommandError> {
          // After the connection lock, as everywhere.
          auto contacts = channel_.contacts();
          if (!contacts)
            return std::unexpected(error::error_from_poisoned_lock(contacts.error()));
          return handle_extension_message(connection, **contacts, message, app_.runtime().clock().utc_now());
        });
    if (!outcome)
      return database_unavailable();
    commands::announce_extension_outcome(app_, std::move(state), channel_, *outcome);
    // Before the answer, so that the browser's next step finds the window in front.
    if (outcome->show_window)
      if (const auto shell = app_.states().find<commands::ShellPort>())
        if (auto shown = shell->show_main_window(); !shown)
          diag("Capture socket: {}", shown.error());
    return std::move(outcome->answer);
  }

private:
  const commands::App& app_;
  const library_db::DbSlot& slot_;
  browsers::ChannelState& channel_;
};

} // namespace

std::string answer_on_library(const commands::App& app, const library_db::DbSlot& slot, browsers::ChannelState& channel,
                              std::string_view line) {
  LibraryRoutes routes(app, slot, channel);
  return answer_line(answer_request(line, routes));
}

std::shared_ptr<CaptureServer> CaptureServer::make(const commands::App& app, const library_db::DbSlot& slot,
                                                   std::shared_ptr<browsers::ChannelState> channel,
                                                   ServerOptions options) {
  return std::shared_ptr<CaptureServer>(new CaptureServer(app, slot, std::move(channel), options));
}

CaptureServer::CaptureServer(const commands::App& app, const library_db::DbSlot& slot,
                             std::shared_ptr<browsers::ChannelState> channel, ServerOptions options)
    : app_(app), slot_(slot), channel_(std::move(channel)), options_(options) {}

bool CaptureServer::serving() const {
  const std::lock_guard lock(start_mutex_);
  return loop_ != nullptr;
}

void CaptureServer::load_contacts() {
  const std::shared_ptr<library_db::DbState> state = slot_.current();
  if (!state)
    return;
  // A library whose lock is broken keeps the contacts as they are; the start goes on.
  (void)commands::with_library(state, [this](db::Connection& connection) -> std::expected<bool, error::CommandError> {
    records::CaptureContacts stored = browsers::load_contacts(connection);
    auto contacts = channel_->contacts();
    if (contacts)
      **contacts = std::move(stored);
    return true;
  });
}

void CaptureServer::start() {
  const std::lock_guard lock(start_mutex_);
  load_contacts();
  if (loop_) {
    // The loop serves the library the slot holds now; nothing to start.
    commands::announce_capture_status(app_, *channel_);
    return;
  }
  const auto path = capture_socket_path();
  auto listening = path ? open_capture_socket(*path) : std::unexpected(path.error().message);
  std::expected<std::shared_ptr<io::LineServer>, std::string> loop = std::unexpected(std::string());
  if (listening) {
    // The connections read the slot, not this server, so they need nothing of it.
    const commands::App& app = app_;
    const library_db::DbSlot& slot = slot_;
    io::LineServerHooks hooks{
        .answer = [&app, &slot, channel = channel_](std::string line) -> std::optional<std::string> {
          return answer_on_library(app, slot, *channel, line);
        },
        .failed =
            [](io::LineFailure failure, std::string text) {
              diag("Capture socket: {}", failure == io::LineFailure::no_line ? std::string("no message") : text);
            }};
    loop = io::LineServer::serve(app_.runtime(), *listening,
                                 io::LineServerSettings{.max_line = kMaxRequestLine,
                                                        .read_buffer = 8 * 1024,
                                                        .deadline = options_.request_deadline,
                                                        .max_connections = options_.max_connections,
                                                        .accept_pause = options_.accept_pause},
                                 std::move(hooks));
  }
  if (!listening || !loop) {
    std::string failure = listening ? std::move(loop.error()) : std::move(listening.error());
    diag("Capture socket: {}", failure);
    channel_->set_server_problem(std::move(failure));
    commands::announce_capture_status(app_, *channel_);
    return;
  }
  loop_ = std::move(*loop);
  channel_->set_server_problem(std::nullopt);
  commands::announce_capture_status(app_, *channel_);
}

void CaptureServer::stop() {
  std::shared_ptr<io::LineServer> loop;
  {
    const std::lock_guard lock(start_mutex_);
    loop = std::exchange(loop_, nullptr);
  }
  if (loop)
    loop->stop();
}

} // namespace tessalytack::capture_server
