/*
 * Runs library commands by name: a static table pairs a name with a function that takes the
 * context, the command name and the JSON arguments. The two queries read their arguments before
 * touching the database, then turn the result into JSON; the rebuild ignores its arguments.
 * Failures of either kind come back as a ToolError, with database ones translated in one place.
 */
#include "tt_commands.hpp"

#include "base/try.hpp"
#include "library/bookmark_page.hpp"
#include "library/search_index.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace tessalytack::tools {

namespace {

// Reads argument `key` as T the way the command layer does: missing or unreadable refuses the
// call before any work, naming the key and the command.
template <class T> std::expected<T, ToolError> argument(std::string_view command, const Json& args, const char* key) {
  const auto invalid = [&](std::string_view why) {
    return ToolError{"invalid_request", fmt::format("invalid args `{}` for command `{}`: {}", key, command, why)};
  };
  // Checked first so that at() below is reached only with the key present; a key holding null
  // passes and is left to read_json.
  if (!args.is_object() || !args.contains(key))
    return std::unexpected(invalid(fmt::format("command {} missing required key {}", command, key)));
  auto value = records::read_json<T>(args.at(key));
  if (!value)
    return std::unexpected(invalid(value.error().message));
  return std::move(*value);
}

template <class T> std::expected<T, ToolError> from_db(std::expected<T, db::DbError> result) {
  if (!result)
    return std::unexpected(tool_error_from_db(result.error()));
  return std::move(*result);
}

std::expected<Json, ToolError> get_bookmarks(ToolContext& context, std::string_view command, const Json& args) {
  const auto query = TRY(argument<records::BookmarkQuery>(command, args, "query"));
  return records::to_json(TRY(from_db(library::bookmark_page(context.connection, query))));
}

std::expected<Json, ToolError> get_bookmark_ids(ToolContext& context, std::string_view command, const Json& args) {
  const auto query = TRY(argument<records::BookmarkQuery>(command, args, "query"));
  return Json(TRY(from_db(library::bookmark_page_ids(context.connection, query))));
}

std::expected<Json, ToolError> rebuild_search_index(ToolContext& context, std::string_view, const Json&) {
  const std::int64_t count = TRY(from_db(library::rebuild_search_table(context.connection)));
  // Reached only after a successful rebuild, since TRY returns early on an error: a failed one
  // sends no event.
  context.emit("library-invalidated", nullptr);
  return Json(count);
}

// Later areas add their commands here, one line each, in the command layer's names.
constexpr std::array kCommands = {
    ToolCommand{"get_bookmarks", get_bookmarks},
    ToolCommand{"get_bookmark_ids", get_bookmark_ids},
    ToolCommand{"rebuild_search_index", rebuild_search_index},
};

} // namespace

std::span<const ToolCommand> tool_commands() { return kCommands; }

// Matches the whole name exactly. The pointer leads into the constant table, so it stays valid and
// the caller must not free it; null means no such command.
const ToolCommand* find_tool_command(std::string_view name) {
  const auto found = std::ranges::find(kCommands, name, &ToolCommand::name);
  return found == kCommands.end() ? nullptr : &*found;
}

ToolError tool_error_from_db(const db::DbError& error) {
  const auto code = [&]() -> std::string {
    if (error.kind == db::DbErrorKind::NoRows)
      return "not_found";
    if (error.kind != db::DbErrorKind::Sqlite)
      return "database_error";
    // The extended code has to be tried before the primary one: a foreign key failure is 787,
    // whose low byte is 19, plain SQLITE_CONSTRAINT, and would otherwise end as invalid_request. A
    // NOT NULL failure, 1299, matches no case here and does end there.
    switch (error.code) {
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return "not_found";
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
      return "conflict";
    default:
      break;
    }
    switch (error.primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "database_busy";
    case SQLITE_READONLY:
      return "read_only";
    case SQLITE_FULL:
      return "disk_full";
    case SQLITE_CONSTRAINT:
      return "invalid_request";
    default:
      return "database_error";
    }
  };
  return ToolError{code(), error.message};
}

} // namespace tessalytack::tools
