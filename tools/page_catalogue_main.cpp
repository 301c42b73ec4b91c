// page_catalogue: writes what the page may rely on (the served commands and their argument keys,
// the event names, the content-security policy, the capabilities record) as the program has it.
//   page_catalogue              prints it
//   page_catalogue --write FILE writes it to FILE (ui/src/ipc/program.json)
//   page_catalogue --check FILE says what FILE lacks or has wrong, and exits 1 if anything
#include "page_catalogue.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace tessalytack::catalogue;

int usage() {
  fmt::print(stderr, "usage: page_catalogue [--write FILE | --check FILE]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  const Json catalogue = program_catalogue();
  if (argc == 1) {
    fmt::print("{}", catalogue_text(catalogue));
    return 0;
  }
  if (argc != 3)
    return usage();
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  if (mode == "--write") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << catalogue_text(catalogue);
    out.close();
    if (!out) {
      fmt::print(stderr, "page_catalogue: could not write {}\n", path);
      return 1;
    }
    return 0;
  }
  if (mode != "--check")
    return usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "page_catalogue: could not read {}\n", path);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto differences = catalogue_differences(catalogue, text.str());
  if (differences.empty())
    return 0;
  for (const std::string& difference : differences)
    fmt::print(stderr, "{}: {}\n", path, difference);
  fmt::print(stderr, "page_catalogue: write it anew with page_catalogue --write {}, then mend the page's catalogue\n",
             path);
  return 1;
}
