// Which bookmarks a preview refresh fetches, how one fetched preview is written (and whether that
// counts as a change), and how many bookmarks still lack a preview. Plain values; the database
// functions run on the caller's connection with the connection lock held, on the blocking pool.
#pragma once

#include "db/connection.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"
#include "records/page_preview.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::web {

// "missing": the live bookmarks lacking a picture address or a site name; "all": every live one.
enum class Scope : std::uint8_t { missing, all };

constexpr auto json_form(std::type_identity<Scope>) { return records::enumeration<Scope>("missing", "all"); }

// Chosen bookmark ids (in the order to fetch them), or a scope.
using RefreshSelection = std::variant<std::vector<std::int64_t>, Scope>;

struct RefreshTarget {
  std::string url;
  std::int64_t id = 0;
  bool operator==(const RefreshTarget&) const = default;
};

// The live bookmarks of the selection in fetching order: chosen ids in their given order (each
// once, trashed and unknown ids left out), a scope newest id first.
[[nodiscard]] std::expected<std::vector<RefreshTarget>, db::DbError>
bookmarks_to_refresh(db::Connection& connection, const RefreshSelection& selection);

// The bookmark as written, or none when the fetched preview changed nothing of its title,
// description, picture, icon and site name: then nothing of the write stays, not even the revision
// and time it would have bumped. A bookmark that is gone, trashed or has another address than
// `fetched_url` by now is left alone.
[[nodiscard]] std::expected<std::optional<records::Bookmark>, db::DbError>
write_fetched_previews(db::Connection& connection, std::int64_t id, std::string_view fetched_url,
                       const records::PagePreview& preview);

struct PreviewCounts {
  std::uint32_t missing = 0;
  std::uint32_t all = 0;
  bool operator==(const PreviewCounts&) const = default;
};

constexpr auto json_form(std::type_identity<PreviewCounts>) {
  using C = PreviewCounts;
  return records::record<C>("PreviewCounts", records::field("missing", &C::missing), records::field("all", &C::all));
}

// The live bookmarks, and those of them lacking a picture address or a site name.
[[nodiscard]] std::expected<PreviewCounts, db::DbError> preview_counts(db::Connection& connection);

} // namespace tessalytack::web
