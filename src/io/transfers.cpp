/*
 * Turns the readiness of curl's sockets and the expiry of one timer into curl_multi_socket_action
 * calls, so that transfers advance without holding an io thread. start() posts to the strand,
 * where add() gives the easy handle to curl; curl then says through on_socket and on_timer what to
 * wait for, and a wait that ends comes back through act(), which also collects the transfers that
 * ended. State has no lock: the strand keeps its use in order until close(), which needs the io
 * threads gone.
 */
#include "io/transfers.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessalytack::io {
namespace {

namespace asio = boost::asio;

// The static is set once per process, on the first call. A failure is remembered too and leaves
// State without a multi handle, so add() then destroys each done unrun.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

} // namespace

// One socket curl watches: what it wants to know of it, and which waits are out.
struct Watch {
  // The descriptor would close the socket in its destructor, but curl owns that socket: release()
  // must come before a Watch goes.
  Watch(asio::io_context& io, curl_socket_t socket) : descriptor(io, socket) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = CURL_POLL_NONE;
  bool reading = false;
  bool writing = false;
  // Curl let go of the socket: a wait that ends now reports nothing.
  bool gone = false;
};

struct Transfers::State : std::enable_shared_from_this<Transfers::State> {
  explicit State(asio::io_context& context) : io(context), strand(asio::make_strand(context)), timer(strand) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, Done> running;
  bool closed = false;

  // Everything below runs on the strand (or, for close, with no io thread running).

  void add(CURL* easy, Done done) {
    if (closed || !multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
      return; // done is destroyed unrun: the caller's state goes with it
    running.emplace(easy, std::move(done));
  }

  // Curl may call on_socket and on_timer from inside curl_multi_socket_action, so the watches and
  // the timer can have changed when it returns.
  void act(curl_socket_t socket, int events) {
    int still_running = 0;
    curl_multi_socket_action(multi.get(), socket, events, &still_running);
    finish_done();
  }

  // Hands each ended transfer its result, after curl is done with the list.
  void finish_done() {
    std::vector<std::pair<Done, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      curl_multi_remove_handle(multi.get(), message->easy_handle);
      if (auto found = running.find(message->easy_handle); found != running.end()) {
        ended.emplace_back(std::move(found->second), message->data.result);
        running.erase(found);
      }
    }
    // Run only now because a done may free its easy handle, which curl has let go of by this
    // point.
    for (auto& [done, result] : ended)
      done(result);
  }

  // Starts the waits curl wants that are not out yet; each wait reports once, so its handler arms
  // again. When curl goes from CURL_POLL_IN to CURL_POLL_OUT, the read wait stays out beside the
  // new write wait; once it ends, it clears reading, finds its flag unwanted and returns without
  // telling curl.
  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    const auto wait = [this, socket, watch](bool read) {
      const auto kind = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
      (read ? watch->reading : watch->writing) = true;
      watch->descriptor.async_wait(
          kind, asio::bind_executor(strand, [self = shared_from_this(), socket, watch,
                                             read](boost::system::error_code failed) {
            (read ? watch->reading : watch->writing) = false;
            const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
            // The flag is read from the captured watch, not looked up by socket number: the system
            // may have given that number to a new socket, which has a Watch of its own.
            if (failed == asio::error::operation_aborted || watch->gone || self->closed || (watch->wanted & flag) == 0)
              return;
            // on_socket may arm this same watch during act(); reading and writing then keep the
            // arm() below from starting a second wait.
            self->act(socket, failed ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
            if (!watch->gone)
              self->arm(socket, watch);
          }));
    };
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading)
      wait(true);
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing)
      wait(false);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& state = *static_cast<State*>(user);
    auto found = state.watches.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found != state.watches.end()) {
        found->second->gone = true;
        // Curl closes the socket itself; the waits end as cancelled.
        (void)found->second->descriptor.release();
        state.watches.erase(found);
      }
      return 0;
    }
    if (found == state.watches.end())
      found = state.watches.emplace(socket, std::make_shared<Watch>(state.io, socket)).first;
    found->second->wanted = what;
    state.arm(socket, found->second);
    return 0;
  }

  // Curl wants one time-out at a time, so a new one cancels the wait for the last, and -1 only
  // cancels. With 250, act() gets CURL_SOCKET_TIMEOUT after about 250 ms. The handler holds State
  // weakly: a pending timer does not keep it alive.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& state = *static_cast<State*>(user);
    state.timer.cancel();
    if (timeout_ms < 0)
      return 0;
    state.timer.expires_after(std::chrono::milliseconds(timeout_ms));
    // A zero time-out too goes through the timer: curl must not be called back from here.
    state.timer.async_wait([weak = state.weak_from_this()](boost::system::error_code failed) {
      const auto self = weak.lock();
      if (failed || !self || self->closed)
        return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

Transfers::Transfers(asio::io_context& io) : state_(std::make_shared<State>(io)) {
  if (!curl_ready())
    return;
  state_->multi.reset(curl_multi_init());
  if (!state_->multi)
    return;
  CURLM* multi = state_->multi.get();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
  // A raw pointer is enough here, as State owns the multi handle and close() destroys that first.
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, state_.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, state_.get());
}

Transfers::~Transfers() { close(); }

void Transfers::start(CURL* easy, Done done) {
  // Done is move-only, so a shared_ptr holds it to keep the handler copyable.
  asio::post(state_->strand, [state = state_, easy, held = std::make_shared<Done>(std::move(done))]() mutable {
    state->add(easy, std::move(*held));
  });
}

void Transfers::close() {
  State& state = *state_;
  if (state.closed)
    return;
  state.closed = true;
  // Moved out first, so that State's map is already empty when the destructors of the dones run.
  std::unordered_map<CURL*, Done> running = std::move(state.running);
  state.running.clear();
  if (state.multi)
    for (auto& [easy, done] : running)
      curl_multi_remove_handle(state.multi.get(), easy);
  // The caller's handles go with their dones, after curl let go of them.
  running.clear();
  state.timer.cancel();
  for (auto& [socket, watch] : state.watches) {
    watch->gone = true;
    (void)watch->descriptor.release();
  }
  state.watches.clear();
  state.multi.reset();
}

} // namespace tessalytack::io
