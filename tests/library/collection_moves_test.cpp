/*
 * Checks that moving a collection, or deleting one, leaves the right keys and parents in a real
 * library file, and that a refused move leaves the table as it was. The tests insert rows with
 * hand-picked position keys, some of them repeated, broken or absent, then call the operation and
 * read the stored columns back. Ids come from the inserts, so a parent has to be added before its
 * children. Where nothing may change, a table snapshot taken before the call is compared with one
 * taken after it.
 */
#include "library/collections/collection_moves.hpp"

#include "library/collections_fixture.hpp"
#include "sync/capture.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

using Kind = CollectionErrorKind;
using Keys = std::vector<std::optional<std::string>>;

class CollectionMovesTest : public CollectionsTest {
protected:
  // Keys come back in the order of the ids passed, so a test can pass the ids in the expected
  // sibling order and see in one comparison which row holds which key.
  Keys keys_of_all(std::initializer_list<std::int64_t> ids) {
    Keys keys;
    for (std::int64_t id : ids)
      keys.push_back(key_of(id));
    return keys;
  }

  // The names under a parent in the order the listing shows them.
  std::vector<std::string> shown_under(std::optional<std::int64_t> parent) {
    std::vector<std::string> names;
    // The listing is in tree order, so skipping rows with another parent keeps the siblings in
    // their shown order. An empty parent selects the rows stored without one.
    for (const records::Collection& c : checked(list_collections(connection_)))
      if (c.parent_id == parent)
        names.push_back(c.name);
    return names;
  }
};

TEST_F(CollectionMovesTest, FastPathWritesOneRow) {
  const std::int64_t one = add_row("One", std::nullopt, "1");
  const std::int64_t two = add_row("Two", std::nullopt, "2");
  const std::int64_t last = add_row("Last", std::nullopt, "z");
  const std::int64_t parent = add_row("Parent", std::nullopt, "V");
  const std::int64_t moved = add_row("Moved", parent);

  // No single digit lies between "1" and "2", so the lower key is extended: "1V" sorts after "1"
  // and before "2".
  ASSERT_TRUE(move_collection_row(connection_, moved, std::nullopt, two));
  EXPECT_EQ(key_of(moved), "1V");
  EXPECT_EQ(parent_of(moved), std::nullopt);
  // The siblings' keys are read back to show that making room for the moved row rewrote none of
  // them.
  EXPECT_EQ(keys_of_all({one, two, last, parent}), (Keys{"1", "2", "z", "V"}));

  // Without a row to land before, the move goes to the end. "z" is the last digit, so the key
  // after it has to grow to "zV".
  ASSERT_TRUE(move_collection_row(connection_, moved, std::nullopt, std::nullopt));
  EXPECT_EQ(key_of(moved), "zV");
  EXPECT_EQ(shown_under(std::nullopt), (std::vector<std::string>{"One", "Two", "Parent", "Last", "Moved"}));

  // Only "0" is below "1", and a key ending in 0 counts as broken, so the place before the first
  // row is "0V".
  ASSERT_TRUE(move_collection_row(connection_, moved, std::nullopt, one));
  EXPECT_EQ(key_of(moved), "0V");
}

TEST_F(CollectionMovesTest, RepairPathPlacesTheWholeList) {
  const std::int64_t parent = add_row("Parent");
  // Added as C, A, B and without keys, so the order A, B, C expected below can only come from the
  // names.
  const std::int64_t c = add_row("C", parent);
  const std::int64_t a = add_row("A", parent);
  const std::int64_t b = add_row("B", parent);
  const std::int64_t moved = add_row("Moved");

  ASSERT_TRUE(move_collection_row(connection_, moved, parent, std::nullopt));
  // Counting the digits 0-9, A-Z, a-z from 0, these keys are 8, 16, 31 and 47: four rows spread
  // over the 62 digits, with room left between them for later moves.
  EXPECT_EQ(keys_of_all({a, b, c, moved}), (Keys{"8", "G", "V", "l"}));
  EXPECT_EQ(parent_of(moved), parent);

  // Duplicate keys leave no room between them: the repair keeps the first and replaces the rest.
  const std::int64_t other = add_row("Other");
  const std::int64_t x = add_row("X", other, "M");
  const std::int64_t y = add_row("Y", other, "M");
  const std::int64_t z = add_row("Z", other, "T");
  // A has to land between X and Y, which share "M". X keeps "M" (22) and Z keeps "T" (29), so A
  // and Y get "O" (24) and "Q" (26) from the gap.
  ASSERT_TRUE(move_collection_row(connection_, a, other, y));
  EXPECT_EQ(keys_of_all({x, a, y, z}), (Keys{"M", "O", "Q", "T"}));
  EXPECT_EQ(shown_under(other), (std::vector<std::string>{"X", "A", "Y", "Z"}));
}

TEST_F(CollectionMovesTest, RefusalsWriteNothing) {
  const std::int64_t a = add_row("A", std::nullopt, "1");
  const std::int64_t b = add_row("B", a, "1");
  const std::int64_t c = add_row("C", b, "1");
  const std::int64_t d = add_row("D", std::nullopt, "2");
  const std::int64_t e = add_row("E", d, "1");

  // The two TooDeep cases both come to four levels: A brings three and would start below D at
  // depth 1, while E brings one and would hang below C at depth 3.
  const struct {
    std::int64_t id;
    std::optional<std::int64_t> parent;
    std::optional<std::int64_t> before;
    Kind refused;
  } cases[] = {
      {999, std::nullopt, std::nullopt, Kind::Gone},
      {d, 999, std::nullopt, Kind::Gone},
      {d, std::nullopt, d, Kind::LandingElsewhere},   // before itself
      {d, std::nullopt, e, Kind::LandingElsewhere},   // before another parent's child
      {d, std::nullopt, 999, Kind::LandingElsewhere}, // before nothing
      {a, a, std::nullopt, Kind::InsideItself},
      {a, b, std::nullopt, Kind::InsideItself},
      {a, c, std::nullopt, Kind::InsideItself},
      {a, d, std::nullopt, Kind::TooDeep}, // three levels under a top-level collection
      {e, c, std::nullopt, Kind::TooDeep},
  };
  // One snapshot covers the whole run of cases. None may write, so a later case still meets the
  // rows set up above. Inside the loop c is the case and hides the id of the same name.
  const std::vector<std::string> before = table_snapshot();
  for (const auto& c : cases) {
    const auto moved = move_collection_row(connection_, c.id, c.parent, c.before);
    ASSERT_FALSE(moved) << c.id;
    EXPECT_EQ(moved.error().kind, c.refused) << c.id << ": " << collection_error_message(moved.error());
  }
  EXPECT_EQ(table_snapshot(), before);
}

TEST_F(CollectionMovesTest, DepthRule) {
  const std::int64_t a = add_row("A", std::nullopt, "1");
  const std::int64_t b = add_row("B", a, "1");
  add_row("C", b, "1");
  const std::int64_t d = add_row("D", std::nullopt, "2");
  ASSERT_TRUE(move_collection_row(connection_, b, d, std::nullopt)); // 1 + 2 levels
  EXPECT_EQ(parent_of(b), d);

  // A tree four levels deep from an older version: its lowest collection may change places at
  // the same depth, but nothing may go deeper.
  const std::int64_t l1 = add_row("L1", std::nullopt, "3");
  const std::int64_t l2 = add_row("L2", l1, "1");
  const std::int64_t l3 = add_row("L3", l2, "1");
  const std::int64_t l4 = add_row("L4", l3, "1");
  const std::int64_t l4b = add_row("L4b", l3, "2");
  ASSERT_TRUE(move_collection_row(connection_, l4b, l3, l4));
  EXPECT_EQ(key_of(l4b), "0V");
  // L4 would go from depth 4 to depth 5 here, so the allowance for old deep trees no longer
  // applies.
  const auto deeper = move_collection_row(connection_, l4, l4b, std::nullopt);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().kind, Kind::TooDeep);
  // Moving the whole deep branch up a level makes the tree shallower, so it passes.
  ASSERT_TRUE(move_collection_row(connection_, l3, l1, std::nullopt));
  EXPECT_EQ(parent_of(l3), l1);
}

TEST_F(CollectionMovesTest, MoveToItsOwnPlaceWritesNothing) {
  // Broken keys (a repeat, one ending in 0) would be repaired by any move that writes.
  const std::int64_t a = add_row("A", std::nullopt, "5");
  const std::int64_t b = add_row("B", std::nullopt, "5");
  const std::int64_t c = add_row("C", std::nullopt, "x0");
  const std::int64_t unkeyed = add_row("Unkeyed");
  const std::vector<std::string> before = table_snapshot();
  // The rows are shown as A, B, C, Unkeyed, since a row without a key comes after the keyed ones.
  // The three moves therefore ask for the places the rows already have.
  ASSERT_TRUE(move_collection_row(connection_, a, std::nullopt, b));
  ASSERT_TRUE(move_collection_row(connection_, c, std::nullopt, unkeyed));
  ASSERT_TRUE(move_collection_row(connection_, unkeyed, std::nullopt, std::nullopt));
  EXPECT_EQ(table_snapshot(), before);
}

TEST_F(CollectionMovesTest, DeleteGivesChildrenItsPlace) {
  const std::int64_t f = add_row("F", std::nullopt, "F");
  const std::int64_t m = add_row("M", std::nullopt, "M");
  const std::int64_t t = add_row("T", std::nullopt, "T");
  const std::int64_t first = add_row("First", m, "1");
  const std::int64_t second = add_row("Second", m, "2");
  const std::int64_t grandchild = add_row("Grandchild", first, "1");

  ASSERT_TRUE(delete_collection_row(connection_, m));
  // The children's old keys "1" and "2" would sort before "F", so both are replaced by keys from
  // the gap between "F" (15) and "T" (29): "J" is 19 and "M" is 22. "M" is free again because its
  // row is gone.
  EXPECT_EQ(keys_of_all({f, first, second, t}), (Keys{"F", "J", "M", "T"}));
  EXPECT_EQ(parent_of(first), std::nullopt);
  EXPECT_EQ(parent_of(second), std::nullopt);
  // Only direct children move up; a grandchild stays with its own parent.
  EXPECT_EQ(parent_of(grandchild), first);
  EXPECT_EQ(shown_under(std::nullopt), (std::vector<std::string>{"F", "First", "Second", "T"}));
}

TEST_F(CollectionMovesTest, DeleteWithoutKeys) {
  const std::int64_t parent = add_row("Parent");
  const std::int64_t child = add_row("Child", parent);
  ASSERT_TRUE(delete_collection_row(connection_, parent));
  // No row in the list has a key, so the deletion does not start placing them and the child just
  // changes parent.
  EXPECT_EQ(key_of(child), std::nullopt);
  EXPECT_EQ(parent_of(child), std::nullopt);

  // An unplaced collection with a placed child: the parent's whole list is placed, with the
  // children where the deleted collection was shown.
  const std::int64_t top = add_row("Top");
  const std::int64_t keyed = add_row("Keyed", top, "V");
  const std::int64_t unplaced = add_row("Unplaced", top);
  const std::int64_t grand_a = add_row("Grand A", unplaced, "V");
  const std::int64_t grand_b = add_row("Grand B", unplaced);
  ASSERT_TRUE(delete_collection_row(connection_, unplaced));
  // Grand A cannot bring its "V" along, because Keyed already holds it in the new list. Keyed
  // stays as it is, and the two children get "d" (39) and "l" (47) after it, in the order they
  // had.
  EXPECT_EQ(keys_of_all({keyed, grand_a, grand_b}), (Keys{"V", "d", "l"}));
  EXPECT_EQ(parent_of(grand_a), top);
  EXPECT_EQ(shown_under(top), (std::vector<std::string>{"Keyed", "Grand A", "Grand B"}));
}

TEST_F(CollectionMovesTest, DeleteUnfilesBookmarksAndLeavesATombstone) {
  // With change capture off no trigger writes a tombstone, so the one found is the deletion's own.
  checked(sync::set_capture(connection_, false));
  const std::int64_t id = add_row("Doomed");
  const std::int64_t live = add_bookmark("https://live.example/", id);
  const std::int64_t trashed = add_bookmark("https://trashed.example/", id, /*trashed=*/true);
  const std::int64_t elsewhere = add_bookmark("https://elsewhere.example/", std::nullopt);

  ASSERT_TRUE(delete_collection_row(connection_, id));
  EXPECT_EQ(count_rows("SELECT count(*) FROM collections"), 0);
  struct Row {
    std::optional<std::int64_t> collection;
    std::int64_t revision;
    std::string updated_at;
  };
  auto row_of = [&](std::int64_t bookmark) {
    return checked(db::query_row(
        connection_, "SELECT collection_id, revision, updated_at FROM bookmarks WHERE id = ?1",
        [](const db::Row& row) -> std::expected<Row, db::DbError> {
          return Row{TRY(row.get<std::optional<std::int64_t>>(0)), TRY(row.get<std::int64_t>(1)),
                     TRY(row.get<std::string>(2))};
        },
        bookmark));
  };
  // The result is kept as it is instead of going through checked(), so a failed read fails this
  // test with its message and does not abort the whole run.
  const auto tombstone_row =
      db::query_row(connection_, "SELECT kind, deleted_at, purged_at FROM tombstones WHERE uid = 'uid-Doomed'",
                    [](const db::Row& row) -> std::expected<std::vector<std::string>, db::DbError> {
                      return std::vector<std::string>{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                                      TRY(row.get<std::string>(2))};
                    });
  ASSERT_TRUE(tombstone_row) << tombstone_row.error().message;
  const std::vector<std::string>& tombstone = *tombstone_row;
  EXPECT_EQ(tombstone[0], "collection");
  // The deletion uses one time throughout: the tombstone's two times agree, and the bookmarks
  // below carry the same value as their update time.
  EXPECT_EQ(tombstone[1], tombstone[2]);
  for (std::int64_t bookmark : {live, trashed}) {
    const Row row = row_of(bookmark);
    EXPECT_EQ(row.collection, std::nullopt);
    // Bookmarks start at revision 1, as the untouched one below shows, so 2 means a single step.
    // The one in the trash is unfiled in the same way as the live one.
    EXPECT_EQ(row.revision, 2);
    EXPECT_EQ(row.updated_at, tombstone[1]);
  }
  EXPECT_EQ(row_of(elsewhere).revision, 1);
}

TEST_F(CollectionMovesTest, DeleteUnknownIdChangesNothing) {
  add_row("Kept", std::nullopt, "V");
  add_bookmark("https://kept.example/", std::nullopt);
  const std::vector<std::string> before = table_snapshot();
  const std::int64_t tombstones = count_rows("SELECT count(*) FROM tombstones");
  // Deleting an id that is not there succeeds, unlike moving one, which reports Gone.
  ASSERT_TRUE(delete_collection_row(connection_, 999));
  EXPECT_EQ(table_snapshot(), before);
  EXPECT_EQ(count_rows("SELECT count(*) FROM tombstones"), tombstones);
  EXPECT_EQ(count_rows("SELECT max(revision) FROM bookmarks"), 1);
}

} // namespace
} // namespace tessalytack::library
