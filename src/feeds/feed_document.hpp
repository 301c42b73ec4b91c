// What a feed document says, read field by field from RSS 0.9x, 1.0 and 2.0, Atom (feeds and
// single entries) and JSON Feed 1.x, before the program's own rules turn it into posts. XML is
// read only from UTF-8 text that the caller transcoded: no DTD is read, no declared entity is
// expanded and nothing is fetched. Pure; any thread.
#pragma once

#include "feeds/feed_text.hpp"
#include "url/url.hpp"
#include "values/timestamp.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::feeds {

// A text with the media type of its markup: "text/plain", "text/html" or
// "application/xhtml+xml" (or the type an Atom 0.3 document names).
struct TextConstruct {
  std::string content;
  std::string media_type;
};

struct FeedLink {
  std::string href;
  std::optional<std::string> rel;
  std::optional<std::string> media_type;
};

struct MediaObject {
  std::vector<MediaContent> contents;
  std::vector<std::string> thumbnails;
};

struct EntryContent {
  std::optional<std::string> body;
  std::string media_type;
};

struct FeedPerson {
  std::optional<std::string> name;
};

struct FeedEntry {
  // Never empty: an entry that names no id gets one made of what it holds.
  std::string id;
  std::optional<TextConstruct> title;
  std::vector<FeedLink> links;
  std::optional<TextConstruct> summary;
  std::optional<EntryContent> content;
  std::vector<FeedPerson> authors;
  std::vector<MediaObject> media;
  std::optional<values::UtcTime> published;
  std::optional<values::UtcTime> updated;
  // The xml:base in scope at the entry, already resolved along its ancestors.
  std::optional<std::string> base;
  // Where the entry stands among the document's entries (for JSON Feed, in its items array),
  // from 0.
  std::size_t position = 0;
};

struct FeedDocument {
  bool json_feed = false;
  std::optional<TextConstruct> title;
  std::optional<TextConstruct> description;
  std::vector<FeedLink> links;
  std::optional<std::string> icon;
  std::optional<std::string> logo;
  std::optional<std::string> language;
  std::optional<std::uint32_t> ttl;
  std::vector<FeedEntry> entries;
};

enum class DocumentError { unparsable };

// Entries past max_entries are not read. The text is UTF-8 and is parsed in place.
[[nodiscard]] std::expected<FeedDocument, DocumentError> read_xml_feed(std::string& text, const url::Url& base,
                                                                       std::size_t max_entries);

// A JSON Feed 1.x document; any other JSON value is unparsable.
[[nodiscard]] std::expected<FeedDocument, DocumentError> read_json_feed(const nlohmann::json& value,
                                                                        std::size_t max_entries);

// The id of an entry that names none: its first link, else a digest of its title, dates and texts,
// so that the same entry read twice gets the same id.
[[nodiscard]] std::string made_entry_id(const FeedEntry& entry);

} // namespace tessalytack::feeds
