// Reading a tool call's arguments into the tool's record, with the bounds the tools hold them to
// (at most ten tags of sixty characters, a collection to move into). The refusal texts are the
// record reader's own or the bound's. Pure; any thread.
#pragma once

#include "records/json_form.hpp"
#include "records/mcp.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tessalytack::mcp {

inline constexpr std::size_t kMaxTagsPerCall = 10;
inline constexpr std::size_t kMaxTagCharacters = 60;

using ToolArguments = std::variant<records::SearchArgs, records::IdArgs, records::NoArgs, records::AddArgs,
                                   records::TagArgs, records::MoveArgs, records::FavoriteArgs>;

// The arguments of the named tool; null counts as {}. The tags of `tag_bookmark` come back
// trimmed, lower-cased and without empty ones, in their order and with their repeats.
[[nodiscard]] std::expected<ToolArguments, std::string> read_tool_arguments(std::string_view tool,
                                                                            const records::Json& arguments);

} // namespace tessalytack::mcp
