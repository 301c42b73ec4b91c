// HTTP transfers on the io_context: many wait at once on one io thread, and a stop ends a
// transfer that never gets an answer without delivering anything.
#include "io/runtime.hpp"
#include "io/transfers.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::io {
namespace {

// A listening socket on 127.0.0.1 with an OS-chosen port.
int listen_on_loopback(std::uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 64) != 0)
    return -1;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

bool readable_within(int fd, int milliseconds) {
  pollfd wanted{fd, POLLIN, 0};
  return poll(&wanted, 1, milliseconds) == 1;
}

// Answers nobody until `count` requests have arrived, then all of them at once: "together" when
// they all came, "alone" to those that did when one was still missing after ten seconds.
class GatheringServer {
public:
  explicit GatheringServer(int count) : listener_(listen_on_loopback(port_)) {
    thread_ = std::thread([this, count] { serve(count); });
  }
  ~GatheringServer() {
    thread_.join();
    close(listener_);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  void serve(int count) {
    std::vector<int> clients;
    while (static_cast<int>(clients.size()) < count && readable_within(listener_, 10000)) {
      const int client = accept(listener_, nullptr, nullptr);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos && readable_within(client, 10000)) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0)
          break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      clients.push_back(client);
    }
    const std::string body = static_cast<int>(clients.size()) == count ? "together" : "alone";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (const int client : clients) {
      (void)write(client, answer.data(), answer.size());
      close(client);
    }
  }

  std::uint16_t port_ = 0;
  int listener_;
  std::thread thread_;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Get {
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::string body;

  explicit Get(const std::string& url) {
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
          static_cast<std::string*>(user)->append(data, size * count);
          return size * count;
        });
  }
};

TEST(Transfers, TwentyTransfersWaitForTheirAnswersAtOnceOnOneIoThread) {
  constexpr int count = 20;
  GatheringServer server(count);
  Runtime runtime(tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 1, .task_threads = 1});
  std::vector<std::unique_ptr<Get>> gets;
  std::vector<std::promise<CURLcode>> results(count);
  for (int i = 0; i < count; ++i) {
    gets.push_back(std::make_unique<Get>(server.url()));
    runtime.transfers().start(gets.back()->easy.get(), [&results, i](CURLcode code) { results[i].set_value(code); });
  }
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(results[i].get_future().get(), CURLE_OK);
    EXPECT_EQ(gets[i]->body, "together");
  }
}

TEST(Transfers, StopEndsATransferThatNeverGetsAnAnswerWithoutDeliveringIt) {
  std::uint16_t port = 0;
  // Connections are taken into the backlog and never read from.
  const int listener = listen_on_loopback(port);
  ASSERT_GE(listener, 0);
  Get get("http://127.0.0.1:" + std::to_string(port) + "/");
  Runtime runtime(tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 1, .task_threads = 1});
  std::promise<CURLcode> result;
  auto delivered = result.get_future();
  runtime.transfers().start(get.easy.get(),
                            [result = std::move(result)](CURLcode code) mutable { result.set_value(code); });
  // The transfer runs once its connection waits in the backlog.
  ASSERT_TRUE(readable_within(listener, 10000));
  runtime.stop();
  EXPECT_THROW(delivered.get(), std::future_error);
  close(listener);
}

} // namespace
} // namespace tessalytack::io
