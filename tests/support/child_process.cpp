/*
 * Starts a program with posix_spawn, feeds its standard input and collects both outputs in a
 * single poll loop, so neither side can block the other on a full pipe. The loop ends when the
 * child has been reaped and both outputs have reached end of file, or when the deadline passes. On
 * a time-out the child's process group is killed, and what is left in the pipes is still read.
 * Descriptors are owned by `Fd`, and a closed one holds -1, which the loop relies on.
 */
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <utility>

extern char** environ;

namespace tessalytack::testing {

namespace {

// Owns one descriptor and closes it on destruction; -1 means none. Moving leaves the source at -1,
// so no descriptor is closed twice.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies made by dup2 below.
  // A stray write end in the child would hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

// The parent's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  // A changed name is dropped from the inherited entries first, so it cannot appear twice. With
  // A=0, B=2 and C=3 inherited, setting A to 1 and removing B gives C=3, A=1.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('=')))))
      entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The null-terminated array that exec expects. The pointers lead into `texts`, which must stay
// alive and unchanged while they are used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Reads what is there now; closes `fd` at end of file.
void drain(Fd& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    // End of file is tested before errno, which a read of 0 does not set. EAGAIN means that the
    // pipe is empty for now and stays open.
    if (got == 0 || errno != EAGAIN)
      fd.reset();
    return;
  }
}

// Writing to a child that stopped reading must fail with EPIPE, not kill the test process.
class BlockSigpipe {
public:
  BlockSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~BlockSigpipe() {
    // If SIGPIPE was already blocked, a pending one may be the caller's and is left alone.
    // Otherwise those raised meanwhile are taken off first, because unblocking would deliver them.
    // The zero time-out makes the call return at once when none is pending.
    if (!sigismember(&old_, SIGPIPE)) {
      const timespec now{};
      while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

private:
  sigset_t pipe_;
  sigset_t old_;
};

void record_status(int status, ChildResult& result) {
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.term_signal = WTERMSIG(status);
}

} // namespace

ChildResult run_child(const ChildRun& run) {
  ChildResult result;
  if (run.argv.empty()) {
    ADD_FAILURE() << "run_child: no program given";
    return result;
  }
  BlockSigpipe block_sigpipe;
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe in;
  if (run.stdin_text)
    in = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (run.stdin_text)
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

  // Its own process group, so a time-out can kill whatever it started too; and no blocked or ignored
  // SIGPIPE inherited from us.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, which the kill of `-pid` below depends
  // on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> argv = run.argv;
  std::vector<std::string> envp = child_environment(run.env);
  pid_t pid = 0;
  // The call returns the error number instead of setting errno. The pointer arrays are temporaries
  // that last until it returns.
  const int spawned =
      ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, pointers(argv).data(), pointers(envp).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    ADD_FAILURE() << "run_child: cannot start " << argv[0] << ": " << std::strerror(spawned);
    return result;
  }
  // The parent must give up its copies of the child's ends: while it held a write end, reading
  // would never reach end of file.
  out.write.reset();
  err.write.reset();
  in.read.reset();
  // Non-blocking mode lets `drain` empty a pipe and return, and lets a large input go out in
  // parts.
  for (const Fd* fd : {&out.read, &err.read, &in.write}) {
    if (fd->open())
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  // Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const std::string_view input = run.stdin_text ? std::string_view(*run.stdin_text) : std::string_view();
  std::size_t written = 0;
  if (in.write.open() && input.empty())
    in.write.reset();
  bool reaped = false;
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  while (!reaped || out.read.open() || err.read.open()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // poll ignores negative descriptors and reports no events for them, so closed pipes and a
    // reaped child drop out while the indexes stay fixed.
    pollfd polls[4] = {{out.read.get(), POLLIN, 0},
                       {err.read.get(), POLLIN, 0},
                       {in.write.get(), POLLOUT, 0},
                       {reaped ? -1 : child.get(), POLLIN, 0}};
    // Without a pidfd (old kernels, some sandboxes) the exit is found by looking now and then.
    const auto wait = child.open() ? left : std::min(left, std::chrono::milliseconds(10));
    // The added millisecond makes up for truncation: 250.7 ms left counts as 250, and waiting 251
    // passes the deadline.
    if (::poll(polls, 4, static_cast<int>(wait.count()) + 1) < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (polls[0].revents != 0)
      drain(out.read, result.out);
    if (polls[1].revents != 0)
      drain(err.read, result.err);
    if (polls[2].revents != 0) {
      // One write may take just part of the input, so `written` marks where the next pass goes on.
      // When the child has closed its end the write fails with EPIPE, and the rest is given up.
      ssize_t sent = ::write(in.write.get(), input.data() + written, input.size() - written);
      if (sent > 0)
        written += static_cast<std::size_t>(sent);
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
        in.write.reset();
    }
    if (!reaped && (polls[3].revents != 0 || !child.open())) {
      int status = 0;
      // A readable pidfd means that the child has ended, so the blocking wait returns at once.
      // Without one, WNOHANG gives 0 while the child still runs.
      const pid_t waited = ::waitpid(pid, &status, child.open() ? 0 : WNOHANG);
      if (waited == pid)
        record_status(status, result);
      reaped = waited == pid || (waited < 0 && errno != EINTR);
    }
  }

  // The group may outlive a reaped child, for instance when a grandchild still holds an output
  // pipe, so the kill does not depend on `reaped`.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    if (!reaped) {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid)
        record_status(status, result);
    }
    if (out.read.open())
      drain(out.read, result.out);
    if (err.read.open())
      drain(err.read, result.err);
  }
  return result;
}

} // namespace tessalytack::testing
