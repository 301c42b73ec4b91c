/*
 * Changes the collection tree by rewriting parent_id and position_key, the text key that places a
 * collection among its siblings. Both entry points work inside a savepoint: they read the rows
 * concerned, check or compute, write, and commit last, so an early return keeps nothing. The cheap
 * path fits new keys between two neighbouring ones. When the stored keys do not allow that, the
 * whole sibling list is built in its final order and repair_keys supplies the keys to change.
 */
#include "library/collections/collection_moves.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/collections/collection_tree.hpp"
#include "library/collections/collections.hpp"
#include "library/collections/position_keys.hpp"
#include "values/timestamp.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessalytack::library {
namespace {

// A sibling as stored; `key` is none when position_key is NULL, which means the collection has not
// been given a place.
struct Sibling {
  std::int64_t id;
  std::optional<std::string> key;
};

// Expects the id in column 0 and the key in column 1, so each query that uses it must select them
// in that order.
std::expected<Sibling, db::DbError> read_sibling(const db::Row& row) {
  return Sibling{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::optional<std::string>>(1))};
}

// The collections whose stored parent is `parent` (none: the top level), in sibling order.
std::expected<std::vector<Sibling>, db::DbError> siblings_under(db::Connection& connection,
                                                                std::optional<std::int64_t> parent) {
  // IS is used because `parent_id = NULL` matches no row in SQL, and the top level is stored as
  // NULL.
  static const std::string sql =
      std::string("SELECT id, position_key FROM collections WHERE parent_id IS ?1 ORDER BY ").append(kSiblingOrder);
  return db::query_rows(connection, sql, read_sibling, parent);
}

// Keeps the order and length of the list, so a repair's position in the result is also an index
// into `siblings`.
std::vector<std::optional<std::string>> keys_of(const std::vector<Sibling>& siblings) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(siblings.size());
  for (const Sibling& sibling : siblings)
    keys.push_back(sibling.key);
  return keys;
}

std::expected<void, db::DbError> write_key(db::Connection& connection, std::int64_t id, const std::string& key) {
  TRY(db::execute(connection, "UPDATE collections SET position_key = ?1 WHERE id = ?2", key, id));
  return {};
}

// The depth rule: the tree stays within three levels, and a tree that is already deeper (from an
// older version) may still be reordered as long as its lowest level does not go further down.
bool too_deep(const CollectionParentMap& parents, std::int64_t id, std::size_t target_depth) {
  // The levels include the collection itself. One with a single layer of children has 2: below a
  // parent at depth 1 it reaches 1 + 2 = 3 and fits, below a parent at depth 2 it would reach 4.
  const std::size_t levels = collection_levels(parents, id);
  if (target_depth + levels <= kMaxCollectionDepth)
    return false;
  // For an already deep tree: a collection at depth 2 with 3 levels reaches 2 + 3 - 1 = 4.
  // Reordered under a parent at depth 1 it still reaches 4 and may move; under a parent at depth 2
  // it would reach 5 and is refused.
  const std::size_t lowest_now = collection_depth(parents, id) + levels - 1;
  return lowest_now < target_depth + levels;
}

// Places the collection at `landing` in `siblings` (which no longer hold it).
std::expected<void, db::DbError> place_among(db::Connection& connection, std::int64_t id,
                                             std::optional<std::int64_t> parent_id, std::vector<Sibling> siblings,
                                             std::size_t landing) {
  // These bounds are views into the keys held by `siblings`, so the list must stay unchanged until
  // key_between has used them.
  std::optional<std::string_view> lower;
  std::optional<std::string_view> upper;
  if (landing > 0 && siblings[landing - 1].key)
    lower = *siblings[landing - 1].key;
  if (landing < siblings.size() && siblings[landing].key)
    upper = *siblings[landing].key;
  // Anything placed before the landing must have a valid key to build on, while a missing key
  // after it just means no upper bound. Neighbours with equal or reversed keys fail the order
  // test, since no key lies between them.
  const bool lower_usable = landing == 0 || (lower && is_valid_key(*lower));
  const bool upper_usable = !upper || (is_valid_key(*upper) && (!lower || *lower < *upper));
  if (lower_usable && upper_usable) {
    TRY(db::execute(connection, "UPDATE collections SET parent_id = ?1, position_key = ?2 WHERE id = ?3", parent_id,
                    key_between(lower, upper), id));
    return {};
  }

  // The neighbours leave no room: give the whole list valid increasing keys, keeping the longest
  // run of good keys as it is.
  TRY(db::execute(connection, "UPDATE collections SET parent_id = ?1 WHERE id = ?2", parent_id, id));
  // The moved collection goes in without a key, whatever it had before, so the list stands in its
  // final order and the repair positions below count it too.
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(landing), Sibling{id, std::nullopt});
  for (const KeyRepair& repair : repair_keys(keys_of(siblings)))
    TRY(write_key(connection, siblings[repair.position].id, repair.key));
  return {};
}

// The keys the children of a deleted collection take so that they stand where it stood.
std::expected<std::vector<std::optional<std::string>>, db::DbError>
keys_for_orphans(db::Connection& connection, std::int64_t id, std::optional<std::int64_t> parent_id,
                 const std::optional<std::string>& own_key, const std::vector<Sibling>& children) {
  // A well-placed collection leaves a gap that its children can share. With sibling keys B < D < F
  // and own key D, the bounds become B and F, and the children's keys are made between them.
  if (own_key && is_valid_key(*own_key)) {
    const std::vector<std::string> sibling_keys = TRY(db::query_rows(
        connection,
        "SELECT position_key FROM collections WHERE parent_id IS ?1 AND id <> ?2 AND position_key IS NOT NULL",
        db::column<std::string>(0), parent_id, id));
    // Views into `sibling_keys`, which has to outlive the keys_between call. The loop finds the
    // closest key on each side itself, so the query needs no ORDER BY.
    std::optional<std::string_view> lower;
    std::optional<std::string_view> upper;
    for (const std::string& key : sibling_keys) {
      if (key < *own_key && (!lower || key > *lower))
        lower = key;
      if (key > *own_key && (!upper || key < *upper))
        upper = key;
    }
    std::vector<std::optional<std::string>> keys;
    for (std::string& key : keys_between(lower, upper, children.size()))
      keys.emplace_back(std::move(key));
    return keys;
  }

  // With no valid key on the deleted collection or on its children there is no placing to
  // preserve: the children get no keys and no other sibling is written.
  const std::vector<std::optional<std::string>> child_keys = keys_of(children);
  if (!any_valid_key(child_keys))
    return std::vector<std::optional<std::string>>(children.size());

  // Some child is placed but the deleted collection was not: place the parent's whole list,
  // with the children standing where the deleted collection stood.
  auto is_child = [&](std::int64_t other) {
    // Guards against listing a child twice, which could happen if a stored row named the deleted
    // collection as its own parent.
    return std::ranges::any_of(children, [other](const Sibling& child) { return child.id == other; });
  };
  std::vector<Sibling> combined;
  std::size_t first_child = 0;
  bool inserted = false;
  for (const Sibling& sibling : TRY(siblings_under(connection, parent_id))) {
    if (sibling.id == id) {
      // The children take the deleted collection's slot in their own order. Their old keys are
      // dropped because those only ranked them against each other, not against these siblings.
      first_child = combined.size();
      for (const Sibling& child : children)
        combined.push_back({child.id, std::nullopt});
      inserted = true;
    } else if (!is_child(sibling.id)) {
      combined.push_back(sibling);
    }
  }
  // The deleted row is still stored at this point and is normally found above; should the list not
  // hold it, the children go to the end.
  if (!inserted) {
    first_child = combined.size();
    for (const Sibling& child : children)
      combined.push_back({child.id, std::nullopt});
  }

  std::vector<std::optional<std::string>> keys(children.size());
  // Repairs are split by position. With first_child 2 and two children, positions 2 and 3 become
  // keys[0] and keys[1] for the caller to write with the new parent, while 0, 1 and 4 belong to
  // other siblings and are written here.
  for (const KeyRepair& repair : repair_keys(keys_of(combined))) {
    if (repair.position >= first_child && repair.position < first_child + children.size())
      keys[repair.position - first_child] = repair.key;
    else
      TRY(write_key(connection, combined[repair.position].id, repair.key));
  }
  return keys;
}

} // namespace

std::expected<void, CollectionError> move_collection_row(db::Connection& connection, std::int64_t id,
                                                         std::optional<std::int64_t> parent_id,
                                                         std::optional<std::int64_t> before) {
  db::Savepoint savepoint = TRY(db::Savepoint::begin(connection, "move_collection"));
  const CollectionParentMap parents = TRY(collection_parent_map(connection));
  if (!parents.contains(id))
    return std::unexpected(CollectionErrorKind::Gone);
  // Depth 0 stands for the top level, so a collection without children placed there reaches level
  // 1.
  std::size_t target_depth = 0;
  if (parent_id) {
    if (!parents.contains(*parent_id))
      return std::unexpected(CollectionErrorKind::Gone);
    // Checked before the depth rule, so a move into its own subtree is reported as InsideItself
    // and not as TooDeep.
    if (collection_is_within(parents, id, *parent_id))
      return std::unexpected(CollectionErrorKind::InsideItself);
    target_depth = collection_depth(parents, *parent_id);
  }
  if (too_deep(parents, id, target_depth))
    return std::unexpected(CollectionErrorKind::TooDeep);

  std::vector<Sibling> siblings = TRY(siblings_under(connection, parent_id));
  const auto is_moved = [id](const Sibling& sibling) { return sibling.id == id; };
  // Stays none when the collection comes from another parent; none never equals a landing, so such
  // a move is always written.
  std::optional<std::size_t> here;
  if (const auto found = std::ranges::find_if(siblings, is_moved); found != siblings.end()) {
    here = static_cast<std::size_t>(found - siblings.begin());
    siblings.erase(found);
  }

  // Counted with the moved collection taken out. In A, B, C, moving B before C gives `here` 1 and
  // landing 1 in the list A, C, so nothing changes; moving B before A gives landing 0 and is
  // written.
  std::size_t landing = siblings.size();
  if (before) {
    // The collection itself is already out of the list, so naming it as its own `before` is
    // refused as LandingElsewhere.
    const auto found = std::ranges::find_if(siblings, [&](const Sibling& sibling) { return sibling.id == *before; });
    if (found == siblings.end())
      return std::unexpected(CollectionErrorKind::LandingElsewhere);
    landing = static_cast<std::size_t>(found - siblings.begin());
  }
  // Already there: nothing to write, even when the siblings' keys are broken.
  if (here != landing)
    TRY(place_among(connection, id, parent_id, std::move(siblings), landing));
  TRY(savepoint.commit());
  return {};
}

std::expected<void, db::DbError> delete_collection_row(db::Connection& connection, std::int64_t id) {
  return delete_collection_row(connection, id, values::now_timestamp());
}

// The order matters: children are moved up first, then bookmarks unfiled, then the tombstone
// written, and the row deleted last, because the earlier steps still read it. For an unknown id
// each statement matches no row.
std::expected<void, db::DbError> delete_collection_row(db::Connection& connection, std::int64_t id,
                                                       std::string_view now) {
  db::Savepoint savepoint = TRY(db::Savepoint::begin(connection, "delete_collection"));

  struct Own {
    std::optional<std::int64_t> parent_id;
    std::optional<std::string> key;
  };
  const std::optional<Own> own = TRY(db::query_optional(
      connection, "SELECT parent_id, position_key FROM collections WHERE id = ?1",
      [](const db::Row& row) -> std::expected<Own, db::DbError> {
        return Own{TRY(row.get<std::optional<std::int64_t>>(0)), TRY(row.get<std::optional<std::string>>(1))};
      },
      id));
  if (own) {
    static const std::string children_sql =
        std::string("SELECT id, position_key FROM collections WHERE parent_id = ?1 ORDER BY ").append(kSiblingOrder);
    const std::vector<Sibling> children = TRY(db::query_rows(connection, children_sql, read_sibling, id));
    if (!children.empty()) {
      // One key per child, in the same order; a none here clears the child's old key, which
      // belonged to the list it is leaving.
      const std::vector<std::optional<std::string>> keys =
          TRY(keys_for_orphans(connection, id, own->parent_id, own->key, children));
      for (std::size_t i = 0; i < children.size(); ++i)
        TRY(db::execute(connection, "UPDATE collections SET parent_id = ?1, position_key = ?2 WHERE id = ?3",
                        own->parent_id, keys[i], children[i].id));
    }
  }

  TRY(db::execute(connection,
                  "UPDATE bookmarks SET collection_id=NULL,revision=revision+1,updated_at=?1 WHERE collection_id=?2",
                  now, id));
  // Copies the uid out of the collection's row, so it must run before the DELETE. Both times are
  // `now`, as a collection goes at once without a stay in the trash.
  TRY(db::execute(connection,
                  "INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) "
                  "SELECT uid, 'collection', ?1, ?1 FROM collections WHERE id = ?2",
                  now, id));
  TRY(db::execute(connection, "DELETE FROM collections WHERE id = ?1", id));
  TRY(savepoint.commit());
  return {};
}

} // namespace tessalytack::library
