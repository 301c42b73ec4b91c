// The editing tools: their bounds, what they change and journal, and the bookmarks they hand on
// to be announced. The window's undo of a journaled edit is in the command-level test.
#include "mcp/mcp_fixture.hpp"

#include <gtest/gtest.h>

namespace tessalytack::mcp {
namespace {

using nlohmann::json;

// Tests reach the tools through handle() with a whole JSON message, so the exact wording of an
// answer is checked along with the stored rows. tool() returns the full McpOutcome because
// changed_bookmarks and saved_link stand beside the answer, not inside it.
class WritingTools : public testing::McpLibrary {
public:
  // Runs the tool under read_and_add; the answer with what the call hands on.
  McpOutcome tool(std::string_view name, const json& arguments) {
    allow(records::Access::read_and_add);
    // The client name given here comes back as source_name on a bookmark that add_bookmark
    // creates.
    const json message{{"type", "mcp"}, {"protocol", 2}, {"client", "test"}, {"tool", name}, {"arguments", arguments}};
    return handle(message.dump());
  }

  std::size_t journaled() const { return const_cast<WritingTools*>(this)->journal().entries().size(); }
};

TEST_F(WritingTools, EditsChangeJournalAndHandOnOnlyWhatDiffers) {
  const std::int64_t work = add_collection("Work");
  const std::int64_t id = add(fresh_url(), "Edited", "is_favorite=1");
  // One message covers a tag that is too long, more than ten tags, and a list with nothing left
  // once blanks are dropped. nlohmann::json keeps object keys sorted, so a dumped answer can be
  // compared as a whole.
  const std::string tags_refused =
      R"({"code":"invalid_params","message":"tags: 1 to 10 tags of at most 60 characters","ok":false})";
  // Each of these letters takes two bytes in UTF-8, so sixty make 120 bytes; accepting them shows
  // that the limit counts characters, not bytes.
  std::string cyrillic60;
  for (int i = 0; i < 60; ++i)
    cyrillic60 += "ж";
  struct Case {
    const char* what;
    const char* tool;
    json arguments;
    // The whole answer when refused, else whether the edit changed the bookmark.
    std::optional<std::string> refused;
    bool changed = false;
  };
  // The cases share one bookmark and run in order, each starting from what the last one left. The
  // repeated tag counts as no change only because " Travel " was stored as "travel" just before,
  // and the move by id is idle because the move by name already reached Work.
  const Case cases[] = {
      {"favourite already", "set_favorite", {{"id", id}, {"favorite", true}}, std::nullopt, false},
      {"unfavourite", "set_favorite", {{"id", id}, {"favorite", false}}, std::nullopt, true},
      {"move by folded name", "move_to_collection", {{"id", id}, {"collection", " work "}}, std::nullopt, true},
      {"move where it is", "move_to_collection", {{"id", id}, {"collection_id", work}}, std::nullopt, false},
      {"move nowhere",
       "move_to_collection",
       {{"id", id}, {"collection", "   "}},
       R"({"code":"invalid_params","message":"collection_id or collection: the collection to move it into","ok":false})"},
      {"tags trimmed, lower-cased, blanks dropped",
       "tag_bookmark",
       {{"id", id}, {"tags", {" Travel ", ""}}},
       std::nullopt,
       true},
      {"a tag it has, twice", "tag_bookmark", {{"id", id}, {"tags", {"travel", "TRAVEL"}}}, std::nullopt, false},
      {"sixty Cyrillic letters", "tag_bookmark", {{"id", id}, {"tags", {cyrillic60}}}, std::nullopt, true},
      {"sixty-one Cyrillic letters", "tag_bookmark", {{"id", id}, {"tags", {cyrillic60 + "ж"}}}, tags_refused},
      {"sixty-one letters", "tag_bookmark", {{"id", id}, {"tags", {std::string(61, 'a')}}}, tags_refused},
      {"eleven tags", "tag_bookmark", {{"id", id}, {"tags", std::vector<std::string>(11, "x")}}, tags_refused},
      {"only blanks", "tag_bookmark", {{"id", id}, {"tags", {" ", ""}}}, tags_refused},
  };
  for (const Case& c : cases) {
    const std::int64_t revision = get(id).revision;
    const std::size_t entries = journaled();
    const McpOutcome outcome = tool(c.tool, c.arguments);
    if (c.refused) {
      EXPECT_EQ(outcome.answer.dump(), *c.refused) << c.what;
      EXPECT_EQ(get(id).revision, revision) << c.what;
      continue;
    }
    // The result is read through a const json below, where operator[] on a missing key is
    // undefined, so the test has to stop here without one.
    ASSERT_TRUE(outcome.answer.contains("result")) << c.what << ": " << outcome.answer.dump();
    const json& result = outcome.answer["result"];
    EXPECT_EQ(result["changed"], c.changed) << c.what;
    EXPECT_EQ(result["bookmark"]["id"], id) << c.what;
    EXPECT_EQ(get(id).revision, revision + (c.changed ? 1 : 0)) << c.what;
    EXPECT_EQ(journaled(), entries + (c.changed ? 1 : 0)) << c.what;
    EXPECT_EQ(outcome.changed_bookmarks.size(), c.changed ? 1u : 0u) << c.what;
  }
  const records::Bookmark after = get(id);
  EXPECT_FALSE(after.is_favorite);
  EXPECT_EQ(after.collection_id, work);
  // Tagging adds to the tags already there: "travel" outlives the later Cyrillic tag.
  EXPECT_EQ(after.tags, (std::vector<std::string>{"travel", cyrillic60}));
  EXPECT_EQ(tool("tag_bookmark", {{"id", id}, {"tags", {"new"}}}).answer["result"]["bookmark"]["collection"], "Work");
}

TEST_F(WritingTools, BookmarksInTheTrashOrMissingAreNotEdited) {
  const std::int64_t trashed = add(fresh_url(), "Gone", "deleted_at='2024-02-01T00:00:00.000Z'");
  // A bookmark that cannot be found gives ok true with an error text, unlike bad arguments, which
  // give ok false with a code.
  const std::string none =
      R"({"access":"read_and_add","error":"Tessaly Tack has no such bookmark outside the trash.","ok":true})";
  for (const std::int64_t id : {trashed, std::int64_t{999}}) {
    EXPECT_EQ(tool("set_favorite", {{"id", id}, {"favorite", true}}).answer.dump(), none);
    EXPECT_EQ(tool("tag_bookmark", {{"id", id}, {"tags", {"x"}}}).answer.dump(), none);
  }
  // Neither the bookmark nor the collection can be used here, and the answer names the collection,
  // so that complaint takes precedence.
  EXPECT_EQ(
      tool("move_to_collection", {{"id", trashed}, {"collection_id", 99}}).answer.dump(),
      R"({"access":"read_and_add","error":"Tessaly Tack has no collection with id 99; list_collections lists them.","ok":true})");
  EXPECT_FALSE(get(trashed).is_favorite);
  EXPECT_EQ(journaled(), 0u);
}

TEST_F(WritingTools, AddedLinksGoThroughTheCaptureSave) {
  const std::int64_t kept = add("https://example.org/kept", "Kept");
  const std::int64_t trashed = add("https://example.org/gone", "Gone", "deleted_at='2024-02-01T00:00:00.000Z'");
  struct Case {
    const char* what;
    json arguments;
    const char* outcome;
    // Empty for the new link, whose id is not known beforehand; there the answer and saved_link
    // are only checked against each other.
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"new, title of white space", {{"url", "https://example.org/new"}, {"title", " \t "}}, "created", std::nullopt},
      {"already there", {{"url", "https://example.org/kept"}, {"title", "Other"}}, "existing", kept},
      {"in the trash", {{"url", "https://example.org/gone"}}, "restored", trashed},
  };
  for (const Case& c : cases) {
    const McpOutcome outcome = tool("add_bookmark", c.arguments);
    ASSERT_TRUE(outcome.answer.contains("result")) << c.what << ": " << outcome.answer.dump();
    const json& result = outcome.answer["result"];
    EXPECT_EQ(result["outcome"], c.outcome) << c.what;
    ASSERT_TRUE(outcome.saved_link) << c.what;
    EXPECT_EQ(result["bookmark"]["id"], outcome.saved_link->bookmark_id) << c.what;
    if (c.id) {
      EXPECT_EQ(outcome.saved_link->bookmark_id, *c.id) << c.what;
    }
    // A created or restored bookmark must be in the inbox; for one that already existed the test
    // accepts either state.
    EXPECT_TRUE(result["bookmark"]["inbox"] || std::string(c.outcome) == "existing") << c.what;
  }
  const records::Bookmark created =
      get(MUST(db::query_value<std::int64_t>(db(), "SELECT id FROM bookmarks WHERE url='https://example.org/new'")));
  EXPECT_EQ(created.source, "mcp");
  EXPECT_EQ(created.source_name, "test");
  // The title "Other" sent with the address already kept must not replace the stored one.
  EXPECT_EQ(get(kept).title, "Kept");
  EXPECT_FALSE(get(trashed).deleted_at);

  const McpOutcome ftp = tool("add_bookmark", {{"url", "ftp://example.org/file"}});
  EXPECT_EQ(
      ftp.answer.dump(),
      R"({"access":"read_and_add","error":"url: only http and https addresses with a host can be saved","ok":true})");
  EXPECT_FALSE(ftp.saved_link);
  const McpOutcome refused = tool("add_bookmark", {{"title", "No address"}});
  EXPECT_EQ(refused.answer.dump(), R"({"code":"invalid_params","message":"missing field `url`","ok":false})");
  EXPECT_FALSE(refused.saved_link);
  // Kept, gone and new make three: finding, restoring and refusing a link add no row.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 3);
}

} // namespace
} // namespace tessalytack::mcp
