// One HTTPS request of the desktop integration (update manifest and downloads, feedback post):
// plain libcurl on the runtime's transfers, HTTPS only, the proxy environment variables followed
// as libcurl follows them, and no other guard: these hosts are the build's own. The caller's
// thread waits for the answer, so call it from a task or blocking thread, never an io thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::shell {

struct HttpsOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  std::string user_agent{};
  // Redirects followed (to HTTPS addresses only); none when 0.
  long max_redirects = 0;
  // PEM text of an authority trusted instead of the system's (tests trust their own).
  std::string authority{};
};

struct HttpsRequest {
  std::string url{};
  // A POST with this body when set, else a GET.
  std::optional<std::string> post_body{};
  std::string content_type{};
  // Each arriving piece of the body, with the announced whole length when the server gave one.
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk{};
  // Ends the transfer when it becomes true (checked before the start and while it runs).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpsAnswer {
  long status = 0;
  std::string body{};
};

struct HttpsFailure {
  enum class Kind : std::uint8_t { cancelled, timeout, failed };
  Kind kind = Kind::failed;
  // libcurl's description of what went wrong, without the address.
  std::string text{};
  // No connection to the host (or the proxy) was made.
  bool while_connecting = false;
  // The proxy refused to open the tunnel.
  bool proxy_tunnel = false;
};

// The PEM text of the certificate authorities libcurl trusts by default (its bundle file); empty
// when it names none or the file cannot be read.
[[nodiscard]] std::string system_authorities();

[[nodiscard]] std::expected<HttpsAnswer, HttpsFailure>
https_request(io::Transfers& transfers, const HttpsRequest& request, const HttpsOptions& options);

} // namespace tessalytack::shell
