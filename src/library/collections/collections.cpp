/*
 * Reads and writes the collections table. Listing fetches rows in sibling order, lets
 * collection_tree_order arrange them and fills in the positions it returns. Creating and renaming
 * trim and check the text first, then open a savepoint, check against the table, write and commit,
 * so an early return leaves the savepoint uncommitted. The bare insert picks the position key but
 * relies on its caller for the checks. The lookups of names and parents load the whole table and
 * leave the comparing and walking to C++.
 */
#include "library/collections/collections.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/collections/collection_style.hpp"
#include "library/collections/position_keys.hpp"
#include "values/timestamp.hpp"
#include "values/uid.hpp"
#include "values/white_space.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

namespace tessalytack::library {
namespace {

// Lower-cases with ICU under the root locale, so the result does not depend on the machine's
// language: "I" becomes "i" even on a Turkish system. Letters outside ASCII are folded too, "É" to
// "é", which SQLite's built-in lower() does not do by default.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lower;
  unicode.toUTF8String(lower);
  return lower;
}

// An absent colour or icon passes, since having none is a valid style; only a given value is
// looked up.
bool style_allowed(std::optional<std::string_view> color, std::optional<std::string_view> icon) {
  return (!color || collection_color_allowed(*color)) && (!icon || collection_icon_allowed(*icon));
}

// Copies the text, so the returned record does not point into the caller's buffer.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// Keeps the key flag beside the record until the tree order is known, because only then can a
// position be given.
struct ListedRow {
  records::Collection collection;
  bool has_key = false;
};

// The column numbers follow the SELECT in list_collections, so the two must change together. The
// position is left unset here.
std::expected<ListedRow, db::DbError> read_listed_row(const db::Row& row) {
  ListedRow listed;
  records::Collection& c = listed.collection;
  c.id = TRY(row.get<std::int64_t>(0));
  c.name = TRY(row.get<std::string>(1));
  c.color = TRY(row.get<std::optional<std::string>>(2));
  c.icon = TRY(row.get<std::optional<std::string>>(3));
  c.created_at = TRY(row.get<std::string>(4));
  c.count = TRY(row.get<std::int64_t>(5));
  listed.has_key = TRY(row.get<bool>(6));
  c.parent_id = TRY(row.get<std::optional<std::int64_t>>(7));
  return listed;
}

struct IdAndText {
  std::int64_t id;
  std::string text;
};

std::expected<IdAndText, db::DbError> read_id_and_text(const db::Row& row) {
  return IdAndText{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
}

} // namespace

std::expected<std::vector<records::Collection>, db::DbError> list_collections(db::Connection& connection) {
  // The deleted_at test belongs in the join: in a WHERE clause it would drop collections whose
  // bookmarks are all in the trash. COUNT(b.id) skips the NULL of an unmatched join, so an empty
  // collection counts 0. The ORDER BY repeats kSiblingOrder with the table prefix and has to stay
  // in step with it; "IS NULL" is 0 for placed rows, which puts them first.
  std::vector<ListedRow> rows =
      TRY(db::query_rows(connection,
                         "SELECT c.id, c.name, c.color, c.icon, c.created_at, COUNT(b.id) as count, "
                         "c.position_key IS NOT NULL, c.parent_id FROM collections c "
                         "LEFT JOIN bookmarks b ON c.id = b.collection_id AND b.deleted_at IS NULL "
                         "GROUP BY c.id "
                         "ORDER BY c.position_key IS NULL, c.position_key, zq_sort_key(c.name), c.id",
                         read_listed_row));
  // Built index for index from `rows`, since the places that come back refer to rows by that
  // index.
  std::vector<TreeRow> tree;
  tree.reserve(rows.size());
  for (const ListedRow& row : rows)
    tree.push_back({row.collection.id, row.collection.parent_id, row.has_key});

  std::vector<records::Collection> listed;
  listed.reserve(rows.size());
  for (const TreePlace& place : collection_tree_order(tree)) {
    // Each index comes back exactly once, so the record can be moved out rather than copied.
    records::Collection& collection = listed.emplace_back(std::move(rows[place.row].collection));
    collection.position = place.position;
  }
  return listed;
}

std::expected<records::Collection, CollectionError>
create_collection_checked(db::Connection& connection, std::string_view name, std::optional<std::int64_t> parent_id,
                          std::optional<std::string_view> color, std::optional<std::string_view> icon) {
  return create_collection_checked(connection, name, parent_id, color, icon, values::now_timestamp());
}

std::expected<records::Collection, CollectionError>
create_collection_checked(db::Connection& connection, std::string_view name, std::optional<std::int64_t> parent_id,
                          std::optional<std::string_view> color, std::optional<std::string_view> icon,
                          std::string_view now) {
  // The trimmed text is what gets compared and stored: "  Work " is saved as "Work".
  const std::string_view trimmed = values::trim_white_space(name);
  if (trimmed.empty())
    return std::unexpected(CollectionErrorKind::EmptyName);
  if (!style_allowed(color, icon))
    return std::unexpected(CollectionErrorKind::NotAStyle);

  // Opened before the lookups, so the name check, the parent check and the insert belong to one
  // unit.
  db::Savepoint savepoint = TRY(db::Savepoint::begin(connection, "create_collection"));
  if (TRY(collection_name_in_use(connection, trimmed, std::nullopt)))
    return std::unexpected(CollectionErrorKind::NameTaken);
  if (parent_id) {
    const CollectionParentMap parents = TRY(collection_parent_map(connection));
    // Has to come before the depth test: an unknown parent has depth 0 and would pass it.
    if (!parents.contains(*parent_id))
      return std::unexpected(CollectionErrorKind::Gone);
    // The new collection lands one level below its parent: a parent at depth 2 gives a child at 3,
    // which is allowed, while a parent at depth 3 is refused.
    if (collection_depth(parents, *parent_id) >= kMaxCollectionDepth)
      return std::unexpected(CollectionErrorKind::TooDeep);
  }
  records::Collection created = TRY(create_collection_row(connection, trimmed, parent_id, color, icon, now));
  TRY(savepoint.commit());
  return created;
}

std::expected<records::Collection, db::DbError> create_collection_row(db::Connection& connection, std::string_view name,
                                                                      std::optional<std::int64_t> parent_id,
                                                                      std::optional<std::string_view> color,
                                                                      std::optional<std::string_view> icon) {
  return create_collection_row(connection, name, parent_id, color, icon, values::now_timestamp());
}

std::expected<records::Collection, db::DbError> create_collection_row(db::Connection& connection, std::string_view name,
                                                                      std::optional<std::int64_t> parent_id,
                                                                      std::optional<std::string_view> color,
                                                                      std::optional<std::string_view> icon,
                                                                      std::string_view now) {
  struct Greatest {
    std::optional<std::string> key;
    std::int64_t keyed = 0;
  };
  // "IS" also matches NULL, so an absent parent selects the top-level siblings, where "=" would
  // select none. An aggregate without GROUP BY gives one row even without siblings: a NULL key and
  // a count of 0.
  const Greatest greatest = TRY(db::query_row(
      connection, "SELECT max(position_key), count(position_key) FROM collections WHERE parent_id IS ?1",
      [](const db::Row& row) -> std::expected<Greatest, db::DbError> {
        return Greatest{TRY(row.get<std::optional<std::string>>(0)), TRY(row.get<std::int64_t>(1))};
      },
      parent_id));

  // Until some sibling is placed, a new collection stays unplaced and sorts by name with them.
  std::optional<std::string> key;
  // With an absent upper bound key_between goes about halfway to the end, so after "V" comes "l".
  // A damaged greatest key is extended instead: "V0" becomes "V0V", which still sorts after it
  // because it is longer with the same start.
  if (greatest.key)
    key = is_valid_key(*greatest.key) ? key_between(*greatest.key, std::nullopt) : *greatest.key + "V";

  TRY(db::execute(connection,
                  "INSERT INTO collections (uid, name, color, icon, created_at, position_key, parent_id) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                  values::new_uid(), name, color, icon, now, key, parent_id));

  records::Collection created;
  // Must be read before another insert runs on this connection, which would replace the value.
  created.id = connection.last_insert_rowid();
  created.name = std::string(name);
  created.color = owned(color);
  created.icon = owned(icon);
  created.count = 0;
  created.created_at = now;
  // Positions count from 0 over the keyed siblings, as in collection_tree_order: with three of
  // them the new one gets 3. An unplaced collection has no position.
  if (key)
    created.position = greatest.keyed;
  created.parent_id = parent_id;
  return created;
}

// Leaves the position key alone, so a placed collection keeps its place, while an unplaced one may
// move because it sorts by name.
std::expected<void, CollectionError> rename_collection_row(db::Connection& connection, std::int64_t id,
                                                           std::string_view name) {
  const std::string_view trimmed = values::trim_white_space(name);
  if (trimmed.empty())
    return std::unexpected(CollectionErrorKind::EmptyName);

  db::Savepoint savepoint = TRY(db::Savepoint::begin(connection, "rename_collection"));
  // Leaving itself out lets a collection change only the case of its name.
  if (TRY(collection_name_in_use(connection, trimmed, id)))
    return std::unexpected(CollectionErrorKind::NameTaken);
  // SQLite counts matched rows even when the value stays the same, so 0 means that the id does not
  // exist, not that the name was unchanged.
  if (TRY(db::execute(connection, "UPDATE collections SET name = ?1 WHERE id = ?2", trimmed, id)) == 0)
    return std::unexpected(CollectionErrorKind::Gone);
  TRY(savepoint.commit());
  return {};
}

std::expected<void, CollectionError> set_collection_style_row(db::Connection& connection, std::int64_t id,
                                                              std::optional<std::string_view> color,
                                                              std::optional<std::string_view> icon) {
  if (!style_allowed(color, icon))
    return std::unexpected(CollectionErrorKind::NotAStyle);
  // Both columns are written together: a caller that changes only the colour must pass the current
  // icon as well, or it is cleared. A single statement needs no savepoint.
  if (TRY(db::execute(connection, "UPDATE collections SET color = ?1, icon = ?2 WHERE id = ?3", color, icon, id)) == 0)
    return std::unexpected(CollectionErrorKind::Gone);
  return {};
}

std::expected<std::int64_t, db::DbError> next_collection_id_value(db::Connection& connection) {
  // SQLite keeps the greatest id given in sqlite_sequence: 7 there answers 8. Before the first
  // insert the table has no row, so COALESCE makes the answer 1. This only reads and reserves
  // nothing.
  return db::query_value<std::int64_t>(
      connection, "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'collections'), 0) + 1");
}

std::expected<bool, db::DbError> collection_name_in_use(db::Connection& connection, std::string_view name,
                                                        std::optional<std::int64_t> except) {
  const std::vector<IdAndText> rows =
      TRY(db::query_rows(connection, "SELECT id, name FROM collections", read_id_and_text));
  const std::string wanted = unicode_lower(name);
  // An id never equals an empty optional, so without `except` no row is left out. The name is
  // compared as given; callers trim it first.
  return std::ranges::any_of(
      rows, [&](const IdAndText& row) { return row.id != except && unicode_lower(row.text) == wanted; });
}

std::expected<CollectionParentMap, db::DbError> collection_parent_map(db::Connection& connection) {
  struct IdAndParent {
    std::int64_t id;
    std::optional<std::int64_t> parent_id;
  };
  const std::vector<IdAndParent> rows = TRY(
      db::query_rows(connection, "SELECT id, parent_id FROM collections",
                     [](const db::Row& row) -> std::expected<IdAndParent, db::DbError> {
                       // A NULL parent becomes an empty optional, the mark of a top-level
                       // collection. Damaged parents are kept as stored, for the tree walks to
                       // deal with.
                       return IdAndParent{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::optional<std::int64_t>>(1))};
                     }));
  CollectionParentMap parents;
  for (const IdAndParent& row : rows)
    parents.emplace(row.id, row.parent_id);
  return parents;
}

std::expected<std::vector<std::string>, db::DbError> collection_names(db::Connection& connection, std::int64_t id) {
  const std::vector<IdAndText> rows =
      TRY(db::query_rows(connection, "SELECT id, name FROM collections", read_id_and_text));
  std::unordered_map<std::int64_t, std::string> names;
  for (const IdAndText& row : rows)
    names.emplace(row.id, row.text);
  const CollectionParentMap parents = TRY(collection_parent_map(connection));
  std::vector<std::int64_t> chain = collection_ancestors(parents, id);
  // The chain runs from the collection upward, so 9, 5, 2 is turned round to give the names of 2,
  // 5 and 9.
  std::ranges::reverse(chain);
  std::vector<std::string> path;
  for (std::int64_t member : chain)
    if (const auto found = names.find(member); found != names.end())
      path.push_back(found->second);
  return path;
}

} // namespace tessalytack::library
