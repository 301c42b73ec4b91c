// The loopback S3 stand-in (s3/stand_in.mjs) as a test starts it: a node front that checks
// presigned signatures, expiry and Content-MD5 over s3rver or moto_server, on 127.0.0.1 and a
// port of its own, with its request log and its faults. Stopped when the value goes. Test
// thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::testing {

struct StandInOptions {
  // "s3rver", or "moto" for the multipart calls s3rver lacks.
  std::string backend = "s3rver";
  // Key ids and their secrets.
  std::vector<std::pair<std::string, std::string>> keys{};
  std::vector<std::string> buckets{};
  // moto only: the smallest part but the last a completed upload may have; 5 MiB, as S3's, when
  // unset. Smaller parts keep a suite of many-part uploads quick.
  std::optional<std::uint64_t> part_minimum{};
};

class S3StandIn {
public:
  // Why it cannot run here (no node) as the error; a stand-in that fails to start fails the test.
  [[nodiscard]] static std::expected<std::unique_ptr<S3StandIn>, std::string> start(const StandInOptions& options);
  ~S3StandIn();
  S3StandIn(const S3StandIn&) = delete;
  S3StandIn& operator=(const S3StandIn&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT".
  [[nodiscard]] std::string endpoint() const;

  // Every request since the last clear: {method, host, path, query: [[name, value]...], status}.
  [[nodiscard]] nlohmann::json log() const;
  // Empties the log and drops the faults.
  void clear() const;
  // {kind, match: {method, query: [names], values: {name: value}, path}, times, ...}.
  void fault(const nlohmann::json& fault) const;

  // A request to the stand-in itself; the body of its answer.
  [[nodiscard]] std::string control(const std::string& method, const std::string& path,
                                    const std::string& body = {}) const;

private:
  S3StandIn(pid_t pid, int input, std::uint16_t port) : pid_(pid), input_(input), port_(port) {}
  pid_t pid_;
  int input_;
  std::uint16_t port_;
};

// The stand-in, or the test skipped when node is missing.
#define TT_START_STAND_IN(variable, options)                                                                           \
  auto variable##_started = ::tessalytack::testing::S3StandIn::start(options);                                         \
  if (!variable##_started)                                                                                             \
    GTEST_SKIP() << variable##_started.error();                                                                        \
  auto& variable = **variable##_started

} // namespace tessalytack::testing
