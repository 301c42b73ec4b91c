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

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>

namespace tessalytack::capture_server {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using Strand = asio::strand<io::Runtime::IoExecutor>;

namespace {

// The system's text and number, as every failure of a call is told.
std::string system_text(int error) { return IoError::from_errno(error).describe(); }

std::string failure_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category())
    return system_text(error.value());
  return error.message();
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path)
    return std::unexpected(system_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether something accepts connections at the address now.
bool someone_answers(const sockaddr_un& address) {
  const Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0)
    return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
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

struct CaptureServer::Listener {
  explicit Listener(io::Runtime::IoExecutor io)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), pause(strand) {}

  io::Runtime::IoExecutor io;
  // The acceptor and the pause are used on this strand only.
  Strand strand;
  asio::basic_socket_acceptor<Local, Strand> acceptor;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> pause;
};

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

// One request: its line read on the io threads against the deadline, its answer made on a task
// thread, and the answer written back on the io threads. The connection's slot is given back
// when the last of its handlers lets go of it.
class CaptureServer::Connection : public std::enable_shared_from_this<Connection> {
public:
  using Socket = asio::basic_stream_socket<Local, Strand>;

  Connection(std::shared_ptr<CaptureServer> server, Socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), deadline_(socket_.get_executor()) {}
  ~Connection() { server_->connection_done(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Strand socket_executor() { return socket_.get_executor(); }

  // On the socket's strand.
  void start() {
    deadline_.expires_after(server_->options_.request_deadline);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error && self->reading_) {
        self->timed_out_ = true;
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      }
    });
    read_more();
  }

private:
  static constexpr std::size_t kReadBuffer = 8 * 1024;

  void read_more() {
    const std::size_t want = std::min(chunk_.size(), kMaxRequestLine + 1 - line_.bytes.size());
    socket_.async_read_some(asio::buffer(chunk_.data(), want),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t got) {
                              self->on_read(error, got);
                            });
  }

  void on_read(const boost::system::error_code& error, std::size_t got) {
    if (got > 0 && take_request_bytes(line_, std::string_view(chunk_.data(), got)))
      return answer();
    if (error == asio::error::eof)
      return answer();
    if (error || timed_out_) {
      reading_ = false;
      deadline_.cancel();
      diag("Capture socket: {}", timed_out_ ? std::string("no message") : failure_text(error));
      return;
    }
    read_more();
  }

  void answer() {
    reading_ = false;
    deadline_.cancel();
    server_->app_.runtime().run_task([self = shared_from_this()] {
      LibraryRoutes routes(self->server_->app_, self->server_->slot_, *self->server_->channel_);
      self->answer_ = answer_line(answer_request(self->line_.bytes, routes));
      asio::post(self->socket_.get_executor(), [self] { self->write(); });
    });
  }

  void write() {
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                        if (error)
                          diag("Capture socket: {}", failure_text(error));
                      });
  }

  const std::shared_ptr<CaptureServer> server_;
  Socket socket_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> deadline_;
  std::array<char, kReadBuffer> chunk_{};
  RequestLine line_;
  std::string answer_;
  // On the strand only.
  bool reading_ = true;
  bool timed_out_ = false;
};

std::shared_ptr<CaptureServer> CaptureServer::make(const commands::App& app, const library_db::DbSlot& slot,
                                                   std::shared_ptr<browsers::ChannelState> channel,
                                                   ServerOptions options) {
  return std::shared_ptr<CaptureServer>(new CaptureServer(app, slot, std::move(channel), options));
}

CaptureServer::CaptureServer(const commands::App& app, const library_db::DbSlot& slot,
                             std::shared_ptr<browsers::ChannelState> channel, ServerOptions options)
    : app_(app), slot_(slot), channel_(std::move(channel)), options_(options) {}

CaptureServer::~CaptureServer() = default;

bool CaptureServer::serving() const { return serving_.load(); }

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
  if (serving_) {
    // The loop serves the library the slot holds now; nothing to start.
    commands::announce_capture_status(app_, *channel_);
    return;
  }
  std::optional<std::string> failure;
  const auto path = capture_socket_path();
  if (!path) {
    failure = path.error().message;
  } else if (auto listening = open_capture_socket(*path); !listening) {
    failure = std::move(listening.error());
  } else {
    if (!listener_)
      listener_ = std::make_shared<Listener>(app_.runtime().io_executor());
    boost::system::error_code error;
    (void)listener_->acceptor.assign(Local(), *listening, error);
    if (error) {
      ::close(*listening);
      failure = failure_text(error);
    }
  }
  if (failure) {
    diag("Capture socket: {}", *failure);
    channel_->set_server_problem(std::move(failure));
    commands::announce_capture_status(app_, *channel_);
    return;
  }
  channel_->set_server_problem(std::nullopt);
  serving_ = true;
  commands::announce_capture_status(app_, *channel_);
  asio::post(listener_->strand, [self = shared_from_this()] { self->accept_next(); });
}

// On the listener's strand.
void CaptureServer::accept_next() {
  {
    const std::lock_guard lock(count_mutex_);
    if (stopped_)
      return;
  }
  // Each connection gets a strand of its own for its socket and its deadline.
  listener_->acceptor.async_accept(
      asio::make_strand(listener_->io),
      [self = shared_from_this()](const boost::system::error_code& error, Connection::Socket peer) {
        if (error) {
          if (error == asio::error::operation_aborted && !self->serving_)
            return;
          {
            const std::lock_guard lock(self->count_mutex_);
            if (self->stopped_)
              return;
          }
          diag("Capture socket: {}", failure_text(error));
          self->listener_->pause.expires_after(self->options_.accept_pause);
          self->listener_->pause.async_wait([self](const boost::system::error_code& paused) {
            if (!paused)
              self->accept_next();
          });
          return;
        }
        // Another user's process is not served: its connection is closed before a byte is read.
        ucred peer_id{};
        socklen_t size = sizeof peer_id;
        if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer_id, &size) != 0 ||
            peer_id.uid != ::geteuid()) {
          boost::system::error_code ignored;
          (void)peer.close(ignored);
          return self->accept_next();
        }
        bool room = false;
        {
          const std::lock_guard lock(self->count_mutex_);
          ++self->active_;
          room = self->active_ < self->options_.max_connections;
          if (!room)
            self->accept_waiting_ = true;
        }
        auto connection = std::make_shared<Connection>(self, std::move(peer));
        asio::post(connection->socket_executor(), [connection] { connection->start(); });
        if (room)
          self->accept_next();
      });
}

void CaptureServer::connection_done() {
  bool resume = false;
  {
    const std::lock_guard lock(count_mutex_);
    --active_;
    resume = accept_waiting_ && !stopped_;
    accept_waiting_ = false;
  }
  count_changed_.notify_all();
  if (resume)
    asio::post(listener_->strand, [self = shared_from_this()] { self->accept_next(); });
}

void CaptureServer::stop() {
  {
    const std::lock_guard lock(count_mutex_);
    stopped_ = true;
  }
  std::shared_ptr<Listener> listener;
  {
    const std::lock_guard lock(start_mutex_);
    listener = listener_;
    serving_ = false;
  }
  if (listener) {
    std::promise<void> closed;
    asio::post(listener->strand, [&] {
      boost::system::error_code ignored;
      (void)listener->acceptor.close(ignored);
      listener->pause.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::unique_lock lock(count_mutex_);
  count_changed_.wait(lock, [this] { return active_ == 0; });
}

} // namespace tessalytack::capture_server
