// The records of the assistant bridge: the message the MCP server program sends for a tool
// listing or a tool call, the argument records of the eight tools, the access level the person
// chose and the status that carries it. Readers refuse a key given twice; the argument records
// also refuse a key they do not have. Plain values; any thread.
#pragma once

#include "records/companion.hpp"
#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::records {

// ---- Access: what AI assistants may do with the library ----

enum class Access { off, read, read_and_add };

constexpr auto json_form(std::type_identity<Access>) { return enumeration<Access>("off", "read", "read_and_add"); }

// The word of the level: "off", "read" or "read_and_add".
[[nodiscard]] std::string_view access_word(Access access);
// The level a stored text names exactly; none for any other text.
[[nodiscard]] std::optional<Access> access_named(std::string_view text);

struct McpStatus {
  Access access = Access::off;
  Access mode = Access::read;
  std::optional<std::string> last_client;
  std::optional<std::string> last_at;
  bool operator==(const McpStatus&) const = default;
};

constexpr auto json_form(std::type_identity<McpStatus>) {
  using S = McpStatus;
  return record<S>("McpStatus", field("access", &S::access), field("mode", &S::mode),
                   field("last_client", &S::last_client), field("last_at", &S::last_at))
      .refusing_repeated_keys();
}

// ---- The bridge message ----

struct McpMessage {
  std::optional<std::uint32_t> protocol;
  std::string client;
  std::optional<std::string> tool;
  AnyJson arguments{nullptr};
  bool operator==(const McpMessage&) const = default;
};

constexpr auto json_form(std::type_identity<McpMessage>) {
  using M = McpMessage;
  return record<M>("McpMessage", field("protocol", &M::protocol), field("client", &M::client, Rule::defaulted),
                   field("tool", &M::tool), field("arguments", &M::arguments, Rule::defaulted))
      .refusing_repeated_keys();
}

// ---- Tool arguments ----

// Where a search looks; distinct from the extension's quick-search filter.
enum class SearchFilter { all, inbox, favorites, reading };

constexpr auto json_form(std::type_identity<SearchFilter>) {
  return enumeration<SearchFilter>("all", "inbox", "favorites", "reading");
}

struct SearchArgs {
  std::optional<std::string> query;
  std::optional<std::int64_t> collection_id;
  std::optional<std::string> collection;
  std::optional<std::string> tag;
  SearchFilter filter = SearchFilter::all;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  bool operator==(const SearchArgs&) const = default;
};

struct IdArgs {
  std::int64_t id = 0;
  bool operator==(const IdArgs&) const = default;
};

struct NoArgs {
  bool operator==(const NoArgs&) const = default;
};

struct AddArgs {
  std::string url;
  std::optional<std::string> title;
  bool operator==(const AddArgs&) const = default;
};

struct TagArgs {
  std::int64_t id = 0;
  std::vector<std::string> tags;
  bool operator==(const TagArgs&) const = default;
};

struct MoveArgs {
  std::int64_t id = 0;
  std::optional<std::int64_t> collection_id;
  std::optional<std::string> collection;
  bool operator==(const MoveArgs&) const = default;
};

struct FavoriteArgs {
  std::int64_t id = 0;
  bool favorite = false;
  bool operator==(const FavoriteArgs&) const = default;
};

constexpr auto json_form(std::type_identity<SearchArgs>) {
  using A = SearchArgs;
  return record<A>("SearchArgs", field("query", &A::query), field("collection_id", &A::collection_id),
                   field("collection", &A::collection), field("tag", &A::tag),
                   field("filter", &A::filter, Rule::defaulted), field("limit", &A::limit), field("cursor", &A::cursor))
      .refusing_unknown_keys()
      .refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<IdArgs>) {
  return record<IdArgs>("IdArgs", field("id", &IdArgs::id)).refusing_unknown_keys().refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<NoArgs>) {
  return record<NoArgs>("NoArgs").refusing_unknown_keys().refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<AddArgs>) {
  return record<AddArgs>("AddArgs", field("url", &AddArgs::url), field("title", &AddArgs::title))
      .refusing_unknown_keys()
      .refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<TagArgs>) {
  return record<TagArgs>("TagArgs", field("id", &TagArgs::id), field("tags", &TagArgs::tags))
      .refusing_unknown_keys()
      .refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<MoveArgs>) {
  using A = MoveArgs;
  return record<A>("MoveArgs", field("id", &A::id), field("collection_id", &A::collection_id),
                   field("collection", &A::collection))
      .refusing_unknown_keys()
      .refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<FavoriteArgs>) {
  return record<FavoriteArgs>("FavoriteArgs", field("id", &FavoriteArgs::id),
                              field("favorite", &FavoriteArgs::favorite))
      .refusing_unknown_keys()
      .refusing_repeated_keys();
}

// The envelope's message, duplicates kept from the line's document.
[[nodiscard]] ReadResult<McpMessage> read_mcp_message(const Json& message);

} // namespace tessalytack::records
