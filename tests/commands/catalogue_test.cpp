// The library's commands through the program's dispatcher and table, with the raw JSON the page
// sends: argument refusals, body refusals as error records, answers and the events before them.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "library_db/db_state.hpp"
#include "library_db/settings.hpp"
#include "offline/library_effects.hpp"
#include "support/command_library.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

// Rows are filled by position, so a new field belongs at the end, with a default.
struct Call {
  const char* name;
  const char* args;
  // The answer as compact JSON text, a refusal's text as a JSON string; empty: not compared.
  std::string answer;
  // Unlike an empty answer, an empty event list is compared: a row that names no events demands
  // that none were sent.
  bool resolved = true;
  std::vector<std::string> events = {};
};

// The leading colons on the gtest base are needed because a plain testing finds this project's own
// namespace first. Protected inheritance still lets the test bodies reach dispatcher_, sink_ and
// state_.
class Catalogue : public ::testing::Test, protected testing::CommandLibrary {
public:
  // Runs the calls in order, each checked against its answer and the names of its events.
  void expect(const std::vector<Call>& calls) {
    // All calls of a list run against the same library, so a row may rely on ids and rows made by
    // those above it. The checks are not fatal, and one wrong row can therefore make later ones
    // fail too.
    for (const Call& call : calls) {
      const CallAnswer got = call_command_text(dispatcher_, call.name, call.args);
      EXPECT_EQ(got.resolved, call.resolved) << call.name << ' ' << call.args << ": " << got.value.dump();
      if (!call.answer.empty()) {
        EXPECT_EQ(got.value.dump(), call.answer) << call.name << ' ' << call.args;
      }
      std::vector<std::string> names;
      // Taking the events empties the sink, so each call is measured against its own. Payloads are
      // ignored here; the tests of the command bodies check them.
      for (const auto& [name, payload] : sink_.take())
        names.push_back(name);
      EXPECT_EQ(names, call.events) << call.name << ' ' << call.args;
    }
  }

  // Leaves the sink alone. Events from a command run this way would be counted against the first
  // row of a later expect().
  CallAnswer call(const char* name, const char* args) { return call_command_text(dispatcher_, name, args); }

  // An error record as the page receives it.
  static std::string record(const char* code, const char* message, const char* detail = nullptr) {
    // A refusal without a detail has no such key at all, rather than a null one.
    Json json{{"code", code}, {"message", message}};
    if (detail)
      json["detail"] = detail;
    return json.dump();
  }
  // Arguments that cannot be read are refused with a plain string, while a command body refuses
  // with a record. Dumping adds the outer quotes and escapes inner ones, as in the message about
  // the id "1".
  static std::string text(const std::string& refusal) { return Json(refusal).dump(); }
};

TEST_F(Catalogue, CollectionsRoundTrip) {
  // The first collection gets id 1, which the later rows use. "reading" is refused beside
  // "Reading", so names clash regardless of case. A null name and a missing one are told apart in
  // the message. Of the successful changes only the deletion sends an event.
  expect({
      {"next_collection_id", "{}", "1"},
      {"create_collection", R"({"name":"Reading","parent":null})", ""},
      {"create_collection", R"({"name":"reading"})",
       record("conflict", "Another collection has this name", "collection_name_taken"), false},
      {"create_collection", R"({"name":null})",
       text("invalid args `name` for command `create_collection`: invalid type: null, expected a string"), false},
      {"create_collection", R"({"color":"blue"})",
       text("invalid args `name` for command `create_collection`: command create_collection missing required key name"),
       false},
      {"rename_collection", R"({"id":"1","name":"x"})",
       text("invalid args `id` for command `rename_collection`: invalid type: string \"1\", expected i64"), false},
      {"rename_collection", R"({"id":1,"name":"Later"})", "null"},
      {"set_collection_style", R"({"id":1,"color":"blue","icon":null})", "null"},
      {"move_collection", R"({"id":1,"parent":1})",
       record("invalid_request", "A collection cannot go inside itself", "collection_inside_itself"), false},
      {"delete_collection", R"({"id":1})", "null", true, {"library-invalidated"}},
      {"get_collections", "{}", "[]"},
  });
}

TEST_F(Catalogue, BookmarkWritesRoundTrip) {
  // The spaces around the first link are not part of it, so the second add finds the same bookmark
  // and sends nothing. Title and collection may be left out, tags may not. The id 12.0 is refused
  // although it is whole, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  // The undo calls go from newest to oldest: trash, favorite, then nothing, so an entry whose
  // bookmark is gone is used up, and neither the refused title nor the reading progress left one.
  expect({
      {"add_bookmark",
       R"({"url":" https://example.org/a ","title":null,"tags":["x"]})",
       "",
       true,
       {"bookmark-changed"}},
      {"add_bookmark", R"({"url":"https://example.org/a","tags":[]})", "", true, {}},
      {"add_bookmark", R"({"url":"https://example.org/b"})",
       text("invalid args `tags` for command `add_bookmark`: command add_bookmark missing required key tags"), false},
      {"add_bookmark", R"({"url":"https://example.org/b","collectionId":4242,"tags":[]})", "", false},
      {"add_bookmark", R"({"url":"mailto:a@example.org","tags":[]})",
       record("invalid_request", "Only HTTP and HTTPS links are supported", "unsupported_url"), false},
      {"update_bookmark", R"({"id":1,"patch":{"title":"  "}})",
       record("invalid_request", "The title must not be empty", "empty_title"), false},
      {"update_bookmark", R"({"id":1,"patch":{"is_favorite":true}})", "", true, {"bookmark-changed"}},
      {"all_favorite", R"({"ids":[1]})", "true"},
      {"set_reading_progress", R"({"id":1,"progress":1})", "", true, {"bookmark-changed"}},
      {"trash_bookmark", R"({"id":12.0})",
       text("invalid args `id` for command `trash_bookmark`: invalid type: floating point `12.0`, expected i64"),
       false},
      {"trash_bookmark", R"({"id":9223372036854775808})", "", false},
      {"trash_bookmark", R"({"id":1})", "", true, {"bookmark-changed"}},
      {"delete_forever", R"({"id":1})", "null", true, {"bookmark-changed"}},
      {"delete_forever", R"({"id":1})", record("not_found", "This bookmark is not in the trash", "not_in_trash"),
       false},
      // The trash entry names a bookmark that is gone for good.
      {"undo", R"({"command":null})", R"({"outcome":"gone","action":"trash","title":"https://example.org/a"})"},
      {"undo", R"({"command":null})", R"({"outcome":"gone","action":"favorite","title":"https://example.org/a"})"},
      {"undo", R"({"command":null})", R"({"outcome":"nothing"})"},
      {"empty_trash", "{}", "0", true, {"library-invalidated"}},
      {"delete_forever_many", R"({"ids":[]})", "0", true, {"bookmarks-changed"}},
  });
  // The list above only checks that this call is refused. Here the code is checked as well,
  // without tying the test to the message.
  const CallAnswer refused = call("add_bookmark", R"({"url":"https://example.org/b","collectionId":4242,"tags":[]})");
  EXPECT_EQ(refused.value["code"], "not_found");
}

TEST_F(Catalogue, BulkChangesAndUndoRoundTrip) {
  // The two adds receive ids 1 and 2. Undo accepts a missing command just as it accepts null and
  // takes the newest entry, here the trashing. A number written as a string is refused, not
  // converted.
  expect({
      {"add_bookmark", R"({"url":"https://example.org/a","tags":[]})", "", true, {"bookmark-changed"}},
      {"add_bookmark", R"({"url":"https://example.org/b","tags":[]})", "", true, {"bookmark-changed"}},
      {"bulk_update", R"({"ids":[1,2],"change":{"action":"tag","name":" "}})",
       record("invalid_request", "Enter a tag", "empty_tag"), false},
      {"bulk_update", R"({"ids":[1,2],"change":{"action":"Trash"}})", "", false},
      {"bulk_update", R"({"ids":[1,2],"change":{"action":"trash"}})", "", true, {"bookmarks-changed"}},
      {"undo", R"({})", "", true, {"bookmarks-changed"}},
      {"undo", R"({"command":"1"})", "", false},
  });
  const CallAnswer counts = call("get_counts", "{}");
  ASSERT_TRUE(counts.resolved);
  // Two in total and none in the trash show that the undo brought both bookmarks back.
  EXPECT_EQ(counts.value["total"], 2);
  EXPECT_EQ(counts.value["trash"], 0);
  // Fixes the number of counts in the answer, so adding or removing one has to be matched here.
  EXPECT_EQ(counts.value.size(), 12u);
  // Enumeration words in another case are no variant.
  EXPECT_TRUE(call("bulk_update", R"({"ids":[1],"change":{"action":"Trash"}})")
                  .value.get<std::string>()
                  .starts_with("invalid args `change` for command `bulk_update`: "));
}

TEST_F(Catalogue, ListsDuplicatesAndSettingsRoundTrip) {
  // A library this program made has the row; without it the settings screen has nothing to show.
  EXPECT_EQ(call("get_app_settings", "{}").value["code"], "not_found");
  {
    // The inner block gives the connection back before the calls below ask for their own.
    auto connection = MUST(state_->conn());
    MUST(library_db::write_setting(*connection, "close_to_tray", "true"));
  }
  // An empty library answers empty lists, not nulls. Dismissing no ids answers 0 but still sends
  // its event. The final read joins the row written above, the two switches just set, and the
  // fallback of 60 minutes; the refused "true" string left no trace in it.
  expect({
      {"get_tags", "{}", "[]"},
      {"get_domains", "{}", "[]"},
      {"get_cleaned_tags", "{}", "[]"},
      {"get_duplicates", "{}", "[]"},
      {"dismiss_duplicates", R"({"key":"example.org/a","ids":[]})", "0", true, {"duplicates-changed"}},
      {"undismiss_duplicates", R"({"ids":[]})",
       text("invalid args `key` for command `undismiss_duplicates`: command undismiss_duplicates missing required key "
            "key"),
       false},
      {"merge_duplicates", R"({"groups":[{"main":1}]})", "", false},
      {"suggest_collection", R"({"id":1})", "null"},
      {"get_starter_links", "{}", "[]"},
      {"set_sort_language", R"({"language":"de"})", "true"},
      {"set_reading_mark_at_end", R"({"enabled":"true"})", "", false},
      {"set_reading_mark_at_end", R"({"enabled":false})", "null"},
      {"set_reading_save_offline", R"({"enabled":true})", "null"},
      {"get_app_settings", "{}",
       R"({"close_to_tray":true,"reading_mark_at_end":false,"reading_save_offline":true,"feeds_refresh_minutes":60})"},
  });
}

TEST_F(Catalogue, CommandsOfLaterAreasAreNotFound) {
  // An unknown name is answered with a plain string, like unreadable arguments, and not with an
  // error record.
  for (const char* name : {"get_sync_devices", "get_sync_keys"}) {
    const CallAnswer got = call(name, "{}");
    EXPECT_FALSE(got.resolved) << name;
    EXPECT_EQ(got.value, Json(std::string("Command ") + name + " not found"));
  }
}

TEST_F(Catalogue, LibraryCommandsWaitForTheDatabaseState) {
  // With no state registered the command is still found in the table, and it is the lookup of its
  // state that fails. The message therefore differs from the one for an unknown command.
  States none;
  const App app(sink_, none, tessalytack::testing::test_runtime());
  // Declared last so that it is destroyed first, before the app and the states it was built over.
  const Dispatcher dispatcher(command_table(), app);
  const CallAnswer got = call_command_text(dispatcher, "get_counts", "{}");
  EXPECT_FALSE(got.resolved);
  EXPECT_EQ(got.value, Json("the state `state` of command `get_counts` is not managed"));
}

} // namespace
} // namespace tessalytack::commands
