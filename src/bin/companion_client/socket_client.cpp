/*
 * Carries one JSON request over a Unix stream socket and reads one line back, with deadlines on
 * connecting, writing and reading. The socket connects in blocking mode, then turns non-blocking,
 * so that the write and read loops try first and wait in poll only when the kernel has no room or
 * no data. Above this single exchange sits a retry path: if the first connect finds nobody, the
 * desktop program is started and the exchange repeated until something other than that failure
 * comes back. A PollWatch shared with a waiting thread tells it when this retrying is over.
 */
#include "bin/companion_client/socket_client.hpp"

#include "base/descriptor.hpp"
#include "bin/companion_client/detached_start.hpp"
#include "capture_server/socket_path.hpp"
#include "records/json_document.hpp"
#include "url/percent_encode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tessalytack::companion_client {

namespace {

using Clock = std::chrono::steady_clock;

// The default argument reads errno at the point of the call, so call this directly after the
// failed system call, before another can overwrite it.
std::unexpected<AskFailure> system_failure(AskFailureKind kind, int number = errno) {
  return std::unexpected(AskFailure{kind, std::error_code(number, std::generic_category()), {}});
}

// Rounds up, so 0.4 ms left gives 1 rather than a zero timeout that would make poll spin. Longer
// waits are cut to 60,000 ms; await_ready then loops, so the default 120 s for an answer can take
// several polls.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events`; a failure of `kind` when the deadline passed first.
std::expected<void, AskFailure> await_ready(int fd, short events, Clock::time_point deadline, AskFailureKind kind) {
  for (;;) {
    if (Clock::now() >= deadline)
      return system_failure(kind, ETIMEDOUT);
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0)
      return {};
    if (ready < 0 && errno != EINTR)
      return system_failure(kind);
  }
}

// A blocking connect bounded by the send timeout, which a Unix socket's connect waits under while
// the listener's queue is full.
std::expected<void, AskFailure> connect_to(const Descriptor& fd, const std::filesystem::path& path,
                                           Clock::time_point deadline) {
  if (fd.get() < 0)
    return system_failure(AskFailureKind::connect);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // A path that fills sun_path exactly is refused too: the zeroed address must keep at least one
  // zero byte after the copied text.
  if (text.size() >= sizeof address.sun_path)
    return system_failure(AskFailureKind::connect, ENAMETOOLONG);
  std::memcpy(address.sun_path, text.data(), text.size());
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  timeval limit{static_cast<time_t>(wait.count() / 1'000'000), static_cast<suseconds_t>(wait.count() % 1'000'000)};
  // A zero timeval means no timeout at all for SO_SNDTIMEO, so a deadline already passed becomes
  // one microsecond. Otherwise 1.5 s left gives 1 second and 500,000 microseconds.
  if (wait.count() <= 0)
    limit = timeval{0, 1};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    if (errno != EINTR)
      return system_failure(AskFailureKind::connect);
  // From here on send and read return EAGAIN instead of blocking, which leaves the waiting, and so
  // the deadline, to await_ready.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return system_failure(AskFailureKind::connect);
  return {};
}

// send may take only part of the text, so the sent bytes are dropped from the front and the loop
// goes on with the rest. The deadline is checked only when the socket buffer is full.
std::expected<void, AskFailure> write_all(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a peer that closed the connection into an EPIPE error instead of a
    // SIGPIPE signal.
    const ssize_t wrote = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (wrote > 0) {
      text.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return system_failure(AskFailureKind::write);
    TRY(await_ready(fd, POLLOUT, deadline, AskFailureKind::write));
  }
  return {};
}

// Up to and including the first line feed, the end of the stream or kMaxAnswerLine bytes.
std::expected<std::string, AskFailure> read_answer_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[kReadBuffer];
  while (line.size() < kMaxAnswerLine) {
    // Caps the read so the line cannot outgrow the limit: with 1,048,000 bytes held, at most 576
    // more are asked for.
    const std::size_t room = std::min(sizeof buffer, kMaxAnswerLine - line.size());
    const ssize_t got = ::read(fd, buffer, room);
    // The peer closed the stream; what has arrived so far, perhaps nothing, goes on to
    // parse_answer.
    if (got == 0)
      break;
    if (got > 0) {
      const std::string_view piece(buffer, static_cast<std::size_t>(got));
      if (const auto feed = piece.find('\n'); feed != std::string_view::npos) {
        // Bytes after the line feed are dropped, as a connection carries one answer only.
        line.append(piece.substr(0, feed + 1));
        break;
      }
      line.append(piece);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return system_failure(AskFailureKind::read);
    TRY(await_ready(fd, POLLIN, deadline, AskFailureKind::read));
  }
  return line;
}

std::expected<Json, AskFailure> parse_answer(std::string_view line) {
  if (!url::is_valid_utf8(line))
    return std::unexpected(AskFailure{AskFailureKind::invalid_data, {}, "the answer is not valid UTF-8"});
  // The reader bounds the nesting, so nothing that walks the value later runs out of stack.
  auto value = records::parse_json(line);
  if (!value)
    return std::unexpected(AskFailure{AskFailureKind::not_json, {}, value.error().message});
  return Json(*value);
}

bool service_manager_runs() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr)
    return false;
  // Passing an error code picks the overload that does not throw; a path that cannot be examined
  // counts as no service manager.
  std::error_code failed;
  return std::filesystem::exists(std::filesystem::path(runtime) / "systemd/private", failed);
}

// Whether the poll after a start still waits for the program's first answer. A "systemd-run"
// that ends in failure only counts while it does: with a scope it is the desktop program itself,
// and its end days later is no reason to start another one.
class PollWatch {
public:
  void end() {
    std::lock_guard lock(mutex_);
    polling_ = false;
  }
  bool polling() const {
    std::lock_guard lock(mutex_);
    return polling_;
  }

private:
  mutable std::mutex mutex_;
  bool polling_ = true;
};

const std::vector<std::string>& direct_arguments() {
  static const std::vector<std::string> arguments{"--autostart"};
  return arguments;
}

// Runs on a detached thread that may outlive the call that began it, so it takes its own copy of
// the path and a share of the watch. Waiting also reaps the child. A non-zero status covers both a
// failing exit and death by a signal; while the caller still polls, the program is then started
// directly, and that poll finds it.
void await_systemd_run(pid_t child, std::filesystem::path program, std::shared_ptr<PollWatch> watch) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR)
      return;
  if (status != 0 && watch->polling())
    (void)start_detached(program, direct_arguments(), Lookup::as_given);
}

// Starts the desktop program through the service manager and leaves a thread waiting on
// "systemd-run"; false when it could not be launched.
bool start_in_scope(const std::filesystem::path& program, const std::shared_ptr<PollWatch>& watch) {
  const std::string number = unit_number(std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid()));
  const auto child = start_detached("systemd-run", scope_start_arguments(program, number), Lookup::search_path);
  if (!child)
    return false;
  try {
    std::thread(await_systemd_run, *child, program, watch).detach();
  } catch (const std::system_error&) {
    // Without a waiter the scope's failure goes unseen; the poll still finds a program that came up.
  }
  return true;
}

} // namespace

bool AskFailure::nothing_listens() const {
  // A missing socket file gives ENOENT, a file without a listener ECONNREFUSED. A connect that
  // timed out on a full queue gives EAGAIN and is left out, because somebody does own that socket.
  return kind == AskFailureKind::connect &&
         (code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused);
}

std::string AskFailure::describe() const {
  if (!message.empty())
    return message;
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::expected<Json, AskFailure> ask_app_once(const Json& request, const ClientSettings& settings) {
  const auto path = capture_server::capture_socket_path();
  if (!path)
    return std::unexpected(AskFailure{AskFailureKind::socket_path, {}, path.error().message});
  const auto send_deadline = Clock::now() + settings.send_within;
  const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TRY(connect_to(fd, *path, send_deadline));
  TRY(write_all(fd.get(), records::compact_json(request) + "\n", send_deadline));
  // The answer's time starts only now, after the whole request was written, so a slow send does
  // not shorten it.
  const std::string line = TRY(read_answer_line(fd.get(), Clock::now() + settings.answer_within));
  return parse_answer(line);
}

std::expected<Json, AskFailure> ask_app_with_start(const Json& request, MayStart may_start,
                                                   const ClientSettings& settings) {
  auto first = ask_app_once(request, settings);
  // Once a connection was made the program may have taken the request: asking again could apply
  // it twice, so only a connect that found nobody leads to a start.
  if (first || may_start == MayStart::no || !first.error().nothing_listens())
    return first;
  const std::filesystem::path program = settings.program ? *settings.program : TRY(desktop_program_path());

  const auto watch = std::make_shared<PollWatch>();
  // Falls through to a direct start both without a service manager and when systemd-run itself
  // could not be launched.
  if (!service_manager_runs() || !start_in_scope(program, watch)) {
    const auto started = start_detached(program, direct_arguments(), Lookup::as_given);
    if (!started)
      return system_failure(AskFailureKind::start, started.error().value());
  }

  const auto began = Clock::now();
  // The limit is checked between asks, so one already under way may run past it. With the
  // defaults, 10 s at 50 ms, there are at most about 200 asks.
  while (Clock::now() - began < settings.poll_for) {
    std::this_thread::sleep_for(settings.poll_every);
    auto again = ask_app_once(request, settings);
    // Any failure other than an absent listener also ends the poll, since the request may have
    // been taken by then.
    if (again || !again.error().nothing_listens()) {
      watch->end();
      return again;
    }
  }
  // Ended before returning, so that a later failure of systemd-run does not start the program
  // again.
  watch->end();
  return first;
}

std::expected<std::filesystem::path, AskFailure> desktop_program_path() {
  std::error_code failed;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed)
    return std::unexpected(AskFailure{AskFailureKind::program_path, failed, {}});
  if (!self.has_parent_path() || self.parent_path().empty())
    return std::unexpected(AskFailure{AskFailureKind::program_path, {}, "no folder"});
  return self.parent_path() / "tessalytack";
}

std::string unit_number(std::chrono::system_clock::time_point now, std::uint32_t pid) {
  __extension__ using Wide = unsigned __int128;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Wide number = since > 0 ? static_cast<Wide>(since) : 0;
  // The process id changes only the low 32 bits, which sets apart processes that read the same
  // time: 1000 with id 5 gives 1005.
  number ^= pid;
  std::string digits;
  // Digits come out lowest first and are reversed below; testing at the end makes zero give "0"
  // rather than an empty text.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  } while (number != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// "--" ends systemd-run's own options, so "--autostart" reaches the program. "--collect" unloads
// the unit even after a failure. The number 1005 names the unit "app-app.tessaly.tack-1005.scope".
std::vector<std::string> scope_start_arguments(const std::filesystem::path& program, std::string_view unit_number) {
  return {"--user",
          "--scope",
          "--collect",
          "--quiet",
          "--slice=app.slice",
          "--description=Tessaly Tack",
          fmt::format("--unit=app-app.tessaly.tack-{}.scope", unit_number),
          "--",
          program.string(),
          "--autostart"};
}

} // namespace tessalytack::companion_client
