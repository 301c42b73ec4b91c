// The followed feeds in and out as OPML: a reader that takes every feed outline at any depth as
// one flat list (folders are not kept) and never expands an entity it does not know, the import of
// those outlines into the library in one transaction, and the writer of the program's own layout.
// The reader and writer are pure; the import takes the library connection with its lock held.
#pragma once

#include "db/connection.hpp"
#include "feeds/feed_records.hpp"
#include "net/address_filter.hpp"
#include "values/timestamp.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::feeds {

// Larger texts are refused before they are read.
inline constexpr std::size_t kMaxOpmlBytes = 5'242'880;
inline constexpr std::string_view kOpmlTooLarge = "An OPML file is at most 5 MB";
inline constexpr std::string_view kNotOpml = "Not an OPML file";

// One feed outline, in document order.
struct OpmlOutline {
  // The xmlUrl value, normalised and trimmed; never empty. When the attribute could not be read
  // (a bare "&", an unknown entity), its raw text, and `unreadable` is set.
  std::string url{};
  // The title unless blank or the address itself, else the text; never empty.
  std::optional<std::string> feed_title{};
  // The person's own name for the feed (tessalyName).
  std::optional<std::string> name{};
  bool unreadable = false;
  friend bool operator==(const OpmlOutline&, const OpmlOutline&) = default;
};

struct NotOpml {};

// The outlines up to the first damage; a text without any that does not even mention "<opml"
// (or that is damaged before the first) is not OPML.
[[nodiscard]] std::expected<std::vector<OpmlOutline>, NotOpml> parse_opml(std::string_view content);

// An absolute http or https address, blanks around it aside.
[[nodiscard]] bool is_web_address(std::string_view text);

struct OpmlImported {
  OpmlImportReport report{};
  // For every added outline with a title: the new feed's uid and that title, for the feed cache.
  std::vector<std::pair<std::string, std::string>> titles{};
};

// Told after every outline: how many are done, of how many.
using OpmlProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// Follows every outline the address policy accepts and that is not followed yet, with the
// destination "feeds", all in one transaction: a database failure follows none of the file.
[[nodiscard]] std::expected<OpmlImported, db::DbError> import_opml_feeds(db::Connection& library,
                                                                         const std::vector<OpmlOutline>& outlines,
                                                                         const OpmlProgress& progress,
                                                                         net::AddressFilter filter = net::is_public_ip);

// One feed as the export writes it.
struct OpmlRow {
  std::string text{};
  std::string title{};
  std::string xml_url{};
  std::optional<std::string> html_url{};
  std::optional<std::string> name{};
  friend bool operator==(const OpmlRow&, const OpmlRow&) = default;
};

[[nodiscard]] std::vector<OpmlRow> opml_rows(const std::vector<FeedSummary>& feeds);

// "Mon, 7 Dec 2026 09:05:03 +0000".
[[nodiscard]] std::string rfc2822_utc(values::UtcTime time);

// The whole document in the program's layout, created at `created`.
[[nodiscard]] std::string build_opml_document(const std::vector<OpmlRow>& rows, values::UtcTime created);

// "tessaly-tack-feeds-2026-12-07.opml" for the local date at `now`.
[[nodiscard]] std::string opml_file_name(values::UtcTime now);

} // namespace tessalytack::feeds
