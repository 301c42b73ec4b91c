// One HTTP request and its answer, as every policy of the client (net/public_web.hpp,
// net/service.hpp) takes and gives them. Plain values; the callbacks run on an io thread.
#pragma once

#include "net/fetch_failure.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::net {

struct Request {
  // Absolute.
  std::string address{};
  // A POST with this body when set, else a GET.
  std::optional<std::string> post_body{};
  // The body's type, sent only with a body.
  std::string content_type{};
  // More "Name: value" lines.
  std::vector<std::string> headers{};
  // The whole request's time, answer included; zero leaves it to the policy.
  std::chrono::milliseconds time_limit{0};
  // At the end of a 2xx answer's headers, with the announced length of its body (absent when the
  // server gave none or the library undoes a content coding).
  std::function<void(std::optional<std::uint64_t> total)> on_headers{};
  // Each piece of the body as it is kept: its length, the bytes kept so far and the announced
  // length as above.
  std::function<void(std::size_t length, std::uint64_t received, std::optional<std::uint64_t> total)> on_chunk{};
  // Asked before the request starts and while it runs: true ends it as Cancelled.
  std::function<bool()> cancelled{};
};

struct Response {
  long status = 0;
  // The body as the policy keeps it.
  std::string body{};
  // The Location header, trimmed; absent when missing or not visible ASCII and tabs.
  std::optional<std::string> location{};
  // The body was announced or grew longer than the policy's cap: nothing of it is kept.
  bool too_long = false;
};

using Answer = std::expected<Response, FetchFailure>;
using Done = std::move_only_function<void(Answer)>;

} // namespace tessalytack::net
