// A listener of the test's own on the capture socket's path: takes each connection, reads its
// request line and writes what the test's reply function gives, or keeps the connection open
// without a word until the listener ends. Serves on a thread of its own; the test reads what came.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::testing {

class AnsweringSocket {
public:
  // The reply's bytes for a request line, or none to hold the connection.
  using Reply = std::function<std::optional<std::string>(const std::string& line)>;

  AnsweringSocket(const std::filesystem::path& path, Reply reply) : reply_(std::move(reply)) {
    std::filesystem::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringSocket() {
    stop_ = true;
    thread_.join();
    for (int held : held_)
      ::close(held);
    ::close(fd_);
  }
  AnsweringSocket(const AnsweringSocket&) = delete;
  AnsweringSocket& operator=(const AnsweringSocket&) = delete;

  // Every request line so far, one per connection.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0)
        continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0)
        continue;
      const std::string line = read_line(connection);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      const std::optional<std::string> reply = reply_(line);
      if (!reply) {
        held_.push_back(connection);
        continue;
      }
      std::string_view rest = *reply;
      while (!rest.empty()) {
        const ssize_t wrote = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (wrote <= 0)
          break;
        rest.remove_prefix(static_cast<std::size_t>(wrote));
      }
      ::close(connection);
    }
  }

  static std::string read_line(int connection) {
    std::string line;
    char byte = 0;
    while (::read(connection, &byte, 1) == 1) {
      line.push_back(byte);
      if (byte == '\n')
        break;
    }
    return line;
  }

  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::string> lines_; // guarded by mutex_
  std::vector<int> held_;          // the serving thread's
  std::thread thread_;
};

} // namespace tessalytack::testing
