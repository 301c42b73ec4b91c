// The list commands through the program's dispatcher and table on a temporary library, as the page
// calls them: building, saving, previewing and applying lists, with the events they send.
#include "commands/dispatch.hpp"
#include "commands/transfer/import_commands.hpp"
#include "commands/transfer/last_export.hpp"
#include "db/rows.hpp"
#include "shared_lists/list_file_name.hpp"
#include "shared_lists/list_format.hpp"
#include "support/chosen_files.hpp"
#include "support/command_library.hpp"
#include "support/file_modes.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

using ::testing::ElementsAre;

Json link(std::string url) { return Json{{"type", "link"}, {"url", std::move(url)}}; }

// A valid list around the given parts. Tests rely on the title Reading, which comes back as the
// source name of imported bookmarks and as the built list's id.
Json list_of(Json sections, Json items) {
  return Json{{"format", "tessaly"},      {"app", "tack"},      {"kind", "list"},
              {"version", "1.0"},         {"title", "Reading"}, {"sections", std::move(sections)},
              {"items", std::move(items)}};
}

// The addresses are numbered from 0, so a test can leave out, tag or block one link by its number.
Json many_links(int count) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i)
    items.push_back(link("https://x.example/" + std::to_string(i)));
  return items;
}

// Common choices for an import: links go to the inbox, section names become tags, and links
// already saved are left alone. Tests change single keys for other cases.
Json options(Json collection) {
  return Json{{"collection", std::move(collection)},
              {"to_inbox", true},
              {"sections_as_tags", true},
              {"existing_links", "leave"},
              {"follow_feeds", Json::array()},
              {"leave_out", Json::array()}};
}

class ListCommands : public ::testing::Test, protected testing::CommandLibrary {
protected:
  // The fixture keeps its own pointers to the last export and the dialogs it registers, so a test
  // can set the dialog's answer and see what a command left behind. The refresh starter only notes
  // how many bookmarks it was given and fetches nothing.
  ListCommands() {
    states_.manage(last_);
    states_.manage<FileDialogs>(dialogs_);
    states_.manage(std::make_shared<PreviewRefreshStarter>(
        [this](std::vector<std::int64_t> ids, int) { refreshed_.push_back(ids.size()); }));
  }

  CallAnswer call(const char* name, const Json& args) { return call_command(dispatcher_, name, args); }

  // Takes the events out of the sink, so each call shows only what came since the last one. An
  // event without a payload is just its name; others read as the name, a space and the JSON.
  std::vector<std::string> event_texts() {
    std::vector<std::string> texts;
    for (const auto& [name, payload] : sink_.take())
      texts.push_back(name + (payload.is_null() ? "" : " " + payload.dump()));
    return texts;
  }

  // Returns the single integer of any query, so it reads a revision as well as a count.
  std::int64_t count(const char* sql) {
    auto connection = MUST(state_->conn());
    return MUST(db::query_value<std::int64_t>(*connection, sql));
  }

  // Runs on the connection of the library state the commands use, so a TEMP trigger made here also
  // fires during an import.
  void sql(const char* text) {
    auto connection = MUST(state_->conn());
    MUST(connection->execute_batch(text));
  }

  // One entry for each refresh started, holding the number of bookmarks in it. It stays empty as
  // long as no import starts one.
  std::vector<std::size_t> refreshed_;
  std::shared_ptr<LastExport> last_ = std::make_shared<LastExport>();
  std::shared_ptr<testing::ChosenFiles> dialogs_ = std::make_shared<testing::ChosenFiles>();
};

TEST_F(ListCommands, AppliedListBuildsBackIntoTheSameListAndSavesIt) {
  Json first = link("https://a.example/one");
  first["title"] = "One";
  first["tags"] = Json::array({"daily", "news"});
  first["description"] = "Two lines\nof text";
  Json second = link("https://b.example/two");
  second["title"] = "Two \U0001F469\u200D\U0001F4BB";
  Json third = link("https://c.example/three");
  third["title"] = "Three";
  Json original =
      list_of(Json::array({Json{{"name", "Picks"}, {"items", Json::array({first, second})}}}), Json::array({third}));
  original["description"] = "Links for the week";
  original["author"] = Json{{"name", "Ann"}};
  // Section names must not become tags here, or the rebuilt links would carry a tag Picks that the
  // original did not have.
  Json import_options = options(Json{{"kind", "none"}});
  import_options["sections_as_tags"] = false;
  const CallAnswer imported = call("import_list", Json{{"text", original.dump()}, {"options", import_options}});
  ASSERT_TRUE(imported.resolved) << imported.value.dump();
  EXPECT_EQ(imported.value["added"], 3);

  // Besides the three imported bookmarks the model holds an id that does not exist, 99, and
  // bookmark 1 a second time. Spaces around the author and the tag name test the trimming, and the
  // section with the origin links stands for the links outside any section.
  const Json model = {{"title", "Reading"},
                      {"description", "Links for the week"},
                      {"author_name", " Ann "},
                      {"feeds_section", ""},
                      {"links_word", ""},
                      {"sections",
                       {{{"name", "Picks"},
                         {"origin", {{"kind", "tag"}, {"name", " Picks "}}},
                         {"items",
                          {{{"kind", "bookmark"}, {"id", 1}, {"use_note", false}},
                           {{"kind", "bookmark"}, {"id", 2}, {"use_note", true}},
                           {{"kind", "bookmark"}, {"id", 99}, {"use_note", false}}}}},
                        {{"name", "ignored"},
                         {"origin", {{"kind", "links"}}},
                         {"items",
                          {{{"kind", "bookmark"}, {"id", 3}, {"use_note", false}},
                           {{"kind", "bookmark"}, {"id", 1}, {"use_note", false}}}}}}}};
  const CallAnswer built = call("build_bundle_list", Json{{"model", model}});
  ASSERT_TRUE(built.resolved) << built.value.dump();
  // Of the five entries three are built. The unknown id and the repeated bookmark both drop out,
  // yet left counts only one.
  EXPECT_EQ(built.value["items"], 3);
  EXPECT_EQ(built.value["left"], 1);
  EXPECT_TRUE(built.value["too_big"].is_null());
  const std::string text = built.value["text"];
  // The order of the keys and the indentation are part of the result, so they are checked on the
  // text itself. Parsing it would hide a change in either.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"tessaly\",\n  \"app\": \"tack\",")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  const auto read_back = shared_lists::parse_list(text);
  const auto read_first = shared_lists::parse_list(original.dump());
  ASSERT_TRUE(read_back && read_first);
  // The parsed lists are compared because the texts cannot be equal: building trims the author and
  // adds an id and a license that the original lacks.
  EXPECT_EQ(read_back->links, read_first->links);
  EXPECT_EQ(read_back->title, read_first->title);
  EXPECT_EQ(read_back->description, read_first->description);
  EXPECT_EQ(read_back->author_name, "Ann");
  EXPECT_EQ(read_back->id, "reading");
  EXPECT_EQ(read_back->license, "CC0-1.0");

  // Saving: the text is read first, the dialog proposes a name from the title, the file is kept.
  const Json empty_list = list_of(Json::array(), Json::array());
  // The text is checked before the dialog opens, so nobody is asked for a file name for a list
  // that cannot be saved.
  const CallAnswer refused = call("save_list", Json{{"text", empty_list.dump()}, {"id", "x"}, {"name", nullptr}});
  EXPECT_EQ(refused.value.dump(), R"({"code":"invalid_request","message":"This list is empty"})");
  EXPECT_TRUE(dialogs_->asked.empty());
  // No choice is set yet, so the dialog answers as if it was cancelled. With a null name the
  // proposal comes from the id, in lower case with hyphens.
  EXPECT_EQ(call("save_list", Json{{"text", text}, {"id", "Reading List 2024"}, {"name", nullptr}}).value.dump(),
            R"({"outcome":"cancelled"})");
  ASSERT_EQ(dialogs_->asked.size(), 1U);
  EXPECT_EQ(dialogs_->asked[0].file_name, "reading-list-2024.tvin");
  EXPECT_EQ(dialogs_->asked[0].filter_name, "Tessaly list");
  EXPECT_EQ(dialogs_->asked[0].extension, "tvin");
  // A cancelled save must not count as the last export.
  EXPECT_FALSE(*last_->last.lock().value());
  dialogs_->choice = dir_ / "week.tvin";
  {
    // A list is made to be handed on: unlike an export it is as readable as the umask lets it be.
    const testing::ScopedUmask umask(022);
    // Both an empty id and a name are given, and the name decides. CON is a reserved device name
    // on Windows, so the proposal gets -list added.
    EXPECT_EQ(call("save_list", Json{{"text", text}, {"id", ""}, {"name", "CON"}}).value.dump(),
              R"({"outcome":"saved","file_name":"week.tvin","count":3})");
  }
  // 0644 is what umask 022 leaves of 0666, so the save did not narrow the mode any further.
  EXPECT_EQ(testing::mode_bits(dir_ / "week.tvin"), 0644u);
  EXPECT_EQ(dialogs_->asked[1].file_name, "CON-list.tvin");
  // Only now, with the file written, is the path kept as the last export.
  EXPECT_EQ(*last_->last.lock().value(), dir_ / "week.tvin");
  EXPECT_EQ(testing::read_file(dir_ / "week.tvin"), text);
}

TEST_F(ListCommands, ProposedFileNamesAreSafeEverywhere) {
  // An extension already in the name is not doubled, whatever its case, and characters such as the
  // slash are dropped, not replaced. A device name is recognised by the part before the first dot,
  // so nul.backup becomes nul-list.backup, while console only begins like one and stays. Long
  // names are cut to 64 characters before the extension, and a name with nothing left becomes
  // list.
  const struct {
    std::string name;
    std::string proposed;
  } cases[] = {
      {"My list.TVIN", "My list.tvin"},
      {".tvin", "list.tvin"},
      {"a/b: c?", "ab c.tvin"},
      {"Notes...", "Notes.tvin"},
      {" . . ", "list.tvin"},
      {"CON", "CON-list.tvin"},
      {"nul.backup", "nul-list.backup.tvin"},
      {"Com1", "Com1-list.tvin"},
      {"COM\u00B2", "COM\u00B2-list.tvin"},
      {"console", "console.tvin"},
      {"", "list.tvin"},
      {std::string(100, 'x'), std::string(64, 'x') + ".tvin"},
      {"\U0001F4DA Books \U0001F469\u200D\U0001F4BB", "\U0001F4DA Books \U0001F469\u200D\U0001F4BB.tvin"},
      {"\u200Bzero\u00AD width", "zero width.tvin"},
  };
  for (const auto& each : cases)
    EXPECT_EQ(shared_lists::list_file_name(each.name), each.proposed) << each.name;
  EXPECT_EQ(shared_lists::list_file_name_from_id("Reading List 2024"), "reading-list-2024.tvin");
  // An id without a single usable character falls back to list.
  EXPECT_EQ(shared_lists::list_file_name_from_id("!!!"), "list.tvin");
  // Each run of other characters becomes one hyphen, and none stays at the end: the accented
  // letter and the space after it give the single hyphen in caf-au.
  EXPECT_EQ(shared_lists::list_file_name_from_id("Caf\u00E9 au lait, 2024!"), "caf-au-lait-2024.tvin");
}

TEST_F(ListCommands, PreviewShowsWhatApplyingWouldDo) {
  Json feed = Json{{"type", "feed"}, {"url", "https://f.example/feed"}, {"title", "F"}};
  // The link under Other is the first link again: the capital in the host and the utm_source
  // parameter make no difference. That leaves three different links, and the two feeds are counted
  // apart from them.
  Json list = list_of(
      Json::array({Json{{"name", "NEWS"}, {"items", Json::array({link("https://a.example/1"), feed})}},
                   Json{{"name", "Only feeds"},
                        {"items", Json::array({Json{{"type", "feed"}, {"url", "https://g.example/"}}})}},
                   Json{{"name", "Other"}, {"items", Json::array({link("https://A.example/1?utm_source=x")})}}}),
      Json::array({link("https://b.example/2"), link("https://c.example/3")}));
  // Spaces and case must not keep this title from matching the collection Reading made next.
  list["title"] = "  reading ";
  ASSERT_TRUE(
      call("create_collection", Json{{"name", "Reading"}, {"parent", nullptr}, {"color", nullptr}, {"icon", nullptr}})
          .resolved);
  ASSERT_TRUE(
      call("import_list",
           Json{{"text",
                 list_of(Json::array(), Json::array({link("https://b.example/2"), link("http://c.example/3")})).dump()},
                {"options", options(Json{{"kind", "none"}})}})
          .resolved);
  // Bookmark 1 is b.example, so the preview has one link in the trash. The other saved one,
  // c.example, was stored under http, while the list has it under https.
  ASSERT_TRUE(call("trash_bookmark", Json{{"id", 1}}).resolved);
  (void)sink_.take();

  // A source made up of blanks and a control character is cleaned down to an empty string.
  const CallAnswer got = call("preview_list", Json{{"text", list.dump()}, {"source", " \x01 "}});
  ASSERT_TRUE(got.resolved) << got.value.dump();
  EXPECT_EQ(got.value["outcome"], "ready");
  const Json& preview = got.value["preview"];
  EXPECT_EQ(preview["links"], 3);
  // Only a.example stands in a section; b.example and c.example come from the list's own items.
  EXPECT_EQ(preview["sectioned_links"], 1);
  EXPECT_EQ(preview["repeated"], 1);
  EXPECT_EQ(preview["in_trash"], 1) << "b.example is in the trash";
  EXPECT_EQ(preview["already_saved"], 0) << "http against https is a new link";
  // Three links less the one in the trash and none already saved.
  EXPECT_EQ(preview["new_links"], 2);
  EXPECT_EQ(preview["source"], "");
  EXPECT_EQ(preview["existing_collection"], (Json{{"id", 1}, {"name", "Reading"}}));
  // Links outside any section come first, in a group without a name. The section Other gets no
  // group, because its only link is a repeat.
  ASSERT_EQ(preview["groups"].size(), 3U);
  EXPECT_TRUE(preview["groups"][0]["name"].is_null());
  EXPECT_EQ(preview["groups"][1]["name"], "NEWS");
  // The name is shown as written in the list, while the tag it would become is in lower case.
  EXPECT_EQ(preview["groups"][1]["tag"], "news");
  EXPECT_EQ(preview["groups"][2]["name"], "Only feeds");
  // A section with nothing but feeds has no links to tag, so no tag is offered.
  EXPECT_TRUE(preview["groups"][2]["tag"].is_null());
  EXPECT_EQ(preview["groups"][0]["items"][0]["status"], "in_trash");
  EXPECT_EQ(preview["groups"][0]["items"][0]["bookmark_id"], 1);
  EXPECT_EQ(preview["new_feeds"].size(), 2U);
  EXPECT_EQ(preview["meta"]["version"], "1.0");
  // A preview changes nothing, so no event may reach the page.
  EXPECT_TRUE(event_texts().empty());

  // Each refusal has its own outcome. A list made for another app also names that app.
  const struct {
    std::string text;
    std::string outcome;
  } refusals[] = {{"{}", R"({"outcome":"not_a_list"})"},
                  {[] {
                     Json other = list_of(Json::array(), many_links(1));
                     other["app"] = "notes";
                     return other.dump();
                   }(),
                   R"({"outcome":"other_app","app":"notes"})"},
                  {list_of(Json::array(), Json::array()).dump(), R"({"outcome":"empty"})"}};
  for (const auto& each : refusals)
    EXPECT_EQ(call("preview_list", Json{{"text", each.text}, {"source", "x"}}).value.dump(), each.outcome);
}

TEST_F(ListCommands, ApplyingAddsRowsTagsCollectionAndFeedsAndReportsProgress) {
  Json feed = Json{{"type", "feed"}, {"url", "https://f.example/feed"}, {"title", "F"}};
  // This link is also the first of the 250 below. The list therefore has 251 link entries but 250
  // different links, and the import reports one repeated.
  Json sectioned = link("https://x.example/0");
  // The section News becomes the tag news, which the link already has. Two tags are expected in
  // the end, own and news.
  sectioned["tags"] = Json::array({"Own", "news"});
  Json list =
      list_of(Json::array({Json{{"name", "News"}, {"items", Json::array({sectioned, feed})}}}), many_links(250));
  Json chosen = options(Json{{"kind", "new"}, {"name", "  Week  "}});
  // The address with spaces around it is trimmed and matches the list's feed. The entry that is no
  // address is passed over without failing the import.
  chosen["follow_feeds"] = Json::array({"  https://f.example/feed  ", "not an address"});
  chosen["leave_out"] = Json::array({"https://x.example/7"});
  const CallAnswer applied = call("import_list", Json{{"text", list.dump()}, {"options", chosen}});
  ASSERT_TRUE(applied.resolved) << applied.value.dump();
  // 250 different links less the one left out make 249 added. The collection is new in an empty
  // library and gets id 1.
  EXPECT_EQ(applied.value.dump(), R"({"added":249,"already_saved":0,"in_trash":0,"repeated":1,"not_web":0,)"
                                  R"("invalid":0,"skipped_items":0,"feeds_followed":1,"feeds_already":0,)"
                                  R"("collection_id":1})");
  const auto events = event_texts();
  // Stops the test here if events are missing, since the lines below reach up to the fifth one.
  ASSERT_GE(events.size(), 4U);
  // Progress comes after every 100 links and once more at the end. It counts links looked at, so
  // done reaches 250 although one of them was left out.
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 4),
              ElementsAre(R"(import-progress {"done":100,"total":250})", R"(import-progress {"done":200,"total":250})",
                          R"(import-progress {"done":250,"total":250})", "library-invalidated"));
  // Compares just the event's name, 13 characters long, and leaves its payload open.
  EXPECT_EQ(events[4].substr(0, 13), "feeds-changed");
  // All new bookmarks go into a single refresh.
  EXPECT_THAT(refreshed_, ElementsAre(249U));
  EXPECT_EQ(count("SELECT count(*) FROM collections WHERE name = 'Week'"), 1);
  // Sent to the inbox means that triaged_at stays empty, even though the links also go into a
  // collection. The name of the source is the list's title.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE triaged_at IS NULL AND collection_id = 1 AND source = 'list' "
                  "AND source_name = 'Reading'"),
            249);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks b JOIN bookmark_tags bt ON bt.bookmark_id = b.id "
                  "WHERE b.url = 'https://x.example/0'"),
            2)
      << "the section's tag news once, then own";
  // These links have no title of their own, so the address takes its place in every added row.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title = url"), 249);
  EXPECT_EQ(count("SELECT count(*) FROM feeds WHERE url = 'https://f.example/feed'"), 1);

  // Again into the same collection by name: everything is there already, tags are added once.
  Json again = options(Json{{"kind", "new"}, {"name", "WEEK"}});
  again["existing_links"] = "add_tags";
  const CallAnswer repeat = call("import_list", Json{{"text", list.dump()}, {"options", again}});
  // The link left out the first time, number 7, is not left out now and is the only new one.
  EXPECT_EQ(repeat.value["added"], 1);
  EXPECT_EQ(repeat.value["already_saved"], 249);
  EXPECT_EQ(repeat.value["feeds_already"], 1);
  EXPECT_EQ(repeat.value["collection_id"], 1);
  // A saved link that already has the tags keeps its revision, and the new row starts at the same
  // one, so a single value is left in the table.
  EXPECT_EQ(count("SELECT count(DISTINCT revision) FROM bookmarks"), 1) << "tags already there bump nothing";
}

TEST_F(ListCommands, ApplyingAgainGivesSavedLinksOnlyTheTagsTheyLack) {
  Json tagged = link("https://x.example/1");
  tagged["tags"] = Json::array({"kept"});
  // One link is saved without tags and one with the tag kept, so the second import can give
  // something to the first and nothing to the other.
  const Json first = list_of(Json::array(), Json::array({link("https://x.example/0"), tagged}));
  ASSERT_TRUE(call("import_list", Json{{"text", first.dump()}, {"options", options(Json{{"kind", "none"}})}}).resolved);

  Json gains = link("https://x.example/0");
  gains["tags"] = Json::array({"fresh"});
  Json again = options(Json{{"kind", "none"}});
  again["existing_links"] = "add_tags";
  // The three links cover each case: one gains a tag, one already has its tag and one is new.
  const Json second = list_of(Json::array(), Json::array({gains, tagged, link("https://x.example/2")}));
  const CallAnswer applied = call("import_list", Json{{"text", second.dump()}, {"options", again}});
  ASSERT_TRUE(applied.resolved) << applied.value.dump();
  EXPECT_EQ(applied.value["added"], 1);
  EXPECT_EQ(applied.value["already_saved"], 2);
  // Gaining a tag counts as a change and takes the revision from 1 to 2. The next line shows that
  // a tag already there does not.
  EXPECT_EQ(count("SELECT revision FROM bookmarks WHERE url = 'https://x.example/0'"), 2);
  EXPECT_EQ(count("SELECT revision FROM bookmarks WHERE url = 'https://x.example/1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                  "WHERE tags_search MATCH 'fresh'"),
            1)
      << "the gained tag is searchable after the apply";
  EXPECT_EQ(count("SELECT count(*) FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                  "WHERE tags_search MATCH 'kept'"),
            1);
  // Neither the new rows nor the changed one may be left without these two keys.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title_key IS NULL OR site_key IS NULL"), 0);
}

TEST_F(ListCommands, ApplyingRefusesOrRollsBackWhole) {
  const std::string text = list_of(Json::array(), many_links(200)).dump();
  // The name is a space and a no-break space, which counts as blank. The import is refused before
  // anything is written.
  const CallAnswer blank =
      call("import_list", Json{{"text", text}, {"options", options(Json{{"kind", "new"}, {"name", " \u00A0"}})}});
  EXPECT_EQ(blank.value.dump(),
            R"({"code":"invalid_request","message":"Enter a collection name","detail":"empty_collection_name"})");

  // An existing collection deleted after the preview.
  ASSERT_TRUE(
      call("create_collection", Json{{"name", "Gone"}, {"parent", nullptr}, {"color", nullptr}, {"icon", nullptr}})
          .resolved);
  ASSERT_TRUE(call("delete_collection", Json{{"id", 1}}).resolved);
  // The id was valid once, as it might be on a page that still shows an old preview. It must give
  // an error and not fall back to importing without a collection.
  const CallAnswer gone =
      call("import_list", Json{{"text", text}, {"options", options(Json{{"kind", "existing"}, {"id", 1}})}});
  EXPECT_EQ(gone.value["code"], "not_found") << gone.value.dump();

  // Everything left out: nothing added and no collection made.
  Json none = options(Json{{"kind", "new"}, {"name", "Fresh"}});
  // Names every link in the list, so that the import runs through but has nothing to add.
  for (int i = 0; i < 200; ++i)
    none["leave_out"].push_back("https://x.example/" + std::to_string(i));
  (void)sink_.take();
  const CallAnswer left = call("import_list", Json{{"text", text}, {"options", none}});
  EXPECT_EQ(left.value["added"], 0);
  EXPECT_TRUE(left.value["collection_id"].is_null());
  // The collection is only made when there is a link to put into it, so no empty one stays behind.
  EXPECT_EQ(count("SELECT count(*) FROM collections WHERE name = 'Fresh'"), 0);
  // Progress and the final event come even when nothing was added, so a page waiting for them is
  // not left hanging.
  EXPECT_THAT(event_texts(), ElementsAre(R"(import-progress {"done":100,"total":200})",
                                         R"(import-progress {"done":200,"total":200})", "library-invalidated"));
  // No refresh has started in this test so far, neither from the refused imports nor from the one
  // without new links.
  EXPECT_TRUE(refreshed_.empty());

  // A failure half way takes back the rows and the collection made before it.
  sql("CREATE TEMP TRIGGER stop_half_way AFTER INSERT ON bookmarks WHEN NEW.url = 'https://x.example/150' "
      "BEGIN SELECT RAISE(ABORT, 'stopped'); END;");
  // The trigger fails at link 150, when links 0 to 149 and the collection Half have been written.
  const CallAnswer stopped =
      call("import_list", Json{{"text", text}, {"options", options(Json{{"kind", "new"}, {"name", "Half"}})}});
  EXPECT_FALSE(stopped.resolved);
  // Rows and collection share one transaction, so a failure in the middle leaves neither.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM collections WHERE name = 'Half'"), 0);
  // Without this the next import could fail on the trigger and not on the lock it is meant to
  // meet.
  sql("DROP TRIGGER temp.stop_half_way;");

  // Another writer holds the library: the import is busy and writes nothing.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "tessalytack.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so the import finds
  // the library in use by a second connection.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const CallAnswer busy = call("import_list", Json{{"text", text}, {"options", options(Json{{"kind", "none"}})}});
  EXPECT_EQ(busy.value["code"], "database_busy") << busy.value.dump();
  // Gives the lock back before the connection is closed and the rows are counted.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The busy import left no rows, and it was not finished later when the lock became free.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
}

} // namespace
} // namespace tessalytack::commands
