/*
 * Turns the marked Markdown tables into ranked rows and header walls, then holds the includes of a
 * source tree against them. A row's index is its rank: parse_layer_table keeps the rows in the
 * order of the text, and check_file compares the index of the including file's row with that of
 * the included one. check_layers walks the top folders and hands each source to check_file, which
 * resolves quoted includes on disk. Broken rules are collected as violations and the scan goes on,
 * while a malformed table stops the parse with an error text.
 */
#include "layer_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <regex>
#include <system_error>
#include <utility>

namespace tessalytack::layers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpen = "<!-- layers -->";
constexpr std::string_view kClose = "<!-- /layers -->";
constexpr std::string_view kWallsOpen = "<!-- system headers -->";
constexpr std::string_view kWallsClose = "<!-- /system headers -->";
constexpr std::array<std::string_view, 5> kSourceFolders = {"src", "sync", "tools", "tests", "bench"};

bool is_source(const fs::path& path) {
  const auto extension = path.extension();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h";
}

// The row of `relative` (a path below the root, with '/'), or none when no entry names it. A
// folder entry covers its whole subtree; the longest one wins, so a subfolder can sit in
// another row than its parent.
std::optional<std::size_t> row_of(const LayerTable& table, std::string_view relative) {
  const auto slash = relative.rfind('/');
  // A file directly in the root has an empty parent.
  const std::string_view parent = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
  std::optional<std::size_t> found;
  std::size_t best = 0;
  for (std::size_t row = 0; row < table.rows.size(); ++row) {
    for (const auto& entry : table.rows[row].entries) {
      // Zero means no match: the test below is strict, so it can never replace a find.
      std::size_t length = 0;
      if (entry == relative) {
        // The largest possible length, so an entry naming the file itself beats every folder
        // entry.
        length = std::string::npos;
      } else if (entry.ends_with("/*")) {
        if (parent == std::string_view(entry).substr(0, entry.size() - 2))
          length = entry.size();
      } else if (relative.starts_with(entry) && relative.size() > entry.size() && relative[entry.size()] == '/') {
        length = entry.size();
      }
      // On a tie, as when two rows repeat an entry, the earlier and so lower row keeps the file.
      if (length > best) {
        best = length;
        found = row;
      }
    }
  }
  return found;
}

// Where a quoted include is looked up, in the compiler's order: the includer's own folder, then
// the include paths its target has.
std::vector<fs::path> search_folders(const fs::path& root, const fs::path& includer, std::string_view top) {
  // The order matters: when two of these folders hold a file of the same name, the first one
  // decides which row the include is charged to.
  std::vector<fs::path> folders{includer.parent_path()};
  if (top == "tests")
    folders.push_back(root / "tests");
  folders.push_back(root / "src");
  folders.push_back(root);
  return folders;
}

std::string relative_text(const fs::path& root, const fs::path& path) {
  // An include found through "..", such as src/io/../net/a.hpp, becomes src/net/a.hpp, the form
  // the table's entries are matched against. This works on the text alone and follows no links on
  // disk.
  return fs::path(path).lexically_normal().lexically_relative(root).generic_string();
}

bool is_within(std::string_view relative, std::string_view folder) {
  // The slash test keeps "src/io" from covering src/iox/a.cpp; the folder's own name is not within
  // itself.
  return relative.starts_with(folder) && relative.size() > folder.size() && relative[folder.size()] == '/';
}

// Why `relative` may not include the system header, or none when it may.
std::optional<std::string> wall_refusal(const LayerTable& table, std::string_view relative, std::string_view header) {
  for (const auto& wall : table.walls) {
    // Headers match by their start: "curl/" takes curl/curl.h, and "glib" takes both glib.h and
    // glib/gstdio.h.
    if (std::ranges::none_of(wall.headers, [&](const std::string& each) { return header.starts_with(each); }))
      continue;
    // The first wall that matches the header settles the matter either way; later walls are not
    // asked. Where two walls share a start of a name, their order in the table counts.
    if (std::ranges::any_of(wall.folders, [&](const std::string& folder) { return is_within(relative, folder); }))
      return std::nullopt;
    std::string folders;
    for (const auto& folder : wall.folders)
      folders += (folders.empty() ? "" : ", ") + folder;
    return fmt::format("this system header belongs to {} only", folders);
  }
  return std::nullopt;
}

// The entries in backticks of one table cell.
std::expected<std::vector<std::string>, std::string> cell_entries(std::string_view cell, std::string_view line) {
  std::vector<std::string> entries;
  // Each pass takes one pair of backticks and goes on after it: in "`a`, `b`" the first pair is at
  // 0 and 2, and the next search starts at 3. Text outside the pairs is ignored.
  for (std::size_t at = cell.find('`'); at != std::string_view::npos; at = cell.find('`', at)) {
    const auto stop = cell.find('`', at + 1);
    if (stop == std::string_view::npos)
      return std::unexpected(fmt::format("unclosed backtick in row \"{}\"", line));
    entries.emplace_back(cell.substr(at + 1, stop - at - 1));
    at = stop + 1;
  }
  return entries;
}

// The first two cells of each table line between the marks, in backticks; lines without entries
// in either (the header, its rule) are left out.
std::expected<std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>, std::string>
table_lines(std::string_view markdown, std::string_view open_mark, std::string_view close_mark) {
  const auto open = markdown.find(open_mark);
  const auto close = markdown.find(close_mark);
  // Refusing a closing mark before the opening one also keeps the length computed below from
  // wrapping around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::unexpected(fmt::format("no table between \"{}\" and \"{}\"", open_mark, close_mark));
  std::string_view body = markdown.substr(open + open_mark.size(), close - open - open_mark.size());
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> lines;
  while (!body.empty()) {
    const auto end = body.find('\n');
    // Without a further newline, end is npos and substr gives all that remains; the body is then
    // emptied, which ends the loop.
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (!line.starts_with('|'))
      continue;
    const auto first = line.find('|', 1);
    if (first == std::string_view::npos)
      continue;
    const auto second = line.find('|', first + 1);
    auto left = cell_entries(line.substr(1, first - 1), line);
    // In "| 1 | `src` | io |" the right cell is " `src` ". When the row has no third bar, second
    // is npos and the length becomes huge, but substr stops at the end of the line, so the cell is
    // still read.
    auto right = cell_entries(line.substr(first + 1, second - first - 1), line);
    if (!left)
      return std::unexpected(left.error());
    if (!right)
      return std::unexpected(right.error());
    if (!left->empty() || !right->empty())
      lines.emplace_back(std::move(*left), std::move(*right));
  }
  return lines;
}

// Reads the file line by line as text, without preprocessing, so an #include inside an inactive
// #if is checked as well. The top folder decides both the search paths and whether the walls
// apply.
void check_file(const fs::path& root, const fs::path& file, std::string_view top, const LayerTable& table,
                std::vector<Violation>& out) {
  const std::string name = relative_text(root, file);
  const auto own_row = row_of(table, name);
  if (!own_row) {
    out.push_back({name, 0, "", "its folder is not in the layer table"});
    return;
  }
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  static const std::regex system_line(R"(^\s*#\s*include\s*<([^>]+)>)");
  const bool walled = top == "src" || top == "sync";
  std::ifstream in(file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::smatch match;
    // Outside src and sync an angle-bracket line falls through to the quoted pattern, does not
    // match it and is skipped.
    if (walled && std::regex_search(line, match, system_line)) {
      if (const auto refusal = wall_refusal(table, name, match[1].str()))
        out.push_back({name, number, "<" + match[1].str() + ">", *refusal});
      continue;
    }
    if (!std::regex_search(line, match, include_line))
      continue;
    const std::string included = match[1].str();
    std::optional<fs::path> target;
    for (const auto& folder : search_folders(root, file, top)) {
      std::error_code error;
      // With an error code, a path that does not exist simply counts as no file instead of
      // throwing.
      if (fs::is_regular_file(folder / included, error)) {
        target = folder / included;
        break;
      }
    }
    if (!target) {
      // A header from outside these folders must therefore stand in angle brackets.
      out.push_back({name, number, included, "names no file of the project"});
      continue;
    }
    const std::string target_name = relative_text(root, *target);
    const auto target_row = row_of(table, target_name);
    if (!target_row) {
      out.push_back({name, number, included, fmt::format("{} is in no folder of the layer table", target_name)});
    } else if (*target_row > *own_row) {
      // Row numbers are printed from 1. They count the rows that have entries, not the level
      // written in the table's first cell.
      out.push_back({name, number, included,
                     fmt::format("{} is in a higher layer (row {}) than this file (row {})", target_name,
                                 *target_row + 1, *own_row + 1)});
    }
  }
}

} // namespace

std::expected<LayerTable, std::string> parse_layer_table(std::string_view markdown) {
  const auto rows = table_lines(markdown, kOpen, kClose);
  if (!rows)
    return std::unexpected(rows.error());
  LayerTable table;
  // A row is "| level | `a`, `b` | what lives there |".
  for (const auto& [level, entries] : *rows)
    if (!entries.empty())
      table.rows.push_back({entries});
  if (table.rows.empty())
    return std::unexpected("the layer table has no rows");
  // The walls are optional, but once their opening mark is there, a missing closing mark is an
  // error.
  if (markdown.find(kWallsOpen) == std::string_view::npos)
    return table;
  const auto walls = table_lines(markdown, kWallsOpen, kWallsClose);
  if (!walls)
    return std::unexpected(walls.error());
  // A wall is "| `curl/` | `src/io`, `src/net` |".
  for (const auto& [headers, folders] : *walls) {
    // Lines with both cells empty were dropped by table_lines, so only a half-filled row gets
    // here. Without folders a wall would refuse every file, and without headers it would match
    // nothing.
    if (headers.empty() || folders.empty())
      return std::unexpected("a system header row names no header or no folder");
    table.walls.push_back({headers, folders});
  }
  return table;
}

std::vector<Violation> check_layers(const fs::path& root, const LayerTable& table) {
  std::vector<Violation> out;
  for (const auto top : kSourceFolders) {
    std::error_code error;
    if (!fs::is_directory(root / top, error))
      continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      // Committed data (tests/fixtures) holds no sources of ours.
      if (entry.is_regular_file() && is_source(entry.path()) &&
          !relative_text(root, entry.path()).starts_with("tests/fixtures/"))
        files.push_back(entry.path());
    }
    // Directory iteration has no set order; sorting keeps the report the same from run to run.
    std::ranges::sort(files);
    for (const auto& file : files)
      check_file(root, file, top, table, out);
  }
  return out;
}

std::string describe(const Violation& violation) {
  if (violation.line == 0)
    return fmt::format("{}: {}", violation.file, violation.reason);
  // A system header carries its own angle brackets, so it is printed without the quotes added
  // below.
  if (violation.included.starts_with('<'))
    return fmt::format("{}:{}: #include {}: {}", violation.file, violation.line, violation.included, violation.reason);
  return fmt::format("{}:{}: #include \"{}\": {}", violation.file, violation.line, violation.included,
                     violation.reason);
}

} // namespace tessalytack::layers
