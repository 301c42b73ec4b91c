// A library file with its undo journal for the assistant tool and bridge tests, and the calls
// the bridge makes: a message handled as the capture server hands it on, and a tool run in a
// fresh context. Test thread only.
#pragma once

#include "library/edits_fixture.hpp"
#include "library_db/settings.hpp"
#include "mcp/bridge.hpp"
#include "mcp/tools.hpp"
#include "records/json_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessalytack::testing {

class McpLibrary : public EditsLibrary {
public:
  static records::Json parse_message(std::string_view text) {
    auto parsed = records::Document::parse(text);
    if (!parsed) {
      ADD_FAILURE() << text << ": " << parsed.error().message;
      return nullptr;
    }
    return parsed->root();
  }

  void allow(records::Access access) {
    MUST(library_db::write_setting(db(), "mcp_access", records::access_word(access)));
  }

  mcp::McpOutcome handle(std::string_view message, values::UtcTime now = values::UtcTime{}) {
    return mcp::handle_mcp_message(db(), journal(), parse_message(message), now);
  }

  // The answer of a tool call from a client named "test" under access read_and_add.
  std::string call(std::string_view tool, std::string_view arguments) {
    allow(records::Access::read_and_add);
    const std::string message = std::string(R"({"type":"mcp","protocol":2,"client":"test","tool":")") +
                                std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}";
    return handle(message).answer.dump();
  }

  // The tool's result as a value, failing the test when the call did not succeed.
  nlohmann::json result(std::string_view tool, std::string_view arguments) {
    const auto answer = nlohmann::json::parse(call(tool, arguments));
    if (!answer.contains("result")) {
      ADD_FAILURE() << tool << " " << arguments << ": " << answer.dump();
      return nullptr;
    }
    return answer["result"];
  }

  std::optional<std::string> setting(std::string_view key) {
    auto value = library_db::read_setting(db(), key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
};

} // namespace tessalytack::testing
