/*
 * Checks creating, renaming, restyling and listing collections against a fresh library file, along
 * with the error messages. Rows set up directly by the fixture stand for existing data, including
 * parents and keys that are damaged. The operations under test then run on the same connection,
 * and their results are compared both with the returned value and with what the table holds.
 * Refusals are checked by their kind, and stored values are read again afterwards to show that
 * nothing was written.
 */
#include "library/collections/collections.hpp"

#include "library/collections_fixture.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

using Kind = CollectionErrorKind;

// An error is built either from a kind, which has a fixed message, or from a database error, whose
// own text is passed on unchanged.
TEST(CollectionErrors, Messages) {
  const struct {
    CollectionError error;
    std::string_view message;
  } cases[] = {
      {Kind::Gone, "The collection no longer exists"},
      {Kind::InsideItself, "A collection cannot go inside itself"},
      {Kind::TooDeep, "Collections nest at most 3 levels deep"},
      {Kind::LandingElsewhere, "The collection to land before is elsewhere"},
      {Kind::EmptyName, "Enter a collection name"},
      {Kind::NameTaken, "Another collection has this name"},
      {Kind::NotAStyle, "Not a colour or icon of a collection"},
      {db::DbError::from_sqlite(2067, "UNIQUE constraint failed: collections.name"),
       "UNIQUE constraint failed: collections.name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(collection_error_message(c.error), c.message);
}

// Names are compared after trimming and without regard to case, also outside ASCII: "ÄPFEL"
// clashes with "äpfel". Top, Middle and Lowest fill the three levels allowed, so Lowest can take
// no child. The long icon is 17 bytes, one more than an icon may have.
TEST_F(CollectionsTest, CreateRefusesBadInputAndWritesNothing) {
  const std::int64_t recipes = add_row("Recipes");
  add_row("äpfel");
  const std::int64_t top = add_row("Top");
  const std::int64_t middle = add_row("Middle", top);
  const std::int64_t lowest = add_row("Lowest", middle);

  const struct {
    std::string_view name;
    std::optional<std::int64_t> parent;
    std::optional<std::string_view> color;
    std::optional<std::string_view> icon;
    Kind refused;
  } cases[] = {
      {"   ", std::nullopt, std::nullopt, std::nullopt, Kind::EmptyName},
      {"\u00A0\t\n\u3000", std::nullopt, std::nullopt, std::nullopt, Kind::EmptyName},
      {"", std::nullopt, std::nullopt, std::nullopt, Kind::EmptyName},
      {"recipes", std::nullopt, std::nullopt, std::nullopt, Kind::NameTaken},
      {" RECIPES ", std::nullopt, std::nullopt, std::nullopt, Kind::NameTaken},
      {"ÄPFEL", std::nullopt, std::nullopt, std::nullopt, Kind::NameTaken},
      {"Recipes", middle, std::nullopt, std::nullopt, Kind::NameTaken}, // names are unique over the whole tree
      {"New", std::nullopt, "Blue", std::nullopt, Kind::NotAStyle},
      {"New", std::nullopt, "red", std::nullopt, Kind::NotAStyle},
      {"New", std::nullopt, std::nullopt, "Star", Kind::NotAStyle},
      {"New", std::nullopt, std::nullopt, "\U0001F441\uFE0F\u200D\U0001F5E8\uFE0F", Kind::NotAStyle},
      {"New", 999, std::nullopt, std::nullopt, Kind::Gone},
      {"New", lowest, std::nullopt, std::nullopt, Kind::TooDeep},
      // The empty name is found before the style, the style before the name taken.
      {" ", std::nullopt, "red", std::nullopt, Kind::EmptyName},
      {"recipes", std::nullopt, "red", std::nullopt, Kind::NotAStyle},
  };
  // Taken after the set-up and compared once after the loop, so a write by any of the cases would
  // show.
  const std::vector<std::string> before = table_snapshot();
  for (const auto& c : cases) {
    const auto created = create_collection_checked(connection_, c.name, c.parent, c.color, c.icon);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().kind, c.refused) << c.name << ": " << collection_error_message(created.error());
  }
  EXPECT_EQ(table_snapshot(), before);
  EXPECT_EQ(name_of(recipes), "Recipes");
}

TEST_F(CollectionsTest, CreateStoresTrimmedNameStyleAndParent) {
  const std::int64_t top = add_row("Top");
  const std::int64_t middle = add_row("Middle", top);

  // The name has ordinary spaces in front and a wide Unicode space behind; both kinds are trimmed
  // before it is stored.
  const auto created =
      create_collection_checked(connection_, "  Reading list \u2003", middle, "ochre", "1\uFE0F\u20E3");
  ASSERT_TRUE(created) << collection_error_message(created.error());
  EXPECT_EQ(created->name, "Reading list");
  EXPECT_EQ(created->color, "ochre");
  EXPECT_EQ(created->icon, "1\uFE0F\u20E3");
  EXPECT_EQ(created->parent_id, middle);
  EXPECT_EQ(created->count, 0);
  // The length of a time such as 2025-01-01T00:00:00.000Z. The exact value depends on the clock,
  // so only its form is checked.
  EXPECT_EQ(created->created_at.size(), 24u);
  // Middle has no placed children, so the new one gets no place either.
  EXPECT_EQ(created->position, std::nullopt);
  EXPECT_EQ(name_of(created->id), "Reading list");
  EXPECT_EQ(parent_of(created->id), middle);
  // The fixture's uids are short, like "uid-Top", so the one row of 36 characters is the new
  // collection with its generated uid.
  EXPECT_EQ(count_rows("SELECT count(*) FROM collections WHERE length(uid) = 36"), 1);

  // The icon also serves as the name, which keeps the three names different; a shared name would
  // be refused as taken.
  for (std::string_view icon : {"star", "\u2B50", "\u2764\uFE0F"})
    EXPECT_TRUE(create_collection_checked(connection_, icon, std::nullopt, std::nullopt, icon)) << icon;
}

TEST_F(CollectionsTest, NewCollectionsArePlacedOnlyOnceSiblingsArePlaced) {
  // The table is empty, so there is no placed sibling to follow and the new row stays without a
  // key.
  const auto first = create_collection_checked(connection_, "First", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(key_of(first->id), std::nullopt);
  EXPECT_EQ(first->position, std::nullopt);

  const std::int64_t parent = add_row("Parent");
  add_row("Placed A", parent, "V");
  add_row("Placed B", parent, "l");
  add_row("Unplaced", parent);
  const auto placed = create_collection_checked(connection_, "Placed C", parent, std::nullopt, std::nullopt);
  ASSERT_TRUE(placed);
  // "l" is the greatest key under the parent. Counting digits from 0 it is 47, and "t" is 55,
  // about halfway from there to the end of the 62 digits, so more rows can follow.
  EXPECT_EQ(key_of(placed->id), "t");
  // Only placed siblings are counted: Placed A is 0, Placed B is 1, and the unplaced one is passed
  // over.
  EXPECT_EQ(placed->position, 2);

  // A broken greatest key still gives a key after it.
  const std::int64_t other = add_row("Other");
  add_row("Broken", other, "x0");
  const auto after_broken = create_collection_row(connection_, "After broken", other, std::nullopt, std::nullopt);
  ASSERT_TRUE(after_broken);
  // The broken key is extended, not repaired: "x0V" sorts after "x0" because it begins with it.
  EXPECT_EQ(key_of(after_broken->id), "x0V");
  EXPECT_EQ(after_broken->position, 1);
}

TEST_F(CollectionsTest, NextIdIsOnePastTheGreatestEverGiven) {
  EXPECT_EQ(next_collection_id_value(connection_), 1);
  add_row("One");
  add_row("Two");
  const std::int64_t three = add_row("Three");
  // The row with the greatest id is removed, leaving 1 and 2. The answer must still be 4, so it
  // cannot be worked out from the remaining rows.
  checked(db::execute(connection_, "DELETE FROM collections WHERE id = ?1", three));
  EXPECT_EQ(next_collection_id_value(connection_), 4);
}

TEST_F(CollectionsTest, Rename) {
  const std::int64_t recipes = add_row("Recipes");
  const std::int64_t travel = add_row("Travel");

  // Changing only the case of a collection's own name is allowed, because the row does not count
  // as a clash with itself.
  EXPECT_TRUE(rename_collection_row(connection_, recipes, "RECIPES"));
  EXPECT_EQ(name_of(recipes), "RECIPES");
  EXPECT_TRUE(rename_collection_row(connection_, recipes, "\tCooking  "));
  EXPECT_EQ(name_of(recipes), "Cooking");

  // By now the first collection is called "Cooking", so "cooking" is taken whatever its case.
  const struct {
    std::int64_t id;
    std::string_view name;
    Kind refused;
  } cases[] = {
      {travel, "cooking", Kind::NameTaken},
      {travel, " \n ", Kind::EmptyName},
      {999, "Anything", Kind::Gone},
  };
  for (const auto& c : cases) {
    const auto renamed = rename_collection_row(connection_, c.id, c.name);
    ASSERT_FALSE(renamed) << c.name;
    EXPECT_EQ(renamed.error().kind, c.refused) << c.name;
  }
  EXPECT_EQ(name_of(travel), "Travel");
}

TEST_F(CollectionsTest, Restyle) {
  const std::int64_t id = add_row("Styled");
  ASSERT_TRUE(set_collection_style_row(connection_, id, "lilac", "rocket"));
  // The snapshot reads id, name, key, parent, colour, icon, with "-" for an empty column. The id
  // is 1 because the library is fresh.
  EXPECT_EQ(table_snapshot().front(), "1 Styled - - lilac rocket");
  // A style is set as a whole: leaving out the colour clears the stored one instead of keeping it.
  ASSERT_TRUE(set_collection_style_row(connection_, id, std::nullopt, "\u2B50"));
  EXPECT_EQ(table_snapshot().front(), "1 Styled - - - \u2B50");

  // The colour is valid and only the icon is not. The last check shows that the colour was not
  // stored on its own.
  const auto bad = set_collection_style_row(connection_, id, "terracotta", "Rocket");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::NotAStyle);
  const auto gone = set_collection_style_row(connection_, 999, std::nullopt, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::Gone);
  EXPECT_EQ(table_snapshot().front(), "1 Styled - - - \u2B50");
}

struct Listed {
  std::string name;
  std::optional<std::int64_t> position;
  std::int64_t count;
  bool operator==(const Listed&) const = default;
};

// A missing count becomes -1, so it cannot pass for a collection that has no bookmarks.
std::vector<Listed> listed(db::Connection& connection) {
  const auto collections = list_collections(connection);
  EXPECT_TRUE(collections) << collections.error().message;
  std::vector<Listed> out;
  for (const records::Collection& c : collections.value_or(std::vector<records::Collection>{}))
    out.push_back({c.name, c.position, c.count.value_or(-1)});
  return out;
}

TEST_F(CollectionsTest, ListInTreeOrderWithCountsAndPositions) {
  const std::int64_t work = add_row("Work", std::nullopt, "V");
  const std::int64_t home = add_row("Home", std::nullopt, "G");
  add_row("Zeta", std::nullopt);
  add_row("alpha", std::nullopt);
  const std::int64_t projects = add_row("Projects", work, "l");
  add_row("Archive", work, "V");
  add_row("Ideas", work);
  add_row("Deep", projects);

  add_bookmark("https://a.example/", work);
  add_bookmark("https://b.example/", work);
  add_bookmark("https://c.example/", work, /*trashed=*/true);
  add_bookmark("https://d.example/", projects);
  add_bookmark("https://e.example/", home, /*trashed=*/true);

  // Keyed siblings come first by key, so Home ("G") precedes Work ("V"); the others follow by name
  // without regard to case. Counts leave out trashed bookmarks and do not include those of
  // children: Work has 2 of its 3, and the one in Projects counts only there.
  const std::vector<Listed> expected = {
      {"Home", 0, 0},
      {"Work", 1, 2},
      {"Archive", 0, 0},
      {"Projects", 1, 1},
      {"Deep", std::nullopt, 0},
      {"Ideas", std::nullopt, 0},
      {"alpha", std::nullopt, 0},
      {"Zeta", std::nullopt, 0},
  };
  EXPECT_EQ(listed(connection_), expected);

  const auto collections = list_collections(connection_);
  ASSERT_TRUE(collections);
  // Index 3 is Projects, the first row in the list with a child of its own below a parent.
  EXPECT_EQ((*collections)[3].parent_id, work);
  EXPECT_EQ((*collections)[0].parent_id, std::nullopt);
}

TEST_F(CollectionsTest, ListSurvivesDamagedParents) {
  const std::int64_t self = add_row("Self");
  set_parent(self, self);
  const std::int64_t loop_a = add_row("Loop A", std::nullopt, "1");
  const std::int64_t loop_b = add_row("Loop B", loop_a, "2");
  // The loop has to be closed in a second step, since Loop B's id is not known until Loop A
  // exists.
  set_parent(loop_a, loop_b);
  const std::int64_t orphan = add_row("Orphan");
  const std::int64_t gone = add_row("Gone");
  set_parent(orphan, gone);
  // With foreign keys off, the delete leaves Orphan's parent id pointing at a row that is gone,
  // which is the damage wanted here. They are turned on again before the listing runs.
  checked(db::execute(connection_, "PRAGMA foreign_keys = OFF"));
  checked(db::execute(connection_, "DELETE FROM collections WHERE id = ?1", gone));
  checked(db::execute(connection_, "PRAGMA foreign_keys = ON"));
  add_row("Plain");

  std::vector<std::string> names;
  for (const Listed& row : listed(connection_))
    names.push_back(row.name);
  // The loop's members come after all others, the earlier in sibling order first.
  EXPECT_EQ(names, (std::vector<std::string>{"Orphan", "Plain", "Self", "Loop A", "Loop B"}));
}

TEST_F(CollectionsTest, NamesFromTheTopDown) {
  const std::int64_t top = add_row("Top");
  const std::int64_t middle = add_row("Middle", top);
  const std::int64_t lowest = add_row("Lowest", middle);
  EXPECT_EQ(collection_names(connection_, lowest), (std::vector<std::string>{"Top", "Middle", "Lowest"}));
  EXPECT_EQ(collection_names(connection_, top), (std::vector<std::string>{"Top"}));
  // An unknown id gives an empty list, not an error.
  EXPECT_EQ(collection_names(connection_, 999), std::vector<std::string>{});
}

} // namespace
} // namespace tessalytack::library
