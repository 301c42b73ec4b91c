/*
 * Serves one-line requests over a local stream socket to peers of the same user. The listener
 * accepts on its own strand; each connection reads on another strand, has the answer hook run on a
 * task thread, then returns to its strand to write. Handlers hold shared pointers, so a connection
 * lives as long as its last handler and the server as long as any connection or pending accept.
 * The count of active connections, under count_mutex_, both pauses accepting at the maximum and
 * lets stop() wait for the end.
 */
#include "io/line_server.hpp"

#include "base/io_error.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <vector>

namespace tessalytack::io {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using Strand = asio::strand<Runtime::IoExecutor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
using Socket = asio::basic_stream_socket<Local, Strand>;

namespace {

// The system's text and number, as every failure of a call is told.
std::string failure_text(const boost::system::error_code& error) {
  // Numbers of the system category are errno values; other categories, such as Asio's own, have
  // only their message.
  if (error.category() == boost::system::system_category())
    return IoError::from_errno(error.value()).describe();
  return error.message();
}

// The kernel reports the peer's user for a local socket. A failed query counts as another user.
bool of_this_user(Socket& peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::geteuid();
}

} // namespace

struct LineServer::Listener {
  explicit Listener(Runtime::IoExecutor io) : io(io), strand(asio::make_strand(io)), acceptor(strand), pause(strand) {}

  Runtime::IoExecutor io;
  // The acceptor and the pause are used on this strand only.
  Strand strand;
  asio::basic_socket_acceptor<Local, Strand> acceptor;
  Timer pause;
};

// One request: its line read against the deadline, its answer made on a task thread and written
// back. The connection's place is given back when the last of its handlers lets go of it.
class LineServer::Connection : public std::enable_shared_from_this<Connection> {
public:
  // The deadline shares the socket's strand, so its handler and the read handlers never run at the
  // same time. read_buffer must be above zero, as a read of no bytes completes at once without
  // progress.
  Connection(std::shared_ptr<LineServer> server, Socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), deadline_(socket_.get_executor()),
        chunk_(server_->settings_.read_buffer) {}
  // Matches the count raised in accept_next(). server_ is still held here, so the server outlives
  // the call.
  ~Connection() { server_->connection_done(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Strand executor() { return socket_.get_executor(); }

  // On the socket's strand, as every handler of the connection.
  void start() {
    // The deadline covers the whole reading of the line, not each read, so a peer sending byte by
    // byte does not extend it.
    deadline_.expires_after(server_->settings_.deadline);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      // An expired timer's handler may already be queued when answer() cancels it; reading_ then
      // keeps it from touching a request that is complete.
      if (!error && self->reading_) {
        self->timed_out_ = true;
        boost::system::error_code ignored;
        (void)self->socket_.cancel(ignored);
      }
    });
    read_more();
  }

private:
  // One byte more than the longest line, for its newline: with max_line 100, at most 101 bytes are
  // gathered.
  [[nodiscard]] std::size_t cap() const { return server_->settings_.max_line + 1; }

  void read_more() {
    // Never asks beyond the cap. The difference stays above zero because on_read() stops reading
    // once the cap is reached.
    const std::size_t want = std::min(chunk_.size(), cap() - line_.size());
    socket_.async_read_some(asio::buffer(chunk_.data(), want),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t got) {
                              self->on_read(error, got);
                            });
  }

  void on_read(const boost::system::error_code& error, std::size_t got) {
    const std::string_view chunk(chunk_.data(), got);
    // The newline stays on the line, and anything after it in the chunk is dropped, as a
    // connection carries one request.
    if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
      line_.append(chunk.substr(0, end + 1));
      return answer();
    }
    line_.append(chunk);
    // A line cut at the cap or ended by the peer's close is passed on too, possibly empty; the
    // missing newline is how the answer hook can tell.
    if (line_.size() >= cap() || error == asio::error::eof)
      return answer();
    // A timeout shows up as a cancelled read, or as a read that had just succeeded without
    // completing the line. Either way timed_out_ decides which failure is told.
    if (error || timed_out_) {
      reading_ = false;
      // The waiting timer handler holds the connection, so without this its place would stay taken
      // until the deadline.
      deadline_.cancel();
      server_->hooks_.failed(timed_out_ ? LineFailure::no_line : LineFailure::read,
                             timed_out_ ? std::string() : failure_text(error));
      return;
    }
    read_more();
  }

  void answer() {
    reading_ = false;
    deadline_.cancel();
    // The hook may take long and must not hold up an io thread. No read is pending any more, so
    // line_ can be moved from off the strand.
    server_->runtime_.run_task([self = shared_from_this()] {
      std::optional<std::string> answer;
      // A failure while answering ends this connection, not the task thread and the program.
      try {
        answer = self->server_->hooks_.answer(std::move(self->line_));
      } catch (const std::exception& failure) {
        self->server_->hooks_.failed(LineFailure::answer, failure.what());
      } catch (...) {
        self->server_->hooks_.failed(LineFailure::answer, "the answer failed");
      }
      // With no answer nothing is written, and letting go of the last reference closes the socket.
      if (!answer)
        return;
      // Kept in a member because the asynchronous write needs the bytes to stay in place until it
      // completes.
      self->answer_ = std::move(*answer);
      // Back to the strand, where the socket is used.
      asio::post(self->socket_.get_executor(), [self] { self->write(); });
    });
  }

  void write() {
    // No read follows. Once this handler is gone the connection is destroyed, and the closing
    // socket marks the end of the answer for the peer.
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                        if (error)
                          self->server_->hooks_.failed(LineFailure::write, failure_text(error));
                      });
  }

  // The order of these members matters: the constructor sets up deadline_ from socket_ and sizes
  // chunk_ from server_.
  const std::shared_ptr<LineServer> server_;
  Socket socket_;
  Timer deadline_;
  std::vector<char> chunk_;
  std::string line_;
  std::string answer_;
  // On the strand only.
  bool reading_ = true;
  bool timed_out_ = false;
};

LineServer::LineServer(Runtime& runtime, LineServerSettings settings, LineServerHooks hooks)
    : runtime_(runtime), settings_(settings), hooks_(std::move(hooks)),
      listener_(std::make_unique<Listener>(runtime.io_executor())) {}

LineServer::~LineServer() = default;

// The pending accept holds the server, so dropping the returned pointer does not end the serving;
// stop() does.
std::expected<std::shared_ptr<LineServer>, std::string>
LineServer::serve(Runtime& runtime, int listening, LineServerSettings settings, LineServerHooks hooks) {
  std::shared_ptr<LineServer> server(new LineServer(runtime, settings, std::move(hooks)));
  boost::system::error_code error;
  // Non-blocking from here on, as the runtime's sockets are.
  (void)server->listener_->acceptor.assign(Local(), listening, error);
  if (!error)
    (void)server->listener_->acceptor.non_blocking(true, error);
  if (error) {
    ::close(listening);
    return std::unexpected(failure_text(error));
  }
  // The acceptor belongs to its strand, so even the first accept is posted there instead of
  // started on the caller's thread.
  asio::post(server->listener_->strand, [server] { server->accept_next(); });
  return server;
}

// On the listener's strand.
void LineServer::accept_next() {
  {
    // A call already posted, or one from the pause timer, can arrive after stop() and must not
    // start another accept.
    const std::lock_guard lock(count_mutex_);
    if (stopped_)
      return;
  }
  // Each connection gets a strand of its own for its socket and its deadline.
  listener_->acceptor.async_accept(asio::make_strand(listener_->io),
                                   [self = shared_from_this()](const boost::system::error_code& error, Socket peer) {
                                     if (error) {
                                       {
                                         // Closing the acceptor in stop() ends the pending accept
                                         // with an error, which is no failure to report.
                                         const std::lock_guard lock(self->count_mutex_);
                                         if (self->stopped_)
                                           return;
                                       }
                                       self->hooks_.failed(LineFailure::accept, failure_text(error));
                                       // An error that lasts, such as having no descriptors left,
                                       // would otherwise make the accept fail again and again
                                       // without a break.
                                       self->listener_->pause.expires_after(self->settings_.accept_pause);
                                       self->listener_->pause.async_wait(
                                           [self](const boost::system::error_code& paused) {
                                             if (!paused)
                                               self->accept_next();
                                           });
                                       return;
                                     }
                                     // Another user's peer is closed without a report and before
                                     // it is counted, so it takes no place.
                                     if (!of_this_user(peer)) {
                                       boost::system::error_code ignored;
                                       (void)peer.close(ignored);
                                       return self->accept_next();
                                     }
                                     bool room = false;
                                     {
                                       const std::lock_guard lock(self->count_mutex_);
                                       ++self->active_;
                                       // The connection that reaches the maximum is still served,
                                       // but no further accept is started. With a maximum of 4,
                                       // the fourth sets accept_waiting_, and later peers wait in
                                       // the system's queue until a place is free.
                                       room = self->active_ < self->settings_.max_connections;
                                       if (!room)
                                         self->accept_waiting_ = true;
                                     }
                                     auto connection = std::make_shared<Connection>(self, std::move(peer));
                                     // Started on its own strand, not the listener's, and only
                                     // once the shared pointer exists that start() needs for
                                     // shared_from_this().
                                     asio::post(connection->executor(), [connection] { connection->start(); });
                                     if (room)
                                       self->accept_next();
                                   });
}

void LineServer::connection_done() {
  bool resume = false;
  {
    const std::lock_guard lock(count_mutex_);
    --active_;
    // The first connection to end takes the flag and clears it, so that others ending at the same
    // time do not start a second accept beside the first.
    resume = accept_waiting_ && !stopped_;
    accept_waiting_ = false;
  }
  count_changed_.notify_all();
  if (resume)
    asio::post(listener_->strand, [self = shared_from_this()] { self->accept_next(); });
}

// Blocks until the acceptor is closed and the active count is zero. It must not be called from a
// hook: a connection's hook runs while that connection is still counted, and the accept failure
// hook occupies the strand that has to do the closing.
void LineServer::stop() {
  {
    const std::lock_guard lock(count_mutex_);
    // Set before the acceptor is closed, so that the aborted accept finds it and stays silent.
    stopped_ = true;
  }
  std::promise<void> closed;
  // The lambda uses this function's locals by reference, which holds only because the wait below
  // outlasts it.
  asio::post(listener_->strand, [&] {
    boost::system::error_code ignored;
    (void)listener_->acceptor.close(ignored);
    listener_->pause.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  std::unique_lock lock(count_mutex_);
  // Requests already being read or answered run to their end; connection_done() wakes this wait
  // each time one goes.
  count_changed_.wait(lock, [this] { return active_ == 0; });
}

} // namespace tessalytack::io
