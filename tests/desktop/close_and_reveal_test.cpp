// The close commands over a real library file (setting first, flag only after a good write), and
// the commands that hand files and folders to the desktop, seen through a recording shell.
#include "base/try.hpp"
#include "commands/shell/reveal_commands.hpp"
#include "commands/shell/window_commands.hpp"
#include "library_db/db_state.hpp"
#include "library_db/settings.hpp"
#include "library_state/library.hpp"
#include "library_state/open_library.hpp"
#include "offline/library_effects.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace tessalytack::testing {
namespace {

namespace fs = std::filesystem;
using commands::Place;
using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

// What the commands asked of the desktop; every call can be made to fail with a text.
class RecordingShell final : public commands::ShellPort {
public:
  std::expected<void, std::string> hide_main_window() override {
    ++hides;
    return outcome();
  }
  std::expected<void, std::string> show_main_window() override { return {}; }
  std::expected<void, std::string> show_tray_labels(const shell::TrayLabels&) override { return {}; }
  std::optional<std::string> decoration_layout(std::chrono::milliseconds) override { return std::nullopt; }
  commands::NameOwner bus_name_has_owner(std::string_view) override { return commands::NameOwner::no; }
  std::expected<void, std::string> show_file(const fs::path& file) override {
    shown.push_back(file);
    return outcome();
  }
  std::expected<void, std::string> open(std::string_view target) override {
    opened.emplace_back(target);
    return outcome();
  }

  std::optional<std::string> failure;
  int hides = 0;
  std::vector<fs::path> shown;
  std::vector<std::string> opened;

private:
  std::expected<void, std::string> outcome() const {
    if (failure)
      return std::unexpected(*failure);
    return {};
  }
};

CommandError record(ErrorCode code, std::optional<ErrorDetail> detail, std::string message) {
  return CommandError{std::move(message), code, detail};
}

class CloseCommands : public ::testing::Test {
protected:
  std::shared_ptr<library_db::DbState> open_state() {
    auto opened = MUST(library_state::open_library(library_state::LibraryPaths::for_library_file(file_)));
    return library_db::DbState::make(std::move(opened.connection), std::make_shared<offline::LibraryEffects>(),
                                     tessalytack::testing::test_runtime().make_serial());
  }
  std::optional<std::string> stored(library_db::DbState& state, std::string_view key) {
    auto held = MUST(state.conn());
    auto value = library_db::read_setting(*held, key);
    return value ? std::optional(*value) : std::nullopt;
  }

  TempDir dir_;
  fs::path file_ = dir_ / "tessalytack.db";
};

TEST_F(CloseCommands, SetCloseToTrayStoresTheSettingThenTheFlag) {
  auto state = open_state();
  EXPECT_TRUE(state->close_to_tray.load());
  ASSERT_TRUE(commands::set_close_to_tray(*state, false));
  EXPECT_EQ(stored(*state, "close_to_tray"), "false");
  EXPECT_FALSE(state->close_to_tray.load());
  // The next start reads it back.
  state.reset();
  state = open_state();
  EXPECT_FALSE(state->close_to_tray.load());
  ASSERT_TRUE(commands::set_close_to_tray(*state, true));
  EXPECT_EQ(stored(*state, "close_to_tray"), "true");
  EXPECT_TRUE(state->close_to_tray.load());
}

TEST_F(CloseCommands, HideToBackgroundRecordsTheExplanationEvenWithoutAWindow) {
  auto state = open_state();
  EXPECT_FALSE(state->background_explained.load());
  ASSERT_TRUE(commands::hide_to_background(*state, nullptr));
  EXPECT_EQ(stored(*state, "background_explained"), "true");
  EXPECT_TRUE(state->background_explained.load());

  RecordingShell shell;
  ASSERT_TRUE(commands::hide_to_background(*state, &shell));
  EXPECT_EQ(shell.hides, 1);
  // A window that cannot be hidden is reported; the setting and the flag are already changed.
  auto fresh = open_state();
  {
    auto held = MUST(fresh->conn());
    MUST(library_db::write_setting(*held, "background_explained", "false"));
  }
  fresh->background_explained = false;
  shell.failure = "the window is gone";
  EXPECT_EQ(commands::hide_to_background(*fresh, &shell),
            std::unexpected(record(ErrorCode::internal, std::nullopt, "the window is gone")));
  EXPECT_EQ(stored(*fresh, "background_explained"), "true");
  EXPECT_TRUE(fresh->background_explained.load());
}

TEST_F(CloseCommands, AFailedWriteLeavesTheFlags) {
  auto state = open_state();
  {
    auto held = MUST(state->conn());
    MUST(held->execute_batch("DROP TABLE app_settings"));
  }
  auto refused = commands::set_close_to_tray(*state, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::database_error);
  EXPECT_TRUE(state->close_to_tray.load());
  ASSERT_FALSE(commands::hide_to_background(*state, nullptr));
  EXPECT_FALSE(state->background_explained.load());

  // A holder that failed inside poisons the lock; both commands then refuse.
  auto poisoned = open_state();
  try {
    auto held = MUST(poisoned->conn());
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  const auto poison = record(ErrorCode::internal, std::nullopt, "poisoned lock: another task failed inside");
  EXPECT_EQ(commands::set_close_to_tray(*poisoned, false), std::unexpected(poison));
  EXPECT_TRUE(poisoned->close_to_tray.load());
  EXPECT_EQ(commands::hide_to_background(*poisoned, nullptr), std::unexpected(poison));
  EXPECT_FALSE(poisoned->background_explained.load());
}

class RevealCommands : public ::testing::Test {
protected:
  RevealCommands() { fs::create_directories(backups_); }

  TempDir dir_;
  fs::path backups_ = dir_ / "backups";
  std::shared_ptr<library_state::Library> library_ =
      library_state::Library::make(library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db"));
  RecordingShell shell_;
};

TEST_F(RevealCommands, RevealBackupShowsOnlyCopiesInTheBackupsFolder) {
  const std::string copy = "tessalytack.2026-01-02.db";
  std::ofstream(backups_ / copy) << "copy";
  std::ofstream(dir_ / "x.db") << "outside";
  std::ofstream(dir_ / "tessalytack.outside.db") << "outside";
  fs::create_directory(backups_ / "tessalytack.folder.db");
  fs::create_symlink(dir_ / "tessalytack.outside.db", backups_ / "tessalytack.link.db");
  const auto gone = std::unexpected(record(ErrorCode::not_found, ErrorDetail::copy_gone, "The copy is gone"));
  for (const std::string& name :
       std::vector<std::string>{"../x.db", "../tessalytack.outside.db", "tessalytack.db", "tessalytack..db",
                                "tessalytack.folder.db", "tessalytack.link.db", "tessalytack.missing.db",
                                "tessalytack.2026-01-02.sqlite", "", std::string("tessalytack.\0x.db", 17)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(commands::reveal_backup(*library_, shell_, name), gone);
  }
  EXPECT_TRUE(shell_.shown.empty());
  ASSERT_TRUE(commands::reveal_backup(*library_, shell_, copy));
  EXPECT_EQ(shell_.shown, std::vector<fs::path>{backups_ / copy});
  shell_.failure = "no file manager answered";
  EXPECT_EQ(commands::reveal_backup(*library_, shell_, copy),
            std::unexpected(record(ErrorCode::internal, std::nullopt, "no file manager answered")));
}

TEST_F(RevealCommands, RevealExportShowsTheLastExportOnly) {
  commands::LastExport last;
  EXPECT_EQ(commands::reveal_export(last, shell_),
            std::unexpected(record(ErrorCode::not_found, ErrorDetail::nothing_exported, "Nothing was exported yet")));
  *MUST(last.last.lock()) = dir_ / "list.txt";
  ASSERT_TRUE(commands::reveal_export(last, shell_));
  EXPECT_EQ(shell_.shown, std::vector<fs::path>{dir_ / "list.txt"});
}

TEST_F(RevealCommands, LibraryPlacesOpenTheirFolders) {
  fs::remove(backups_);
  // backup while the library is not failed: the backups folder as it is, not created.
  ASSERT_TRUE(commands::reveal_library_place(*library_, shell_, Place::backup));
  EXPECT_FALSE(fs::exists(backups_));
  ASSERT_TRUE(commands::reveal_library_place(*library_, shell_, Place::data));
  ASSERT_TRUE(commands::reveal_library_place(*library_, shell_, Place::backups));
  EXPECT_TRUE(fs::is_directory(backups_));
  EXPECT_EQ(shell_.opened, (std::vector<std::string>{backups_.string(), dir_.path().string(), backups_.string()}));

  // A failed open that made a copy first shows that copy.
  library_state::OpenFailure failure;
  failure.code = library_state::OpenFailureCode::MIGRATION_FAILED;
  failure.backup = (backups_ / "tessalytack.before.db").string();
  library_->set_status(failure);
  ASSERT_TRUE(commands::reveal_library_place(*library_, shell_, Place::backup));
  EXPECT_EQ(shell_.shown, std::vector<fs::path>{backups_ / "tessalytack.before.db"});

  // A backups folder that cannot be made: its place is taken by a file.
  fs::remove(backups_);
  std::ofstream(backups_) << "file";
  auto refused = commands::reveal_library_place(*library_, shell_, Place::backups);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::internal);
  EXPECT_EQ(shell_.opened.size(), 3u);
}

TEST(Place, OnlyTheExactWordsNameAPlace) {
  EXPECT_EQ(records::read_json<Place>(nlohmann::json("data")), Place::data);
  EXPECT_EQ(records::read_json<Place>(nlohmann::json("backups")), Place::backups);
  EXPECT_EQ(records::read_json<Place>(nlohmann::json("backup")), Place::backup);
  EXPECT_EQ(records::read_json<Place>(nlohmann::json("Data")).error().message,
            "unknown variant `Data`, expected one of `data`, `backups`, `backup`");
  for (const char* text : {"BACKUPS", "backup ", "", "folder"})
    EXPECT_FALSE(records::read_json<Place>(nlohmann::json(text))) << text;
}

} // namespace
} // namespace tessalytack::testing
