/*
 * Turns one request line into one answer line. serve_connection reads the line, answer_request
 * checks and routes it, and answer_line makes the text that is written back. Each refusal before a
 * route is reached gives the same unknown_message answer. No state is kept between connections.
 */
#include "capture_server/request.hpp"

#include "base/diag.hpp"
#include "capture_server/request_line.hpp"

namespace tessalytack::capture_server {

Answer error_reply(std::string_view code, std::string_view message) {
  return Answer{{"code", code}, {"message", message}, {"ok", false}};
}

Answer unknown_message() { return error_reply("invalid_request", "Unknown message"); }

std::string answer_line(const Answer& answer) {
  return records::compact_json(answer) + "\n";
}

// The string check has to come before get_ref, which throws on another type; {"type":5} is
// therefore just false.
bool is_mcp_request(const records::Json& message) {
  if (!message.is_object())
    return false;
  const auto type = message.find("type");
  return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "mcp";
}

Answer answer_request(std::string_view line, CaptureRoutes& routes) {
  // A line of exactly 1,048,576 bytes passes; one byte more is refused before any parsing.
  if (line.size() > kMaxRequestLine)
    return unknown_message();
  const auto envelope = records::read_envelope(line);
  if (!envelope)
    return unknown_message();
  const records::Json& message = envelope->message.value;
  // Tested before read_extension_message, so the bridge gets its message as raw JSON.
  if (is_mcp_request(message))
    return routes.mcp(envelope->caller, message);
  const auto extension_message = records::read_extension_message(message);
  if (!extension_message)
    return unknown_message();
  return routes.extension(envelope->caller, *extension_message);
}

void serve_connection(int fd, const Clock& clock, SteadyTime deadline, CaptureRoutes& routes) {
  const auto line = read_request_line(fd, clock, deadline);
  if (!line) {
    diag("Capture socket: {}", line.error().describe());
    return;
  }
  const Answer answer = answer_request(line->bytes, routes);
  if (const auto wrote = write_answer_line(fd, answer_line(answer)); !wrote)
    diag("Capture socket: {}", wrote.error().describe());
}

} // namespace tessalytack::capture_server
