// The start with the session: the entry's exact bytes for awkward program paths, how an entry is
// read, and how a library open mends a stale one.
#include "base/try.hpp"
#include "db/connection.hpp"
#include "shell/autostart.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace tessalytack::testing {
namespace {

using shell::autostart_entry_text;

// The kernel's link gives the running binary, here the test program itself, so library calls made
// in this process are expected to write this path into the entry.
std::string exe_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(AutostartEntry, ExecAndTryExecEscapeAwkwardPaths) {
  struct Case {
    std::string path;
    std::string exec;
    std::string try_exec;
  };
  // Exec goes through two layers of escaping and TryExec through one. For /opt/a\b/tt the quoting
  // inside Exec doubles the backslash and the escaping of entry values doubles both again, which
  // gives four, while TryExec ends with two. A percent sign is doubled in Exec alone, where it
  // would otherwise start a field code.
  const Case cases[] = {
      {"/usr/bin/tessalytack", "Exec=/usr/bin/tessalytack --autostart", "TryExec=/usr/bin/tessalytack"},
      {"/opt/Tessaly Tack/tt", R"(Exec="/opt/Tessaly Tack/tt" --autostart)", "TryExec=/opt/Tessaly Tack/tt"},
      {"/opt/100%/tt", "Exec=/opt/100%%/tt --autostart", "TryExec=/opt/100%/tt"},
      {"/opt/$HOME/tt", R"(Exec="/opt/\\$HOME/tt" --autostart)", "TryExec=/opt/$HOME/tt"},
      {R"(/opt/a\b/tt)", R"(Exec="/opt/a\\\\b/tt" --autostart)", R"(TryExec=/opt/a\\b/tt)"},
      {"/opt/a\"b`c/tt", R"(Exec="/opt/a\\"b\\`c/tt" --autostart)", "TryExec=/opt/a\"b`c/tt"},
      // A line feed must not end the line and start a key of its own.
      {"/opt/x\nHidden=true/tt", R"(Exec="/opt/x\nHidden=true/tt" --autostart)", R"(TryExec=/opt/x\nHidden=true/tt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string expected = "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Tessaly Tack\n"
                                 "Comment=Starts Tessaly Tack in the background so links from the browser arrive "
                                 "right away\n" +
                                 c.exec + "\n" + c.try_exec +
                                 "\n"
                                 "Terminal=false\n"
                                 "NoDisplay=true\n"
                                 "StartupNotify=false\n"
                                 "X-GNOME-Autostart-enabled=true\n";
    EXPECT_EQ(autostart_entry_text(c.path), expected);
  }
}

TEST(AutostartEntry, ReadsOnOrOffFromTheEntryGroup) {
  // Keys count in the [Desktop Entry] group alone: Hidden=true under [Other] leaves the entry on,
  // and a text without that group reads as off even with Hidden=false. Blanks around a line and a
  // carriage return at its end are ignored.
  const struct {
    const char* text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"  [Desktop Entry]  \r\nExec=x\r\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\n  X-GNOME-Autostart-enabled=false \n", false},
      {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
      {"[Other]\nExec=x\n", false},
      {"", false},
      {"Hidden=false\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell::autostart_enabled(c.text), c.on);
  }
}

class Autostart : public TempEnvTest {
protected:
  // Spelled out here instead of asking the shell, so the first check of the test below compares
  // two separate derivations.
  std::filesystem::path entry() const { return xdg_.config_home() / "autostart/tessalytack.desktop"; }
};

TEST_F(Autostart, EnableWritesTheRunningProgramAndDisableIsIdempotent) {
  // Checked before anything is written, because the calls below create and remove the file at this
  // path; a mismatch ends the test at once.
  ASSERT_EQ(shell::autostart_entry_path(), entry());
  EXPECT_FALSE(shell::autostart_is_on());
  ASSERT_TRUE(shell::enable_autostart());
  EXPECT_EQ(read_file(entry()), autostart_entry_text(exe_path()));
  EXPECT_FALSE(std::filesystem::exists(entry().parent_path() / ".tessalytack.desktop.partial"));
  EXPECT_TRUE(shell::autostart_is_on());
  ASSERT_TRUE(shell::disable_autostart());
  // The entry is already gone at this second call, which still has to succeed.
  ASSERT_TRUE(shell::disable_autostart());
  EXPECT_FALSE(shell::autostart_is_on());
}

TEST_F(Autostart, FallsBackToTheHomeFolderAndFailsWithoutOne) {
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask, so the path comes from
  // HOME.
  xdg_.env().set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(shell::autostart_entry_path(), xdg_.home() / ".config/autostart/tessalytack.desktop");
  xdg_.env().unset("HOME");
  EXPECT_EQ(shell::autostart_entry_path(), std::nullopt);
  auto enabled = shell::enable_autostart();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "no configuration folder");
}

class MendAutostart : public Autostart {
protected:
  void SetUp() override {
    ASSERT_TRUE(library_.execute_batch("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  }
  std::optional<std::string> setting() {
    auto statement = MUST(library_.prepare("SELECT value FROM app_settings WHERE key = 'autostart_default'"));
    if (!MUST(statement.step()))
      return std::nullopt;
    return MUST(statement.row().get<std::string>(0));
  }
  // Puts the library in the state after a first open. The key is the primary key, so a second call
  // in one test would fail.
  void set_default() {
    ASSERT_TRUE(library_.execute_batch("INSERT INTO app_settings VALUES ('autostart_default','linux')"));
  }

  static db::Connection open_memory() { return MUST(db::Connection::open_in_memory()); }
  db::Connection library_ = open_memory();
};

TEST_F(MendAutostart, FirstOpenTurnsItOnOnceAndRecordsIt) {
  shell::mend_autostart(library_);
  EXPECT_EQ(setting(), "linux");
  EXPECT_EQ(read_file(entry()), autostart_entry_text(exe_path()));
  // Turned off by the person: later opens leave it off.
  ASSERT_TRUE(shell::disable_autostart());
  // The recorded setting decides here, not the missing file: without it this call would write the
  // entry again.
  shell::mend_autostart(library_);
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(MendAutostart, RewritesStaleEntriesAndLeavesTurnedOffOnes) {
  const std::string fresh = autostart_entry_text(exe_path());
  // Rewriting depends on TryExec naming a program that is gone, or on the entry group being
  // absent. "no TryExec" stays as it is although its Exec names nothing that exists, and a
  // disabling key keeps the entry untouched even when it stands in another group.
  const struct {
    const char* name;
    std::string text;
    bool rewritten;
  } cases[] = {
      {"program gone", autostart_entry_text("/nonexistent/old tessalytack"), true},
      {"no entry group", "Exec=/nonexistent/tt\n", true},
      {"hidden", "[Desktop Entry]\nTryExec=/nonexistent/tt\nHidden=true\n", false},
      {"disabled in another group", "[Desktop Entry]\nTryExec=/nonexistent/tt\n[X]\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"program present", autostart_entry_text("/bin/sh"), false},
      {"no TryExec", "[Desktop Entry]\nExec=/nonexistent/tt\n", false},
  };
  // With the default recorded, the loop tests later opens, so a rewrite is due to the entry's text
  // and not to the first open.
  set_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(entry().parent_path());
    write_file(entry(), c.text);
    shell::mend_autostart(library_);
    EXPECT_EQ(read_file(entry()), c.rewritten ? fresh : c.text);
  }
}

TEST_F(MendAutostart, FailedFirstWriteIsRetriedAtTheNextOpen) {
  // A file where the autostart folder should be makes the write fail.
  std::filesystem::create_directories(xdg_.config_home());
  write_file(xdg_.config_home() / "autostart", "not a folder");
  shell::mend_autostart(library_);
  // Recording the default after a failed write would make the next open count as a later one, and
  // the entry would stay missing.
  EXPECT_EQ(setting(), std::nullopt);
  std::filesystem::remove(xdg_.config_home() / "autostart");
  shell::mend_autostart(library_);
  EXPECT_EQ(setting(), "linux");
  EXPECT_TRUE(shell::autostart_is_on());
}

} // namespace
} // namespace tessalytack::testing
