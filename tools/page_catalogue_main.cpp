// page_catalogue: writes what the page may rely on as the program has it: program.json (the
// served commands and their argument keys, the event names, the content-security policy, the
// capabilities record) and, beside it, programRecords.ts (the types of the records the page reads).
//   page_catalogue --write FILE  writes FILE (ui/src/ipc/program.json) and programRecords.ts beside it
//   page_catalogue --check FILE  says what the two files lack or have wrong, and exits 1 if anything
#include "page_catalogue.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tessalytack::catalogue;
namespace fs = std::filesystem;

int usage() {
  fmt::print(stderr, "usage: page_catalogue --write FILE | --check FILE\n");
  return 2;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out)
    fmt::print(stderr, "page_catalogue: could not write {}\n", path.string());
  return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return usage();
  const std::string_view mode = argv[1];
  const fs::path catalogue_path = argv[2];
  const fs::path records_path = catalogue_path.parent_path() / "programRecords.ts";
  const Json catalogue = program_catalogue();
  const std::string records = record_types_text();
  if (mode == "--write")
    return write_text(catalogue_path, catalogue_text(catalogue)) && write_text(records_path, records) ? 0 : 1;
  if (mode != "--check")
    return usage();
  std::vector<std::string> differences;
  if (const auto text = read_text(catalogue_path)) {
    for (const std::string& difference : catalogue_differences(catalogue, *text))
      differences.push_back(fmt::format("{}: {}", catalogue_path.string(), difference));
  } else {
    differences.push_back(fmt::format("{}: cannot be read", catalogue_path.string()));
  }
  if (read_text(records_path) != records)
    differences.push_back(fmt::format("{}: not the types the program's record forms give", records_path.string()));
  if (differences.empty())
    return 0;
  for (const std::string& difference : differences)
    fmt::print(stderr, "{}\n", difference);
  fmt::print(stderr, "page_catalogue: write them anew with page_catalogue --write {}, then mend the page\n",
             catalogue_path.string());
  return 1;
}
