// The library operations the developer tool runs by name: one readable table, each entry reading
// its own arguments from the JSON object and answering JSON, with the events it would send to the
// page. Runs on the tool's one thread, which owns the connection.
#pragma once

#include "db/connection.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::tools {

using Json = nlohmann::ordered_json;

// The error record as the page would receive it.
struct ToolError {
  std::string code;
  std::string message;
};

struct ToolContext {
  db::Connection& connection;
  // Events in the order they were emitted: name and payload.
  std::vector<std::pair<std::string, Json>> events;

  void emit(std::string_view name, Json payload) { events.emplace_back(std::string(name), std::move(payload)); }
};

struct ToolCommand {
  std::string_view name;
  std::expected<Json, ToolError> (*run)(ToolContext& context, std::string_view command, const Json& args);
};

[[nodiscard]] std::span<const ToolCommand> tool_commands();

[[nodiscard]] const ToolCommand* find_tool_command(std::string_view name);

// The code and message of a database failure, as the command boundary gives them.
[[nodiscard]] ToolError tool_error_from_db(const db::DbError& error);

} // namespace tessalytack::tools
