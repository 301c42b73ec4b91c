// The layer rule of the sources: which folder may include which. The table lives in
// CONTRIBUTING.md; check_layers reads it from there and holds every quoted #include of the
// project's sources against it. Any thread; pure functions over files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::layers {

// One row of the table: the folders (or single files) at one level. "src/*" stands for the
// files directly in src/, a folder for every file at any depth below it.
struct LayerRow {
  std::vector<std::string> entries;
};

// System headers kept behind a wall: each names a header ("sqlite3.h") or the start of the
// headers' names ("curl/", "glib"), and only files of the folders may include them.
struct HeaderWall {
  std::vector<std::string> headers;
  std::vector<std::string> folders;
};

// Rows from the lowest up. A file may include a file of its own entry, of any entry in a lower
// row, or of another entry in its own row. The walls hold for src/ and sync/ only: tests, tools
// and benchmarks include what they check.
struct LayerTable {
  std::vector<LayerRow> rows;
  std::vector<HeaderWall> walls;
};

// Reads the table from the Markdown text: the lines between "<!-- layers -->" and
// "<!-- /layers -->", one table row per line, the second cell listing the entries in backticks;
// then the walls, when there are any, between "<!-- system headers -->" and
// "<!-- /system headers -->", the first cell naming the headers and the second the folders.
[[nodiscard]] std::expected<LayerTable, std::string> parse_layer_table(std::string_view markdown);

struct Violation {
  std::string file;     // relative to the root, with '/'
  int line = 0;         // 1-based
  std::string included; // as written; a system header in its angle brackets
  std::string reason;
};

// Every quoted #include of the C++ files under src/, sync/, tools/, tests/ and bench/ of `root`
// that breaks the table: one pointing to a higher row, one that names no file, and every file in
// a folder the table does not name; and every #include <…> in src/ and sync/ of a walled header
// outside its folders.
[[nodiscard]] std::vector<Violation> check_layers(const std::filesystem::path& root, const LayerTable& table);

// "file:line: #include "x": reason".
[[nodiscard]] std::string describe(const Violation& violation);

} // namespace tessalytack::layers
