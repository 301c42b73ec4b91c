// The line server on a socket of the test's own: what a connection gets when its line is
// answered, when it is not, when making the answer fails, and when the line is overlong.
#include "io/line_server.hpp"

#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessalytack::io {
namespace {

using ::testing::ElementsAre;

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Writes the text and gives everything that comes back until the server closes.
std::string talk(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

class LineServerTest : public ::testing::Test {
protected:
  LineServerTest() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path_);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    auto served =
        LineServer::serve(testing::test_runtime(), fd, LineServerSettings{.max_line = 16, .read_buffer = 4},
                          LineServerHooks{.answer = [this](std::string line) -> std::optional<std::string> {
                                            record("line " + line);
                                            if (line.starts_with("throw"))
                                              throw std::runtime_error("no answer to that");
                                            if (line.starts_with("none"))
                                              return std::nullopt;
                                            return "got " + std::to_string(line.size()) + "\n";
                                          },
                                          .failed =
                                              [this](LineFailure failure, std::string text) {
                                                record(std::to_string(static_cast<int>(failure)) + " " + text);
                                              }});
    EXPECT_TRUE(served) << served.error();
    server_ = std::move(*served);
  }
  ~LineServerTest() override { server_->stop(); }

  void record(std::string text) {
    const std::lock_guard lock(mutex_);
    seen_.push_back(std::move(text));
  }
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "line.sock";
  std::mutex mutex_;
  std::vector<std::string> seen_; // guarded by mutex_
  std::shared_ptr<LineServer> server_;
};

TEST_F(LineServerTest, AnswersOneLineAndClosesOrClosesWithoutAnAnswer) {
  // Read in pieces of four bytes; what follows the line feed is never read.
  EXPECT_EQ(talk(path_, "hello\nmore"), "got 6\n");
  EXPECT_THAT(seen(), ElementsAre("line hello\n"));
  // The end of the stream ends the line too.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, "abc", 3, MSG_NOSIGNAL), 3);
  ::shutdown(fd, SHUT_WR);
  char buffer[32];
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(fd, buffer, sizeof buffer))), "got 3\n");
  ::close(fd);
  EXPECT_THAT(seen(), ElementsAre("line abc"));
  // An overlong line is handed on at one byte over the bound, for the answer to refuse.
  EXPECT_EQ(talk(path_, std::string(40, 'x') + "\n"), "got 17\n");
  EXPECT_THAT(seen(), ElementsAre("line " + std::string(17, 'x')));
  EXPECT_EQ(talk(path_, "none\n"), "");
  EXPECT_THAT(seen(), ElementsAre("line none\n"));
}

TEST_F(LineServerTest, AFailingAnswerEndsOnlyItsConnection) {
  EXPECT_EQ(talk(path_, "throw\n"), "");
  EXPECT_THAT(seen(), ElementsAre("line throw\n",
                                  std::to_string(static_cast<int>(LineFailure::answer)) + " no answer to that"));
  EXPECT_EQ(talk(path_, "next\n"), "got 5\n");
}

} // namespace
} // namespace tessalytack::io
