// check_layers ROOT: holds every quoted #include of the sources under ROOT against the layer
// table in ROOT/CONTRIBUTING.md. Prints one line per include that breaks it and exits 1 then.
#include "layer_rules.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  using namespace tessalytack::layers;
  if (argc != 2) {
    fmt::print(stderr, "usage: check_layers ROOT\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::ifstream in(root / "CONTRIBUTING.md");
  if (!in) {
    fmt::print(stderr, "check_layers: {}: cannot read\n", (root / "CONTRIBUTING.md").string());
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto table = parse_layer_table(text.str());
  if (!table) {
    fmt::print(stderr, "check_layers: CONTRIBUTING.md: {}\n", table.error());
    return 2;
  }
  const auto violations = check_layers(root, *table);
  for (const auto& violation : violations)
    fmt::print("{}\n", describe(violation));
  return violations.empty() ? 0 : 1;
}
