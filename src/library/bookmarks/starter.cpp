/*
 * Fills a new library once with its first collections and links, in one immediate transaction that
 * opens by deleting the pending setting. The row count of that delete decides whether the seeding
 * goes on. Collections are made first, then each link passes through a helper that either skips it
 * or inserts a bookmark, and the uids of the inserted ones go into the "starter_links" setting. A
 * separate reader later turns those uids back into row ids.
 */
#include "library/bookmarks/starter.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "library/bookmarks/web_link.hpp"
#include "library/collections/collections.hpp"
#include "library_db/settings.hpp"
#include "metadata/domain.hpp"
#include "values/white_space.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tessalytack::library {
namespace {

// Answers the bookmark saved, or none for a link that is skipped.
std::expected<std::optional<records::Bookmark>, db::DbError> save_starter_link(db::Connection& connection,
                                                                               const records::StarterLink& link) {
  // The checked form of the address serves the lookup, the stored url and the domain alike, so the
  // three agree.
  const auto checked = check_web_link(link.url);
  if (!checked)
    return std::nullopt;
  // There is no trash test here, so a trashed bookmark with this address also counts as saved.
  // Rows inserted earlier in the same run are seen too: of two equal links, the one later in the
  // list is kept, as the list is walked backwards.
  const bool saved =
      TRY(db::query_optional(connection, "SELECT 1 FROM bookmarks WHERE url=?1", db::column<std::int64_t>(0), *checked))
          .has_value();
  if (saved)
    return std::nullopt;
  const std::string_view title = values::trim_white_space(link.title);
  if (title.empty())
    return std::nullopt;
  const std::string_view description = values::trim_white_space(link.description);

  NewBookmark bookmark;
  bookmark.url = *checked;
  bookmark.title = std::string(title);
  // A description of nothing but white space leaves the field at its default.
  if (!description.empty())
    bookmark.description = std::string(description);
  bookmark.domain = metadata::domain_of_url(*checked);
  bookmark.source = BookmarkSource::app;
  return TRY(insert_bookmark(connection, bookmark));
}

} // namespace

std::expected<records::StarterResult, db::DbError> seed_starter_library(db::Connection& connection,
                                                                        std::span<const std::string> names,
                                                                        std::span<const records::StarterLink> links) {
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  records::StarterResult result;
  if (TRY(db::execute(connection, "DELETE FROM app_settings WHERE key = 'starter_collections'")) == 0)
    return result; // made before; the transaction ends with nothing changed

  // Five names give min(5, 3) = 3, so the last two are ignored. The names "" and "Work" make one
  // collection, which gets the second style, terracotta.
  const std::size_t styled = std::min(names.size(), kStarterStyles.size());
  for (std::size_t at = 0; at < styled; ++at) {
    const std::string_view name = values::trim_white_space(names[at]);
    if (name.empty())
      continue;
    // A name another collection has fails on the table's unique name, which rolls everything back.
    result.collections.push_back(
        TRY(create_collection_row(connection, name, std::nullopt, kStarterStyles[at].color, kStarterStyles[at].icon)));
  }

  for (auto link = links.rbegin(); link != links.rend(); ++link)
    if (auto saved = TRY(save_starter_link(connection, *link)))
      result.links.push_back(std::move(*saved));

  // When no link was saved the setting is not written, which the reader below answers with an
  // empty list.
  if (!result.links.empty()) {
    nlohmann::json uids = nlohmann::json::array();
    for (const records::Bookmark& bookmark : result.links)
      uids.push_back(
          TRY(db::query_value<std::string>(connection, "SELECT uid FROM bookmarks WHERE id=?1", bookmark.id)));
    TRY(library_db::write_setting(connection, "starter_links", uids.dump()));
  }
  TRY(transaction.commit());
  return result;
}

std::expected<std::vector<records::Collection>, db::DbError>
seed_starter_collections(db::Connection& connection, std::span<const std::string> names) {
  // This uses up the pending setting as well, so links cannot be seeded by a later call.
  records::StarterResult result = TRY(seed_starter_library(connection, names, {}));
  return std::move(result.collections);
}

std::expected<std::vector<std::int64_t>, db::DbError> starter_links_saved(db::Connection& connection) {
  const auto stored = library_db::read_setting(connection, "starter_links");
  if (!stored) {
    // A missing key is an ordinary state, not a failure; other errors go to the caller.
    if (stored.error().kind == db::DbErrorKind::NoRows)
      return std::vector<std::int64_t>{};
    return std::unexpected(stored.error());
  }
  return db::query_rows(connection,
                        "SELECT id FROM bookmarks WHERE uid IN (SELECT value FROM json_each(?1)) ORDER BY id",
                        db::column<std::int64_t>(0), *stored);
}

} // namespace tessalytack::library
