// Reading the bookmark files that browsers and bookmark managers export (the Netscape bookmark
// file layout): nested definition lists in which an h3 names a folder and the dl after it holds
// the folder's entries. The text is parsed as a browser parses HTML, so upper-case tags,
// unclosed dt and p elements and character references read as a browser reads them.
// Pure; any thread.
#pragma once

#include "values/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::transfer {

enum class SkipReason : std::uint8_t {
  // A well-formed absolute address of a scheme other than http and https.
  not_web,
  // Not an absolute address, or an http(s) address longer than kMaxImportAddress or without host.
  invalid,
  // An address kept earlier in the same file.
  repeated,
};

[[nodiscard]] std::string_view skip_reason_text(SkipReason reason);

inline constexpr std::size_t kMaxImportAddress = 8192;

struct FileLink {
  // The href without surrounding white space, otherwise exactly as written.
  std::string url{};
  std::string title{};
  // Up to three folder names, outermost first.
  std::vector<std::string> collection_path{};
  // The library's tag form, no two equal, in order of first appearance.
  std::vector<std::string> tags{};
  // The library's timestamp text.
  std::optional<std::string> created_at{};
  bool operator==(const FileLink&) const = default;
};

struct SkippedAddress {
  std::string address{};
  SkipReason reason = SkipReason::invalid;
  bool operator==(const SkippedAddress&) const = default;
};

struct BookmarkFile {
  std::vector<FileLink> links{};
  // Every link not imported, in document order.
  std::vector<SkippedAddress> skipped{};
};

// Never fails: a text without bookmarks gives an empty file. `now` bounds the accepted creation
// times (at most a day ahead). Folders deeper than three levels become tags. A file whose lists
// nest more than HtmlDocument::max_nesting deep is read up to where it passes that depth.
[[nodiscard]] BookmarkFile parse_bookmark_file(std::string_view text, values::UtcTime now);

// The same for a text handed over: it is let go as soon as it is read, before the links are made
// of what was read, so that the text, what was read of it and the file are never held at once.
[[nodiscard]] BookmarkFile parse_bookmark_text(std::string text, values::UtcTime now);

// The two ways parse_bookmark_file reads, for the test that holds them equal: through the parser's
// whole tree, and in one pass over the text, which gives up (none) on markup it does not follow.
// The one pass is tried first; it needs a fraction of the time and no tree in memory.
[[nodiscard]] BookmarkFile parse_bookmark_file_by_tree(std::string_view text, values::UtcTime now);
[[nodiscard]] std::optional<BookmarkFile> parse_bookmark_file_quickly(std::string_view text, values::UtcTime now);

// An ADD_DATE value as timestamp text: whole numbers in seconds, milliseconds (from 10^11) or
// microseconds (from 10^14), or an RFC 3339 date-time; none outside 1990-01-01 to a day after now.
[[nodiscard]] std::optional<std::string> bookmark_add_date(std::string_view value, values::UtcTime now);

} // namespace tessalytack::transfer
