#include "mcp/tools.hpp"

#include "library/collections/collections.hpp"
#include "library/undo/journal_fields.hpp"
#include "mcp/library_failure.hpp"

#include <fmt/format.h>

namespace tessalytack::mcp {
namespace {

ToolOutcome add_bookmark(ToolContext&, const records::AddArgs&) {
  return ToolError{"Tessaly Tack cannot save links for AI assistants in this version."};
}

ToolOutcome move_to_collection(ToolContext& context, const records::MoveArgs& args) {
  auto target = find_collection(context.connection, args.collection, args.collection_id);
  if (!target)
    return ToolError{std::move(target.error())};
  // The arguments named a collection, so the lookup found one or failed.
  return apply_tool_edit(context, args.id, MoveTo{**target});
}

} // namespace

ToolOutcome apply_tool_edit(ToolContext& context, std::int64_t id, const ToolEdit& edit) {
  records::UndoAction action = records::UndoAction::favorite;
  library::JournalFieldEdit field;
  if (const auto* favorite = std::get_if<SetFavorite>(&edit)) {
    field = library::FieldFavorite{favorite->favorite};
  } else if (const auto* move = std::get_if<MoveTo>(&edit)) {
    action = records::UndoAction::move;
    field = library::FieldCollection{move->collection_id};
  } else {
    action = records::UndoAction::tag;
    field = library::FieldTags{std::get<AddTags>(edit).tags};
  }
  auto journaled = library::journaled_mcp_edit(context.journal, context.connection, action, id, field);
  if (!journaled)
    return ToolError{library_failure_text(journaled.error())};
  // An entry is recorded exactly when the bookmark differs from what it was.
  const bool changed = journaled->command.has_value();
  const records::Bookmark& bookmark = journaled->bookmarks.front();
  const auto collections = library::list_collections(context.connection);
  if (!collections)
    return ToolError{library_failure_text(collections.error())};
  if (changed)
    context.changed_bookmarks.push_back(bookmark);
  return ToolValue{
      ToolJson{{"bookmark", bookmark_summary(bookmark, collection_names(*collections))}, {"changed", changed}}};
}

ToolOutcome run_tool(ToolContext& context, std::string_view tool, const records::Json& given) {
  auto arguments = read_tool_arguments(tool, given);
  if (!arguments)
    return ToolRefusal{std::move(arguments.error())};
  if (const auto* add = std::get_if<records::AddArgs>(&*arguments))
    return add_bookmark(context, *add);
  if (const auto* tags = std::get_if<records::TagArgs>(&*arguments))
    return apply_tool_edit(context, tags->id, AddTags{tags->tags});
  if (const auto* move = std::get_if<records::MoveArgs>(&*arguments))
    return move_to_collection(context, *move);
  if (const auto* favorite = std::get_if<records::FavoriteArgs>(&*arguments))
    return apply_tool_edit(context, favorite->id, SetFavorite{favorite->favorite});
  return run_reading_tool(context, tool, *arguments);
}

} // namespace tessalytack::mcp
