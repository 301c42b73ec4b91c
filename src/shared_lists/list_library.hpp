// A read list held against the library: the preview of what applying it would do, and applying
// it in one transaction. The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/list_records.hpp"
#include "shared_lists/list_format.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::shared_lists {

// The preview's answer for a text the reader refused.
[[nodiscard]] records::ListPreviewOutcome preview_refusal(const ListReadError& error);

// Which links are new, saved or in the trash, which feeds are followed, how the items fall into
// the sections, and the collection named like the list. Writes nothing.
[[nodiscard]] std::expected<records::ListPreview, db::DbError>
preview_list_against_library(db::Connection& connection, const ListDocument& document, std::string_view source);

// The first collection (lowest id) whose name folds like the trimmed name.
[[nodiscard]] std::expected<std::optional<records::ListPreviewCollection>, db::DbError>
collection_named(db::Connection& connection, std::string_view name);

struct AppliedList {
  records::ImportListReport report{};
  // The added bookmarks in the order of insertion.
  std::vector<std::int64_t> added{};
  // (uid, title) of the feeds followed anew whose list entry has a title.
  std::vector<std::pair<std::string, std::string>> feed_titles{};
};

// Called with the links looked at and the list's link count after every 100th link and the last,
// from inside the transaction.
using ListProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// Every change in one transaction: all of it, or nothing on any failure.
[[nodiscard]] std::expected<AppliedList, db::DbError> apply_list(db::Connection& connection,
                                                                 const ListDocument& document,
                                                                 const records::ListImportOptions& options,
                                                                 const ListProgress& progress);

// The tag a section gives its links: the name in lower case, one clean line of 64 characters.
[[nodiscard]] std::optional<std::string> section_tag(std::string_view name);

} // namespace tessalytack::shared_lists
