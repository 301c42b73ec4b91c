/*
 * Checks how settings are kept as text in app_settings, and what is built from them: a list of
 * activity entries and two flags that can be read without a query. The fixture opens a library in
 * a temporary folder through open_library. Where a database state is needed, the connection is
 * moved into it and from then on reached through conn(), which is taken before journal(). The last
 * test needs no file and compares the status of a Library with its exact JSON text.
 */
#include "base/try.hpp"
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "library_db/settings.hpp"
#include "library_state/library.hpp"
#include "library_state/open_library.hpp"
#include "offline/library_effects.hpp"
#include "records/json_form.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

namespace tessalytack::library_state {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::TempDir;

class Settings : public ::testing::Test {
protected:
  db::Connection open() {
    auto opened = open_library(LibraryPaths::for_library_file(dir_ / "tessalytack.db"));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(opened.has_value());
    return std::move(opened->connection);
  }

  TempDir dir_;
};

TEST_F(Settings, ReadAndWriteTextValues) {
  db::Connection connection = open();
  // Nothing has been written yet: a new library already stores this value.
  EXPECT_EQ(library_db::read_setting(connection, "close_to_tray"), "true");
  const auto absent = library_db::read_setting(connection, "feeds_refresh_minutes");
  // A missing key is an error of kind NoRows, which keeps it apart from a key stored with empty
  // text.
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, db::DbErrorKind::NoRows);

  // The result is 1 for the first write and for the overwrite alike, and the count below shows
  // that the second replaced the row instead of adding one.
  EXPECT_EQ(library_db::write_setting(connection, "reading.save_offline", "true"), 1);
  EXPECT_EQ(library_db::write_setting(connection, "reading.save_offline", "false"), 1);
  EXPECT_EQ(library_db::read_setting(connection, "reading.save_offline"), "false");
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection,
                                               "SELECT count(*) FROM app_settings WHERE key='reading.save_offline'")),
            1);
}

TEST_F(Settings, ActivityEntriesComeNewestFirst) {
  db::Connection connection = open();
  MUST(library_db::write_setting(
      connection, "tag_cleanup/20240101-000001-0000",
      R"({"at":"2024-01-01T00:00:01.000Z","action":"renamed","name":"News ","now_named":"news"})"));
  MUST(library_db::write_setting(connection, "tag_cleanup/20240102-000001-0000",
                                 R"({"at":"2024-01-02T00:00:01.000Z","action":"removed","name":" "})"));
  // An unknown action, like the text that is not JSON below, is left out of the list without
  // failing the whole read.
  MUST(library_db::write_setting(connection, "tag_cleanup/20240103-000001-0000", R"({"action":"vanished"})"));
  MUST(library_db::write_setting(connection, "tag_cleanup/20240104-000001-0000", "not json"));
  // Has an X where the other keys have a slash, so it lies outside the group.
  MUST(library_db::write_setting(connection, "tag_cleanupX", R"({"action":"renamed"})"));

  const std::vector<library_db::StoredActivityRow> rows = MUST(library_db::settings_matching(connection));
  ASSERT_EQ(rows.size(), 2u);
  // The date is part of the key, so newest first is descending key order: 20240102 before
  // 20240101. The still newer 0103 and 0104 are the unreadable ones.
  EXPECT_EQ(rows[0].key, "tag_cleanup/20240102-000001-0000");
  EXPECT_EQ(rows[0].entry.action, records::ActivityAction::removed);
  EXPECT_EQ(rows[1].key, "tag_cleanup/20240101-000001-0000");
  EXPECT_EQ(rows[1].entry.now_named, "news");
}

TEST_F(Settings, InterfaceFlagsFollowTheStoredWords) {
  // An empty optional stands for a key with no row.
  struct Case {
    std::optional<std::string> close_to_tray;
    std::optional<std::string> background_explained;
    bool close_flag;
    bool explained_flag;
  };
  // Only the exact word "true" turns a flag on; "TRUE", "yes" and "1" do not. With no row the two
  // differ: close_to_tray is on, background_explained is off.
  const Case cases[] = {
      {"true", {}, true, false},      {{}, "true", true, true},   {"false", "false", false, false},
      {"TRUE", "TRUE", false, false}, {"yes", "1", false, false},
  };
  db::Connection connection = open();
  // Deleting matters because a new library stores close_to_tray and because rows of the previous
  // case are still there.
  const auto store = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value)
      MUST(library_db::write_setting(connection, key, *value));
    else
      MUST(db::execute(connection, "DELETE FROM app_settings WHERE key=?1", key));
  };
  for (const Case& c : cases) {
    store("close_to_tray", c.close_to_tray);
    store("background_explained", c.background_explained);
    // The state takes the connection over; it is moved back out at the end of the round for the
    // next case.
    auto state = library_db::db_state_new(std::move(connection), std::make_shared<offline::LibraryEffects>(),
                                          tessalytack::testing::test_runtime().make_serial());
    EXPECT_EQ(state->close_to_tray.load(), c.close_flag) << c.close_to_tray.value_or("(none)");
    EXPECT_EQ(state->background_explained.load(), c.explained_flag) << c.background_explained.value_or("(none)");
    // Reading again after the settings changed, with `conn` held, as a restore does.
    {
      auto held = MUST(state->conn());
      MUST(library_db::write_setting(*held, "close_to_tray", "true"));
      // Gets the connection from the caller, who already holds it. In the last three cases this
      // turns close_to_tray from off to on in an existing state.
      library_db::read_interface_flags(*state, *held);
      EXPECT_TRUE(state->close_to_tray.load());
      connection = std::move(*held);
    }
  }
}

TEST_F(Settings, JournalLockIsTakenAfterConn) {
  // Holds both at once, in the order conn, then journal, and shows that the connection still
  // answers queries meanwhile.
  auto state = library_db::db_state_new(open(), std::make_shared<offline::LibraryEffects>(),
                                        tessalytack::testing::test_runtime().make_serial());
  auto conn = MUST(state->conn());
  auto journal = MUST(state->journal());
  EXPECT_TRUE(journal->entries().empty());
  EXPECT_EQ(journal->counter(), 0);
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(*conn, "SELECT 1")), 1);
}

TEST(LibraryState, StatusStartsOpeningAndIsReplaced) {
  auto library = Library::make(LibraryPaths::for_library_file("/data/tessalytack.db"));
  // Worked out from the path alone, as a sibling of the library file; /data need not exist.
  EXPECT_EQ(library->paths().backups_folder, fs::path("/data/backups"));
  EXPECT_EQ(records::to_json_text(library->status()), R"({"state":"opening"})");
  library->set_status(StatusReady{true, "/data/tessalytack.old-20261215-060000.db"});
  EXPECT_EQ(records::to_json_text(library->status()),
            R"({"state":"ready","damaged":true,"moved_aside":"/data/tessalytack.old-20261215-060000.db"})");
  library->set_status(open_failure_new(OpenFailureCode::DB_LOCKED, "database is locked", "/data/tessalytack.db"));
  EXPECT_EQ(records::to_json_text(library->status()),
            R"({"state":"failed","code":"DB_LOCKED","detail":"database is locked","database":"/data/tessalytack.db",)"
            R"("folder":"/data","backup":null,"schema":null,"supported":19,"version":"0.1.0"})");
  EXPECT_EQ(open_failure_code_text(OpenFailureCode::MIGRATION_FAILED), "MIGRATION_FAILED");
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD (EF BF BD), so that the path can be put
  // into JSON text.
  EXPECT_EQ(open_failure_new(OpenFailureCode::DB_OPEN_FAILED, "x", "/data/\xff.db").database, "/data/\xEF\xBF\xBD.db");
  // A bare file name has no parent, so the folder is empty text.
  EXPECT_EQ(open_failure_new(OpenFailureCode::DB_OPEN_FAILED, "x", "tessalytack.db").folder, "");
}

} // namespace
} // namespace tessalytack::library_state
