/*
 * Runs the assistant's library changes and hands the remaining tools on to the reading code.
 * run_tool first turns the raw JSON into a typed record, so bad arguments are refused before any
 * handler runs, and the record's type then picks the handler. Starring, moving and tagging meet in
 * apply_tool_edit, which makes the change through the journal, while adding a link goes through
 * the capture code with no journal passed. Both paths leave what they saved or changed in the
 * context, which the caller reads after the answer.
 */
#include "mcp/tools.hpp"

#include "library/collections/collections.hpp"
#include "library/undo/journal_fields.hpp"
#include "mcp/library_failure.hpp"
#include "mcp_tools/answer_text.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

namespace tessalytack::mcp {
namespace {

// The characters of a title an assistant gives with a link.
constexpr std::size_t kMaxAddedTitle = 300;

ToolOutcome add_bookmark(ToolContext& context, const records::AddArgs& args) {
  std::optional<std::string> title;
  if (args.title) {
    // Trimming comes before cutting, so white space around the title uses up none of the 300
    // characters. A title of 301 kept characters becomes 300 and an ellipsis; one that cleans down
    // to nothing is passed on as no title.
    std::string cut = mcp_tools::cut_text(values::trim_white_space(*args.title), kMaxAddedTitle);
    if (!cut.empty())
      title = std::move(cut);
  }
  auto saved = capture::save_mcp_link(context.connection, args.url, title, context.client);
  if (!saved) {
    if (saved.error().error == "invalid_request")
      return ToolError{"url: only http and https addresses with a host can be saved"};
    return ToolError{fmt::format("Tessaly Tack could not save the link ({}). Try again later.", saved.error().error)};
  }
  // The restored flag is tested first and so wins over the outcome field.
  const std::string_view outcome = saved->restored                               ? "restored"
                                   : saved->outcome == capture::kOutcomeExisting ? "existing"
                                                                                 : "created";
  // The link is saved either way; without the names its collection is only left unnamed.
  ToolJson bookmark = nullptr;
  if (saved->bookmark) {
    const auto names = names_of_collections(context.connection, std::span(&*saved->bookmark, 1));
    bookmark = bookmark_summary(*saved->bookmark, names ? *names : CollectionNames{});
  }
  // This move empties the save result, so it must follow the reads of its bookmark and outcome
  // above.
  context.saved_link = std::move(*saved);
  return ToolValue{ToolJson{{"bookmark", std::move(bookmark)}, {"outcome", outcome}}};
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
  // The action already starts as favorite, so this branch sets only the field. The last branch
  // takes whatever is left to be AddTags: a fourth kind of edit without its own branch would make
  // std::get throw.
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
  const auto names = names_of_collections(context.connection, std::span(&bookmark, 1));
  if (!names)
    return ToolError{library_failure_text(names.error())};
  if (changed)
    context.changed_bookmarks.push_back(bookmark);
  return ToolValue{ToolJson{{"bookmark", bookmark_summary(bookmark, *names)}, {"changed", changed}}};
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
  // Whatever is none of the four writing records belongs to a reading tool.
  return run_reading_tool(context, tool, *arguments);
}

} // namespace tessalytack::mcp
