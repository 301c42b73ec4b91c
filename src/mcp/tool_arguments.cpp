/*
 * Turns the JSON arguments of a tool call into the record that belongs to the named tool, or into
 * a refusal text. The tool's name picks the record type, and the record reader checks the JSON
 * against it. Tagging and moving have bounds of their own, checked on the finished record before
 * it is wrapped in the variant.
 */
#include "mcp/tool_arguments.hpp"

#include "base/try.hpp"
#include "mcp/tool_frame.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

namespace tessalytack::mcp {
namespace {

template <class Args> std::expected<Args, std::string> read_record(const records::Json& arguments) {
  // A key given twice is refused, so neither of its values wins silently.
  auto read = records::read_json<Args>(arguments, records::RepeatedKeys::refused);
  if (!read)
    return std::unexpected(read.error().message);
  return std::move(*read);
}

template <class Args> std::expected<ToolArguments, std::string> read_as(const records::Json& arguments) {
  return ToolArguments(TRY(read_record<Args>(arguments)));
}

std::expected<ToolArguments, std::string> checked_tags(records::TagArgs args) {
  std::vector<std::string> tags;
  for (const std::string& given : args.tags) {
    const std::string_view trimmed = values::trim_white_space(given);
    if (!trimmed.empty())
      tags.push_back(lower_case(trimmed));
  }
  // Counted after blank tags are dropped: 12 tags of which 2 are blank make 10 and pass, while a
  // list of blanks alone is refused. Repeats do count.
  bool fits = !tags.empty() && tags.size() <= kMaxTagsPerCall;
  for (const std::string& tag : tags)
    fits = fits && character_count(tag) <= kMaxTagCharacters;
  if (!fits)
    return std::unexpected(
        fmt::format("tags: 1 to {} tags of at most {} characters", kMaxTagsPerCall, kMaxTagCharacters));
  args.tags = std::move(tags);
  return ToolArguments(std::move(args));
}

} // namespace

std::expected<ToolArguments, std::string> read_tool_arguments(std::string_view tool, const records::Json& given) {
  // Static, so the reference below can bind to it and `given` need not be copied.
  static const records::Json empty = records::Json::object();
  const records::Json& arguments = given.is_null() ? empty : given;
  if (tool == "search_bookmarks")
    return read_as<records::SearchArgs>(arguments);
  if (tool == "get_bookmark")
    return read_as<records::IdArgs>(arguments);
  if (tool == "list_collections" || tool == "list_tags")
    return read_as<records::NoArgs>(arguments);
  if (tool == "add_bookmark")
    return read_as<records::AddArgs>(arguments);
  if (tool == "tag_bookmark")
    return checked_tags(TRY(read_record<records::TagArgs>(arguments)));
  if (tool == "move_to_collection") {
    records::MoveArgs args = TRY(read_record<records::MoveArgs>(arguments));
    // An id is enough by itself; a name counts only if something is left after trimming. Whether
    // the collection exists is not checked here, as this code has no connection.
    if (!args.collection_id && (!args.collection || values::trim_white_space(*args.collection).empty()))
      return std::unexpected("collection_id or collection: the collection to move it into");
    return ToolArguments(std::move(args));
  }
  if (tool == "set_favorite")
    return read_as<records::FavoriteArgs>(arguments);
  return std::unexpected(fmt::format("unknown tool {}", tool));
}

} // namespace tessalytack::mcp
