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

// Rows from the lowest up. A file may include a file of its own entry, of any entry in a lower
// row, or of another entry in its own row.
struct LayerTable {
  std::vector<LayerRow> rows;
};

// Reads the table from the Markdown text: the lines between "<!-- layers -->" and
// "<!-- /layers -->", one table row per line, the second cell listing the entries in backticks.
[[nodiscard]] std::expected<LayerTable, std::string> parse_layer_table(std::string_view markdown);

struct Violation {
  std::string file;     // relative to the root, with '/'
  int line = 0;         // 1-based
  std::string included; // as written
  std::string reason;
};

// Every quoted #include of the C++ files under src/, sync/, tools/, tests/ and bench/ of `root`
// that breaks the table: one pointing to a higher row, one that names no file, and every file in
// a folder the table does not name.
[[nodiscard]] std::vector<Violation> check_layers(const std::filesystem::path& root, const LayerTable& table);

// "file:line: #include "x": reason".
[[nodiscard]] std::string describe(const Violation& violation);

} // namespace tessalytack::layers
