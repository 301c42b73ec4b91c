// The shareable list file: a small JSON document of titled sections of links and feeds that
// people hand each other, and its one reader. The reader is strict about what makes a file a list
// (the header) and forgiving about its content: a bad optional member is dropped, a bad item is
// counted and skipped. The file is untrusted input from anywhere. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::shared_lists {

// Bytes of a list file at most; and items and sections in one list.
inline constexpr std::size_t kMaxListBytes = 2'097'152;
inline constexpr std::size_t kMaxListItems = 5'000;
inline constexpr std::size_t kMaxListSections = 200;
inline constexpr std::size_t kMaxTagsPerLink = 20;

// The list files' extension and the media type a download asks for first.
inline constexpr std::string_view kListExtension = "tvin";
inline constexpr std::string_view kListMediaType = "application/vnd.tessaly.list+json";

// Character limits of the list's texts.
inline constexpr std::size_t kTitleChars = 120;
inline constexpr std::size_t kItemTitleChars = 500;
inline constexpr std::size_t kDescriptionChars = 2'000;
inline constexpr std::size_t kTagChars = 64;
inline constexpr std::size_t kLicenseChars = 64;
inline constexpr std::size_t kGeneratorChars = 80;

struct ListLink {
  std::string url{};
  std::vector<std::string> tags{};
  // The named sections the link stands in, distinct, in file order.
  std::vector<std::string> sections{};
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  // Links and feeds taken before it.
  std::uint32_t position = 0;
  bool operator==(const ListLink&) const = default;
};

struct ListFeed {
  std::string url{};
  std::optional<std::string> title{};
  std::optional<std::string> site{};
  std::optional<std::string> section{};
  std::uint32_t position = 0;
  bool operator==(const ListFeed&) const = default;
};

struct ListDocument {
  std::string title{};
  // "major.minor" as read.
  std::string version{};
  std::optional<std::string> description{};
  std::optional<std::string> author_name{};
  std::optional<std::string> author_url{};
  std::optional<std::string> license{};
  std::optional<std::string> language{};
  std::optional<std::string> updated{};
  std::optional<std::string> homepage{};
  std::optional<std::string> id{};
  std::optional<std::string> generator{};
  // In file order; a link met again is merged into the first, a feed met again dropped.
  std::vector<ListLink> links{};
  std::vector<ListFeed> feeds{};
  // Sections whose name cleaned to text.
  std::uint32_t sections = 0;
  std::uint32_t repeated = 0;
  std::uint32_t not_web = 0;
  std::uint32_t invalid = 0;
  // Elements of the items arrays that are neither links nor feeds.
  std::uint32_t skipped_items = 0;
  // Unrecognised keys, counted only in a file of a newer minor version.
  std::uint32_t skipped_details = 0;
  bool newer = false;
  bool operator==(const ListDocument&) const = default;
};

enum class ListReadErrorKind : std::uint8_t { not_a_list, needs_newer_app, other_app, too_big, empty, unreadable };

struct ListReadError {
  ListReadErrorKind kind = ListReadErrorKind::not_a_list;
  // The app token the file names, for other_app.
  std::string app{};
  bool operator==(const ListReadError&) const = default;
};

// The sentence for the person.
[[nodiscard]] std::string list_read_error_message(const ListReadError& error);

[[nodiscard]] std::expected<ListDocument, ListReadError> parse_list(std::string_view bytes);

enum class UrlRefusal : std::uint8_t { not_web, invalid };

// An http or https address with a host, trimmed, at most 2,048 bytes: without user name and
// password, and in serialised form when it had white space or control characters in it, else as
// written.
[[nodiscard]] std::expected<std::string, UrlRefusal> vet_web_url(std::string_view text);
// A feed address the feed policy accepts (public host), serialised, without user information.
[[nodiscard]] std::expected<std::string, UrlRefusal> vet_feed_url(std::string_view text);

[[nodiscard]] bool is_language_tag(std::string_view text);
// "YYYY-MM-DD" of a real calendar date, written again; none otherwise.
[[nodiscard]] std::optional<std::string> parse_updated_date(std::string_view text);
[[nodiscard]] bool is_app_token(std::string_view text);
[[nodiscard]] bool is_list_id(std::string_view text);
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, ListReadError>
parse_list_version(std::string_view text);

// A tag as a list carries it: full lower case, then one clean line of 64 characters.
[[nodiscard]] std::optional<std::string> list_tag(std::string_view text);

} // namespace tessalytack::shared_lists
