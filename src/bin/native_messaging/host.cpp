/*
 * Relays length-prefixed JSON frames between the browser and the desktop program. For each frame
 * run_native_host reads the length and body, answer parses it and asks the desktop program or
 * makes a refusal, and write_frame sends the reply. A frame that was read whole gets one reply,
 * errors included, before the next is read, which keeps both sides in step. The caller's identity
 * is worked out once from the arguments and goes into each envelope.
 */
#include "bin/native_messaging/host.hpp"

#include "capture_server/request.hpp"
#include "records/json_document.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessalytack::native_messaging {

namespace {

enum class Read { whole, ended };

// Reads exactly `size` bytes; ended when the input ends first or reading fails.
Read read_exactly(int fd, char* into, std::size_t size) {
  // A read may bring less than was asked, so a 4-byte prefix can arrive as 1 byte and then 3. A
  // size of 0 is whole at once, which lets an empty body go on to the parser.
  while (size > 0) {
    const ssize_t got = ::read(fd, into, size);
    if (got > 0) {
      into += got;
      size -= static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return Read::ended;
    }
  }
  return Read::whole;
}

// Drops up to `size` bytes without keeping them; failed when reading failed.
bool discard(int fd, std::uint64_t size) {
  char buffer[8'192];
  while (size > 0) {
    // Never asks for more than is left, so the next frame's bytes stay unread: with 10,000 bytes
    // to drop, a full first read takes 8,192 and the next asks for 1,808.
    const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buffer)));
    // An input that ends early still counts as dropped: the refusal is written, and the next
    // prefix read ends the loop.
    if (got == 0)
      return true;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    size -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote > 0)
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    else if (wrote < 0 && errno != EINTR)
      return false;
  }
  return true;
}

Json message_too_large() { return host_error_reply("invalid_request", "message too large"); }

// A reply the browser would drop gets the host's own refusal in its place.
bool write_frame(int fd, const Json& reply) {
  std::string body = records::compact_json(reply);
  if (body.size() > kMaxFrame)
    body = records::compact_json(message_too_large());
  // The size check comes first, so the length fits 32 bits.
  const auto length = static_cast<std::uint32_t>(body.size());
  char prefix[4];
  // Copying the bytes as they lie in memory gives the machine's own byte order: a 5-byte body has
  // the prefix 05 00 00 00 on a little-endian machine.
  std::memcpy(prefix, &length, sizeof prefix);
  return write_all(fd, std::string_view(prefix, sizeof prefix)) && write_all(fd, body);
}

Json answer(const std::optional<std::string>& caller, std::string_view body,
            const companion_client::ClientSettings& settings) {
  auto parsed = records::parse_json(body);
  if (!parsed)
    return host_error_reply("invalid_request", parsed.error().message);
  // The assistant tools are the MCP program's, under the access the person chose: the extension
  // gets what the desktop program answers to a message it does not know.
  if (capture_server::is_mcp_request(*parsed))
    return capture_server::unknown_message();
  // Parentheses matter here: with braces the JSON library may take the value as a one-element
  // array.
  Json message(*parsed);
  // A caller that could not be found goes as an explicit null, so the envelope has both members
  // either way.
  const Json envelope{{"caller", caller ? Json(*caller) : Json(nullptr)}, {"message", message}};
  const auto start = may_start(message) ? companion_client::MayStart::yes : companion_client::MayStart::no;
  auto reply = companion_client::ask_app_with_start(envelope, start, settings);
  if (!reply)
    return host_error_reply("app_unavailable", "Tessaly Tack is not running or does not answer");
  return std::move(*reply);
}

} // namespace

std::optional<std::string> find_caller(std::span<const std::string> arguments) {
  if (arguments.empty())
    return std::nullopt;
  if (arguments[0].starts_with(kChromiumOrigin))
    return arguments[0];
  if (arguments.size() == 1)
    return std::nullopt;
  return arguments[1];
}

Json host_error_reply(std::string_view code, std::string_view message) {
  return Json{{"code", code}, {"message", message}, {"ok", false}};
}

bool may_start(const Json& message) {
  if (!message.is_object())
    return false;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string())
    return false;
  const auto& text = type->get_ref<const std::string&>();
  // The match is exact and case-sensitive; a message of another type is only put to a desktop
  // program that already runs.
  return text == "show" || text == "search" || text == "capture";
}

int run_native_host(std::span<const std::string> arguments, int in, int out,
                    const companion_client::ClientSettings& settings) {
  const std::optional<std::string> caller = find_caller(arguments);
  for (;;) {
    std::uint32_t length = 0;
    char prefix[4];
    // An end between frames and one inside a prefix look the same here; both finish with status 0.
    if (read_exactly(in, prefix, sizeof prefix) != Read::whole)
      return 0;
    std::memcpy(&length, prefix, sizeof prefix);

    Json reply;
    // The length is checked before anything is allocated for the body.
    if (length > kMaxFrame) {
      // The refused body has to be read away, or its first four bytes would be taken for the next
      // frame's length.
      if (!discard(in, length))
        return 0;
      reply = message_too_large();
    } else {
      std::string body(length, '\0');
      if (read_exactly(in, body.data(), body.size()) != Read::whole)
        return 0;
      reply = answer(caller, body, settings);
    }
    if (!write_frame(out, reply))
      return 0;
  }
}

} // namespace tessalytack::native_messaging
