/*
 * Gives each tool name the JSON Schema text of its arguments and, on request, that text parsed
 * into an object. tool_schema_text returns a view of a constant, which stays valid as long as the
 * program runs; tool_input_schema builds on it and parses anew at each call. Every schema forbids
 * additional properties, so a misspelt argument name fails to match instead of being passed over.
 */
#include "mcp_tools/tool_schemas.hpp"

namespace tessalytack::mcp_tools {
namespace {

// Nothing is required, so an empty object matches. The optional values may be null as well as
// absent, except filter: it must be one of the four strings when present. The limit has only a
// minimum of 0, so both 0 and 80 match here although the description names 1–50.
constexpr std::string_view kSearchArgs = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SearchArgs",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "query": {
      "description": "Words to find; empty for the latest saved.",
      "type": ["string", "null"],
      "default": null
    },
    "collection_id": {
      "description": "Only in this collection: its id from list_collections.",
      "type": ["integer", "null"],
      "format": "int64",
      "default": null
    },
    "collection": {
      "description": "Only in this collection, by name, when no collection_id is given.",
      "type": ["string", "null"],
      "default": null
    },
    "tag": {
      "description": "Only bookmarks with this tag.",
      "type": ["string", "null"],
      "default": null
    },
    "filter": {
      "$ref": "#/$defs/Filter"
    },
    "limit": {
      "description": "How many to return, 1–50; 20 when not given.",
      "type": ["integer", "null"],
      "format": "uint32",
      "minimum": 0,
      "default": null
    },
    "cursor": {
      "description": "`next_cursor` of the previous answer, for the next page.",
      "type": ["string", "null"],
      "default": null
    }
  },
  "$defs": {
    "Filter": {
      "description": "Which bookmarks a search looks in.",
      "oneOf": [
        {
          "type": "string",
          "const": "all",
          "description": "Every bookmark outside the trash."
        },
        {
          "type": "string",
          "const": "inbox",
          "description": "Only those waiting in Inbox to be sorted."
        },
        {
          "type": "string",
          "const": "favorites",
          "description": "Only the starred ones."
        },
        {
          "type": "string",
          "const": "reading",
          "description": "Only the Reading list: unread newest added first, then the read ones."
        }
      ]
    }
  }
})";

// The id must be present and a JSON integer: 12 matches, while the string "12" and null do not.
constexpr std::string_view kIdArgs = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "IdArgs",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "id": {
      "description": "The bookmark's id, as search_bookmarks returns it.",
      "type": "integer",
      "format": "int64"
    }
  },
  "required": ["id"]
})";

// With no properties declared and additional ones forbidden, the empty object is the only one that
// matches.
constexpr std::string_view kNoArgs = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "NoArgs",
  "type": "object",
  "additionalProperties": false
})";

// The url is checked only for being a string, so an ftp address matches this schema; the scheme is
// judged when the link is saved. A null title matches just as a missing one does.
constexpr std::string_view kAddArgs = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "AddArgs",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "url": {
      "description": "The address, http or https.",
      "type": "string"
    },
    "title": {
      "description": "A title; the page's own title replaces an empty one.",
      "type": ["string", "null"],
      "default": null
    }
  },
  "required": ["url"]
})";

// The array has no minItems or maxItems, so an empty list and one of eleven tags both match. Each
// element must still be a string.
constexpr std::string_view kTagArgs = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "TagArgs",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "id": {
      "description": "The bookmark's id.",
      "type": "integer",
      "format": "int64"
    },
    "tags": {
      "description": "Tags to add, 1–10.",
      "type": "array",
      "items": {
        "type": "string"
      }
    }
  },
  "required": ["id", "tags"]
})";

// Only the id is required, because the collection may come as an id or as a name. An object with
// neither matches too: the schema does not express that one of them is needed, yet
// move_to_collection depends on it when it reads the collection it looked up.
constexpr std::string_view kMoveArgs = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "MoveArgs",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "id": {
      "description": "The bookmark's id.",
      "type": "integer",
      "format": "int64"
    },
    "collection_id": {
      "description": "The collection's id from list_collections.",
      "type": ["integer", "null"],
      "format": "int64",
      "default": null
    },
    "collection": {
      "description": "The collection's name, when no collection_id is given.",
      "type": ["string", "null"],
      "default": null
    }
  },
  "required": ["id"]
})";

// Both values are required, since the call states the wanted end state and does not toggle.
// Sending true twice leaves the bookmark starred.
constexpr std::string_view kFavoriteArgs = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "FavoriteArgs",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "id": {
      "description": "The bookmark's id.",
      "type": "integer",
      "format": "int64"
    },
    "favorite": {
      "description": "True to star it, false to take the star off.",
      "type": "boolean"
    }
  },
  "required": ["id", "favorite"]
})";

} // namespace

std::string_view tool_schema_text(std::string_view tool) {
  if (tool == "search_bookmarks")
    return kSearchArgs;
  if (tool == "get_bookmark")
    return kIdArgs;
  if (tool == "add_bookmark")
    return kAddArgs;
  if (tool == "tag_bookmark")
    return kTagArgs;
  if (tool == "set_favorite")
    return kFavoriteArgs;
  if (tool == "move_to_collection")
    return kMoveArgs;
  // list_collections and list_tags arrive here together with unknown names. A new tool that takes
  // arguments needs its own branch above, or it would be listed as taking none.
  return kNoArgs;
}

nlohmann::ordered_json tool_input_schema(std::string_view tool) {
  // The texts above are constants that the tests read back, so a parse failure cannot happen
  // at run time; should one ever slip in, the empty object still describes an object.
  nlohmann::ordered_json schema = nlohmann::ordered_json::parse(tool_schema_text(tool), nullptr, false);
  // The parse runs with exceptions turned off, so malformed text gives a discarded value, for
  // which is_object is false.
  if (!schema.is_object())
    return nlohmann::ordered_json::object();
  return schema;
}

} // namespace tessalytack::mcp_tools
