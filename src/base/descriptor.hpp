// A file descriptor that is closed on every path out of its scope, unless it was let go. Any
// thread; one owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace tessalytack {

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Hands the descriptor on; this one closes nothing any more.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

} // namespace tessalytack
