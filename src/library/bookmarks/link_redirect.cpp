/*
 * Walks the given ids in one immediate transaction, asks for each whether its moved target may be
 * taken, and rewrites the address or counts a skip. The replaced bookmarks are read back and put
 * in order before the commit, so a failed read keeps no replacement.
 */
#include "library/bookmarks/link_redirect.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "metadata/domain.hpp"
#include "url/url_key.hpp"
#include "values/timestamp.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tessalytack::library {
namespace {

// A NULL target passes the NOT EXISTS test, since no url equals NULL; the caller has to sort it
// out.
constexpr std::string_view kMovedTarget =
    "SELECT l.target FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
    "WHERE b.id = ?1 AND b.deleted_at IS NULL AND l.url = b.url AND l.outcome = 'moved' "
    "AND NOT EXISTS (SELECT 1 FROM bookmarks t WHERE t.url = l.target)";

// url, url_key and domain change together, so the key and the site never speak of an old address.
constexpr std::string_view kReplaceAddress = "UPDATE bookmarks SET url = ?1, url_key = ?2, domain = ?3, "
                                             "updated_at = ?4, revision = revision + 1 WHERE id = ?5";

} // namespace

std::expected<LinkRedirectResult, db::DbError> apply_link_redirect(db::Connection& connection,
                                                                   std::span<const std::int64_t> ids) {
  db::Transaction transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  const std::string now = values::now_timestamp();
  LinkRedirectResult result;
  std::vector<std::int64_t> replaced;
  for (const std::int64_t id : ids) {
    // The outer optional is empty when no row qualifies, the inner one when the row's target is
    // NULL. An id given twice is replaced once and then skipped, because its check no longer
    // matches the new address.
    const std::optional<std::optional<std::string>> target =
        TRY(db::query_optional(connection, kMovedTarget, db::column<std::optional<std::string>>(0), id));
    if (!target || !*target) {
      ++result.skipped;
      continue;
    }
    const std::string& address = **target;
    TRY(db::execute(connection, kReplaceAddress, address, url::url_key(address), metadata::domain_of_url(address), now,
                    id));
    replaced.push_back(id);
  }
  result.replaced = TRY(library::bookmarks_by_ids(connection, replaced));
  // In the order they were replaced, which is the order asked for.
  std::ranges::sort(result.replaced, {}, [&replaced](const records::Bookmark& bookmark) {
    // Sorts by position in the replaced list: with 7 and 3 replaced in that order, 7 gets 0 and 3
    // gets 1, so 7 comes first.
    return std::ranges::find(replaced, bookmark.id) - replaced.begin();
  });
  TRY(transaction.commit());
  return result;
}

} // namespace tessalytack::library
