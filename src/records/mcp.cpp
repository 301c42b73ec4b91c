/*
 * Turns access levels into their JSON words and back through one shared word list, and reads
 * bridge messages with repeated keys refused.
 */
#include "records/mcp.hpp"

namespace tessalytack::records {

std::string_view access_word(Access access) { return form_of<Access>.words[static_cast<std::size_t>(access)]; }

std::optional<Access> access_named(std::string_view text) {
  const auto index = word_index(text, form_of<Access>.words);
  if (!index)
    return std::nullopt;
  return static_cast<Access>(*index);
}

ReadResult<McpMessage> read_mcp_message(const Json& message) {
  return read_json<McpMessage>(message, RepeatedKeys::refused);
}

} // namespace tessalytack::records
