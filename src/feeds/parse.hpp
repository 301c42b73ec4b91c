// Feed bodies into the program's posts: the size guard, the encoding, the repair of stray
// ampersands, the document's fields read by the program's rules, at most 500 posts with distinct
// keys. Touches no file, database or network and keeps nothing between calls. Pure; any thread.
#pragma once

#include "feeds/feed_document.hpp"
#include "url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::feeds {

inline constexpr std::size_t kMaxFeedBytes = 4'194'304;
inline constexpr std::size_t kMaxFeedItems = 500;
inline constexpr std::size_t kMaxContentBytes = 524'288;

struct ParsedItem {
  std::string key{};
  std::string title{};
  std::string excerpt{};
  std::optional<std::string> url{};
  std::optional<std::string> author{};
  std::optional<std::string> content_html{};
  std::optional<std::string> thumbnail_url{};
  // A timestamp text.
  std::optional<std::string> published_at{};
  // The body holds at least 150 words.
  bool full = false;

  friend bool operator==(const ParsedItem&, const ParsedItem&) = default;
};

struct ParsedFeed {
  std::vector<ParsedItem> items{};
  std::optional<std::string> title{};
  std::optional<std::string> site_url{};
  std::optional<std::string> icon_url{};
  std::optional<std::string> description{};
  std::optional<std::string> language{};
  std::optional<std::uint32_t> ttl{};

  friend bool operator==(const ParsedFeed&, const ParsedFeed&) = default;
};

enum class FeedParseError { TooLarge, Unparsable };

// feed_url is the address the body came from: the base of every relative address and the
// address site_url must differ from.
[[nodiscard]] std::expected<ParsedFeed, FeedParseError> parse_feed(std::string_view body, const url::Url& feed_url);

// Whether a fetched body is a feed document rather than a page, from its first 4,096 bytes.
[[nodiscard]] bool looks_like_feed(std::string_view body);

// The next "&" at or after from that starts no well-formed character or entity reference,
// outside comments, CDATA sections and processing instructions.
[[nodiscard]] std::optional<std::size_t> find_stray_ampersand(std::string_view bytes, std::size_t from);

// image: the JSON Feed item's image, when the document is a JSON Feed.
[[nodiscard]] ParsedItem build_parsed_item(const FeedEntry& entry, const url::Url& feed_url, bool is_json_feed,
                                           const std::optional<std::string>& image);

// The language tag lower-cased with "-" between its parts; none when it is no such tag.
[[nodiscard]] std::optional<std::string> normalised_language(std::string_view text);

} // namespace tessalytack::feeds
