// The layer check on small source trees in a temp folder, and the project's own table.
#include "tools/layer_rules.hpp"

#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessalytack::layers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTable = R"(# Layers
<!-- layers -->
| Row | Folders | What |
|---|---|---|
| 1 | `src/base` | plumbing |
| 2 | `src/db`, `src/*` | two peers |
| 3 | `src/library/journal` | a subfolder below its parent |
| 4 | `src/model` | above the journal |
| 5 | `src/library` | the rest of the folder |
| 6 | `tests` | everything above |
<!-- /layers -->
)";

// The parent folders come first, since ofstream creates none. Writing to an existing path replaces
// its content, which lets a test change a tree it has already checked. The stream is a temporary,
// so the file is closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Keeps the order in which check_layers reports, so the ElementsAre checks below fix that order as
// well as the wording.
std::vector<std::string> described(const fs::path& root, const LayerTable& table) {
  std::vector<std::string> lines;
  for (const auto& violation : check_layers(root, table))
    lines.push_back(describe(violation));
  return lines;
}

// The tables of the project's own CONTRIBUTING.md.
std::expected<LayerTable, std::string> project_table() {
  // A file that cannot be opened leaves the text empty; the error, if parsing gives one, is for
  // the caller to check.
  std::ifstream in(fs::path(TT_SOURCE_DIR) / "CONTRIBUTING.md");
  std::stringstream text;
  text << in.rdbuf();
  return parse_layer_table(text.str());
}

TEST(LayerTable, ReadsTheRowsBetweenTheMarks) {
  const auto table = parse_layer_table(kTable);
  ASSERT_TRUE(table) << table.error();
  // The heading and the line of dashes do not count as rows.
  ASSERT_EQ(table->rows.size(), 6U);
  // Index 1 is the row numbered 2; one cell can name several folders, and the backticks are
  // stripped.
  EXPECT_THAT(table->rows[1].entries, ::testing::ElementsAre("src/db", "src/*"));
  // Each text breaks one rule: the marks must be there, a row must name a folder in backticks, and
  // a backtick must be closed.
  for (const std::string_view broken : {"no marks at all", "<!-- layers -->\n| 1 | none |\n<!-- /layers -->",
                                        "<!-- layers -->\n| 1 | `src/base |\n<!-- /layers -->"})
    EXPECT_FALSE(parse_layer_table(broken)) << broken;
}

TEST(LayerCheck, RefusesEveryIncludeAgainstTheTable) {
  // Inside tessalytack, the plain name testing means tessalytack::testing, so GoogleTest's own
  // names need the leading colons here.
  testing::TempDir dir;
  const fs::path root = dir.path();
  // Allowed: own folder, lower rows, a peer in the same row, a same-folder include without a
  // folder, a subfolder in its own row, tests on anything.
  write(root / "src/base/try.hpp", "#pragma once\n#include <string>\n");
  write(root / "src/db/connection.hpp", "#include \"base/try.hpp\"\n#include \"capabilities.hpp\"\n");
  write(root / "src/capabilities.hpp", "#include \"db/connection.hpp\"\n");
  write(root / "src/library/journal/journal.hpp", "#include \"db/connection.hpp\"\n");
  write(root / "src/model/state.hpp", "#include \"library/journal/journal.hpp\"\n");
  // The second path is relative to the file's own folder and leads to
  // src/library/journal/journal.hpp. Both includes go down, from row 5 to rows 4 and 3.
  write(root / "src/library/edits.hpp", "#include \"model/state.hpp\"\n#include \"journal/journal.hpp\"\n");
  // From a test, support/fixture.hpp is found under tests; the same include from src/db below
  // names no file.
  write(root / "tests/db/connection_test.cpp", "#include \"library/edits.hpp\"\n#include \"support/fixture.hpp\"\n");
  write(root / "tests/support/fixture.hpp", "#pragma once\n");
  // The tree has to pass before the bad files go in, so that the lines expected later come from
  // those files alone.
  ASSERT_THAT(described(root, *parse_layer_table(kTable)), ::testing::IsEmpty());

  // Refused: upward includes (to a higher row, to the parent folder's row above a subfolder), an
  // include that names no file, a folder the table lacks, and tests' fixtures seen from src.
  write(root / "src/base/diag.hpp", "#include <cstdio>\n#include \"db/connection.hpp\"\n");
  write(root / "src/library/journal/fields.hpp", "#include \"library/edits.hpp\"\n");
  write(root / "src/db/rows.hpp", "#include \"db/missing.hpp\"\n#include \"support/fixture.hpp\"\n");
  // base/try.hpp exists and is in the lowest row, so the include is not the trouble: src/web has
  // no row. That is reported once for the file, without a line number.
  write(root / "src/web/fetch.cpp", "#include \"base/try.hpp\"\n");
  EXPECT_THAT(described(root, *parse_layer_table(kTable)),
              ::testing::ElementsAre(
                  "src/base/diag.hpp:2: #include \"db/connection.hpp\": src/db/connection.hpp is in a higher layer "
                  "(row 2) than this file (row 1)",
                  "src/db/rows.hpp:1: #include \"db/missing.hpp\": names no file of the project",
                  "src/db/rows.hpp:2: #include \"support/fixture.hpp\": names no file of the project",
                  "src/library/journal/fields.hpp:1: #include \"library/edits.hpp\": src/library/edits.hpp is in a "
                  "higher layer (row 5) than this file (row 3)",
                  "src/web/fetch.cpp: its folder is not in the layer table"));
}

// An entry with a slash covers a folder, as curl/ does curl/curl.h, while glib works as a prefix
// and also takes in glib-object.h and glibmm.h. The backticked glib in the last column is there to
// show that this column is not read for entries.
constexpr std::string_view kWalls = R"(
<!-- system headers -->
| Headers | Folders | Why |
|---|---|---|
| `sqlite3.h` | `src/db` | the wrapper |
| `curl/`, `glib` | `src/io`, `src/net` | two owners; `glib` stands for a family |
<!-- /system headers -->
)";

TEST(LayerTable, ReadsTheHeaderWallsWhenThereAreAny) {
  const auto table = parse_layer_table(std::string(kTable) + std::string(kWalls));
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->walls.size(), 2U);
  EXPECT_THAT(table->walls[1].headers, ::testing::ElementsAre("curl/", "glib"));
  EXPECT_THAT(table->walls[1].folders, ::testing::ElementsAre("src/io", "src/net"));
  // Walls are optional: without their marks the table still parses and the list is empty.
  EXPECT_THAT(parse_layer_table(kTable)->walls, ::testing::IsEmpty());
  // Once the opening mark is there, the section must be well formed. These fail on an empty folder
  // cell, an unclosed backtick and a missing closing mark.
  for (const std::string_view broken : {"<!-- system headers -->\n| `curl/` | |\n<!-- /system headers -->",
                                        "<!-- system headers -->\n| `curl/ | `src/io` |\n<!-- /system headers -->",
                                        "<!-- system headers -->\n| `curl/` | `src/io` |\n"})
    EXPECT_FALSE(parse_layer_table(std::string(kTable) + std::string(broken))) << broken;
}

TEST(LayerCheck, SystemHeadersStayBehindTheirWallsInTheSources) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  // The walls' own folders, headers no wall names, and tests, which include what they check.
  write(root / "src/db/statement.cpp", "#include <sqlite3.h>\n#include <string>\n");
  write(root / "tests/db/statement_test.cpp", "#include <sqlite3.h>\n#include <curl/curl.h>\n");
  ASSERT_THAT(described(root, *parse_layer_table(std::string(kTable) + std::string(kWalls))), ::testing::IsEmpty());

  // Blanks before and after the # are legal, so the second include must be caught too; the report
  // prints it in the plain form.
  write(root / "src/library/edits.cpp", "#include <sqlite3.h>\n  #  include <curl/curl.h>\n#include <glib-object.h>\n");
  write(root / "src/base/try.hpp", "#pragma once\n#include <glib.h>\n");
  // src/db owns sqlite3.h but not the glib family, so owning one wall gives no pass through
  // another.
  write(root / "src/db/connection.hpp", "#include <glibmm.h>\n");
  // The reports are ordered by path and then by line, not by when the files were written: src/base
  // comes first although src/library/edits.cpp was written before it.
  EXPECT_THAT(described(root, *parse_layer_table(std::string(kTable) + std::string(kWalls))),
              ::testing::ElementsAre("src/base/try.hpp:2: #include <glib.h>: this system header belongs to src/io, "
                                     "src/net only",
                                     "src/db/connection.hpp:1: #include <glibmm.h>: this system header belongs to "
                                     "src/io, src/net only",
                                     "src/library/edits.cpp:1: #include <sqlite3.h>: this system header belongs to "
                                     "src/db only",
                                     "src/library/edits.cpp:2: #include <curl/curl.h>: this system header belongs to "
                                     "src/io, src/net only",
                                     "src/library/edits.cpp:3: #include <glib-object.h>: this system header belongs "
                                     "to src/io, src/net only"));
}

// The project's own table refuses the upward include a lower layer might be tempted by: the
// SQLite wrapper reaching for the command dispatcher.
TEST(LayerCheck, TheProjectTableRefusesAnUpwardInclude) {
  const auto table = project_table();
  ASSERT_TRUE(table) << table.error();

  testing::TempDir dir;
  // First the allowed direction: the dispatcher may include the wrapper, so the table must accept
  // this pair of files.
  write(dir / "src/commands/dispatch.hpp", "#include \"db/connection.hpp\"\n");
  write(dir / "src/db/connection.hpp", "#pragma once\n");
  ASSERT_THAT(described(dir.path(), *table), ::testing::IsEmpty());
  // Now the two headers include each other, yet one line is expected, because the include from the
  // dispatcher down to the wrapper stays allowed.
  write(dir / "src/db/connection.hpp", "#include \"commands/dispatch.hpp\"\n");
  const auto lines = described(dir.path(), *table);
  ASSERT_EQ(lines.size(), 1U);
  // Only the start is compared, because the row numbers that follow depend on the project's table
  // and would change when a row is added.
  EXPECT_THAT(lines[0], ::testing::StartsWith("src/db/connection.hpp:1: #include \"commands/dispatch.hpp\": "
                                              "src/commands/dispatch.hpp is in a higher layer"));
}

// The project's own walls: libcurl for the HTTP client, SQLite for its wrapper, GIO for the desktop.
TEST(LayerCheck, TheProjectWallsKeepCurlSqliteAndGioInTheirFolders) {
  const auto table = project_table();
  ASSERT_TRUE(table) << table.error();

  testing::TempDir dir;
  write(dir / "src/net/service.cpp", "#include <curl/curl.h>\n");
  write(dir / "src/db/statement.cpp", "#include <sqlite3.h>\n");
  write(dir / "src/desktop/gnome_proxy.cpp", "#include <gio/gio.h>\n");
  // An empty result also shows that the project's table has a row for each of these three folders,
  // since a folder without one would be reported.
  ASSERT_THAT(described(dir.path(), *table), ::testing::IsEmpty());
  write(dir / "src/shell/updates.cpp", "#include <curl/curl.h>\n#include <gio/gio.h>\n");
  // The walls reach beyond src: a file under sync is held to them as well, unlike the files under
  // tests in the check above.
  write(dir / "sync/store/apply.cpp", "#include <sqlite3.h>\n");
  // The message names every owner of a wall, so src/io appears for curl although only src/net is
  // tried above.
  EXPECT_THAT(described(dir.path(), *table),
              ::testing::ElementsAre(
                  "src/shell/updates.cpp:1: #include <curl/curl.h>: this system header belongs to src/io, src/net only",
                  "src/shell/updates.cpp:2: #include <gio/gio.h>: this system header belongs to src/desktop only",
                  "sync/store/apply.cpp:1: #include <sqlite3.h>: this system header belongs to src/db only"));
}

} // namespace
} // namespace tessalytack::layers
