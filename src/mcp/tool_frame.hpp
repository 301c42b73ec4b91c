// The frame in which the assistant tools run: what the bridge hands a tool, what a tool gives
// back, the answer made of it, and the forms in which bookmarks, collections and tags are shown
// to an assistant. Every object a tool builds keeps its keys in ascending byte order, and every
// text taken from the library is cleaned and cut to a known length. Blocking pool only, inside
// the bridge's hold of the connection and journal locks.
#pragma once

#include "capture/capture_save.hpp"
#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/library.hpp"
#include "records/mcp.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessalytack::mcp {

// A sorted map: the keys of every object come out in byte order, whatever order they were set in.
using ToolJson = nlohmann::json;

struct ToolContext {
  db::Connection& connection;
  library::UndoJournal& journal;
  // The calling assistant's recorded name.
  std::string client;
  // The link add_bookmark saved, announced after the answer.
  std::optional<capture::CaptureOutcome> saved_link;
  // Bookmarks an editing tool changed, announced after the answer.
  std::vector<records::Bookmark> changed_bookmarks;
};

// The tool ran and answers this value.
struct ToolValue {
  ToolJson value;
};
// The tool ran but could not do what was asked.
struct ToolError {
  std::string text;
};
// The arguments could not be read or broke a bound; nothing ran.
struct ToolRefusal {
  std::string text;
};
using ToolOutcome = std::variant<ToolValue, ToolError, ToolRefusal>;

// {"access","ok":true,"result"} for a value, {"access","error","ok":true} for a tool error.
[[nodiscard]] ToolJson tool_answer(records::Access access, const ToolOutcome& outcome);

using CollectionNames = std::unordered_map<std::int64_t, std::string>;

// The names of the collections these bookmarks are in, read for those alone: a library can hold
// thousands of collections, and an answer names at most a page's worth.
[[nodiscard]] std::expected<CollectionNames, db::DbError>
names_of_collections(db::Connection& connection, std::span<const records::Bookmark> bookmarks);

[[nodiscard]] ToolJson bookmark_summary(const records::Bookmark& bookmark, const CollectionNames& names);
// The summary with the description, the notes and the time of the last change.
[[nodiscard]] ToolJson bookmark_detail(const records::Bookmark& bookmark, const CollectionNames& names);
[[nodiscard]] ToolJson collection_item(const records::Collection& collection);
[[nodiscard]] ToolJson tag_item(const records::TagCount& tag);

// The collection an id or a name gives: an id wins over a name; a name is matched folded, after
// trimming, the first in list order winning. None when neither is given; the tool error text when
// no collection matches or the library fails.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string>
find_collection(db::Connection& connection, const std::optional<std::string>& name, std::optional<std::int64_t> id);

// The first `count` characters (Unicode scalar values) of the text, without an ellipsis.
[[nodiscard]] std::string first_characters(std::string_view text, std::size_t count);
// The number of characters (Unicode scalar values) of the text; a byte that is no UTF-8 counts as
// one.
[[nodiscard]] std::size_t character_count(std::string_view text);
// The full Unicode lower case of the whole text.
[[nodiscard]] std::string lower_case(std::string_view text);

} // namespace tessalytack::mcp
