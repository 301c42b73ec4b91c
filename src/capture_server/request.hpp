// One request on the capture socket: the envelope read from its line, routed on the message's
// `type` to the MCP bridge or the extension handler, and the answer written back. Answers are
// JSON objects whose keys are written in ascending byte order at every level. The routes run on
// the caller's thread, which blocks for the whole connection.
#pragma once

#include "base/clock.hpp"
#include "records/companion.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessalytack::capture_server {

// A sorted map, so every answer keeps its keys in byte order without further care.
using Answer = nlohmann::json;

// {"code":…,"message":…,"ok":false}
[[nodiscard]] Answer error_reply(std::string_view code, std::string_view message);
// The answer to every line, envelope or message that cannot be read.
[[nodiscard]] Answer unknown_message();

// The answer as it goes on the wire: compact JSON and a line feed.
[[nodiscard]] std::string answer_line(const Answer& answer);

// Who answers a request. Implemented above, by the bridge and the extension handler.
class CaptureRoutes {
public:
  virtual ~CaptureRoutes() = default;
  // A message that is an object whose `type` is exactly "mcp"; the message as it came.
  virtual Answer mcp(const std::optional<std::string>& caller, const records::Json& message) = 0;
  virtual Answer extension(const std::optional<std::string>& caller, const records::Message& message) = 0;
};

[[nodiscard]] bool is_mcp_request(const records::Json& message);

// The answer to one request line: refused when overlong, unreadable or not a message, else the
// route's.
[[nodiscard]] Answer answer_request(std::string_view line, CaptureRoutes& routes);

// Serves one connection: reads its request by `deadline` (kRequestDeadline after the connection
// was taken), answers it and leaves the descriptor to the caller. A request that does not arrive,
// a failed read and a failed write get one diagnostic line each and no answer.
void serve_connection(int fd, const Clock& clock, SteadyTime deadline, CaptureRoutes& routes);

} // namespace tessalytack::capture_server
