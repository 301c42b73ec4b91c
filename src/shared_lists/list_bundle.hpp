// Building a list file from the person's choice of library content: picked bookmarks, whole
// collections, tags and followed feeds become one list text in the list format, cleaned to its
// limits, with repeats and vanished items left out. Only reads the library; the connection's
// thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/list_records.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::shared_lists {

// A followed feed as a list can carry it.
struct BundleFeed {
  std::string uid{};
  std::string url{};
  std::optional<std::string> title{};
  std::optional<std::string> site{};
};

struct BundleInputs {
  std::vector<BundleFeed> feeds{};
  // The library's sort language, possibly empty.
  std::string sort_language{};
  // "Tessaly Tack <version>".
  std::string generator{};
  // Today, "%Y-%m-%d".
  std::string date{};
};

[[nodiscard]] std::expected<records::BundleListResult, db::DbError>
bundle_list_text(db::Connection& connection, const records::BundleModel& model, const BundleInputs& inputs);

// The list's identifier from its title: lower-case ASCII letters and digits, other runs as one
// "-", at most 64 characters; none when nothing is left.
[[nodiscard]] std::optional<std::string> list_slug(std::string_view text);

} // namespace tessalytack::shared_lists
