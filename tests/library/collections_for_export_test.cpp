/*
 * Checks what an export says about collections: the rows read from the library, the joined path
 * names built from them, and their JSON text. The database tests reduce the exported records to
 * name, position and parent so that a whole result fits in one comparison. The path and JSON tests
 * need no database and build their records by hand. In these records a parent is named by its uid,
 * not by its row id.
 */
#include "library/collections/collections_for_export.hpp"

#include "library/collections_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessalytack::library {
namespace {

struct Exported {
  std::string name;
  std::optional<std::int64_t> position;
  std::optional<std::string> parent;
  bool operator==(const Exported&) const = default;
};

// A failed export is reported as a test failure and then treated as an empty list, so the loop
// never reads a missing value.
std::vector<Exported> exported(db::Connection& connection) {
  const auto collections = collections_for_export(connection);
  EXPECT_TRUE(collections) << collections.error().message;
  std::vector<Exported> out;
  for (const records::JsonCollection& c : collections.value_or(std::vector<records::JsonCollection>{}))
    out.push_back({c.name, c.position, c.parent});
  return out;
}

TEST_F(CollectionsTest, ExportEmptyLibrary) { EXPECT_EQ(exported(connection_), std::vector<Exported>{}); }

// The letter before each name fixes the output order, which goes by name, while the position goes
// by key among siblings. So "e Child V" is listed before "f Child 1" but has position 2, because
// "1" and "2" sort before "V". A row without a key has no position.
TEST_F(CollectionsTest, ExportPlacesAndParents) {
  const std::int64_t top = add_row("c Top", std::nullopt, "V");
  add_row("d Second top", std::nullopt, "l");
  add_row("e Child V", top, "V");
  add_row("f Child 1", top, "1");
  add_row("g Child 2", top, "2");
  add_row("h Unplaced child", top);

  const std::vector<Exported> expected = {
      {"c Top", 0, std::nullopt},    {"d Second top", 1, std::nullopt}, {"e Child V", 2, "uid-c Top"},
      {"f Child 1", 0, "uid-c Top"}, {"g Child 2", 1, "uid-c Top"},     {"h Unplaced child", std::nullopt, "uid-c Top"},
  };
  EXPECT_EQ(exported(connection_), expected);

  const auto collections = collections_for_export(connection_);
  ASSERT_TRUE(collections);
  EXPECT_EQ((*collections)[0].uid, "uid-c Top");
  EXPECT_EQ((*collections)[0].created_at, "2025-01-01T00:00:00.000Z");
  EXPECT_EQ((*collections)[0].color, std::nullopt);
}

// Plain byte order would put "Cherry" before "beta", since capitals sort before small letters.
TEST_F(CollectionsTest, ExportOrderIgnoresCase) {
  add_row("beta");
  add_row("Cherry");
  add_row("Alpha");
  std::vector<std::string> names;
  for (const Exported& row : exported(connection_))
    names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Cherry"}));
}

records::JsonCollection record(std::string uid, std::string name, std::optional<std::string> parent) {
  records::JsonCollection collection;
  collection.uid = std::move(uid);
  collection.name = std::move(name);
  collection.parent = std::move(parent);
  return collection;
}

TEST(CollectionPath, NamesFromTheTopJoined) {
  // The expected path of "lead" depends on the length of this list: ten records allow ten steps
  // up, which gives ten loop names before "Lead". Adding or removing a record changes that path.
  // The loops that do pass through their start, such as ping and pong, end on returning to it.
  const std::vector<records::JsonCollection> collections = {
      record("top", "Top", std::nullopt),
      record("child", "Child", "top"),
      record("grandchild", "Grandchild", "child"),
      record("orphan", "Orphan", "missing"),
      record("self", "Self", "self"),
      record("ping", "Ping", "pong"),
      record("pong", "Pong", "ping"),
      // A loop that does not pass through the start: the walk ends after as many steps as records.
      record("lead", "Lead", "loop-a"),
      record("loop-a", "Loop A", "loop-b"),
      record("loop-b", "Loop B", "loop-a"),
  };
  const std::map<std::string, std::string> paths = collection_path(collections);
  const std::map<std::string, std::string> expected = {
      {"top", "Top"},
      {"child", "Top \u203A Child"},
      {"grandchild", "Top \u203A Child \u203A Grandchild"},
      {"orphan", "Orphan"},
      {"self", "Self"},
      {"ping", "Pong \u203A Ping"},
      {"pong", "Ping \u203A Pong"},
      {"lead",
       "Loop B \u203A Loop A \u203A Loop B \u203A Loop A \u203A Loop B \u203A Loop A \u203A Loop B \u203A Loop A "
       "\u203A Loop B \u203A Loop A \u203A Lead"},
      {"loop-a", "Loop B \u203A Loop A"},
      {"loop-b", "Loop A \u203A Loop B"},
  };
  EXPECT_EQ(paths, expected);
}

TEST(JsonCollectionForm, WritesNullsAndLeavesOutPlaceAndParent) {
  records::JsonCollection top = record("u1", "Top", std::nullopt);
  top.created_at = "2025-01-01T00:00:00.000Z";
  EXPECT_EQ(records::to_json_text(top),
            R"({"uid":"u1","name":"Top","color":null,"icon":null,"created_at":"2025-01-01T00:00:00.000Z"})");
  records::JsonCollection child = record("u2", "Child", "u1");
  child.color = "blue";
  child.icon = "star";
  child.created_at = "2025-01-01T00:00:00.000Z";
  // Position 0 is a real place and has to be written; only an unset position is left out.
  child.position = 0;
  const std::string text = records::to_json_text(child);
  EXPECT_EQ(text, R"({"uid":"u2","name":"Child","color":"blue","icon":"star","created_at":"2025-01-01T00:00:00.000Z",)"
                  R"("position":0,"parent":"u1"})");
  EXPECT_EQ(records::read_json<records::JsonCollection>(nlohmann::json::parse(text)), child);
  // The array form gives the values in field order without names. It may stop after created_at,
  // which leaves position and parent unset, as they are in top.
  EXPECT_EQ(records::read_json<records::JsonCollection>(
                nlohmann::json::parse(R"(["u1","Top",null,null,"2025-01-01T00:00:00.000Z"])")),
            top);
}

} // namespace
} // namespace tessalytack::library
