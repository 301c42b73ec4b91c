// Generates a large library file for benchmarks: bookmarks with titles in several scripts, tags,
// a three-level collection tree, duplicate addresses and a trash. Deterministic for one seed.
// The calling thread owns the connection it answers.
#pragma once

#include "db/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessalytack::bench {

struct LibraryShape {
  std::size_t bookmarks = 100'000;
  std::size_t tags = 2'000;
  // Spread over three levels: a twentieth at the top, a fifth below them, the rest below those.
  std::size_t collections = 300;
  // Share of bookmarks whose address has the URL key of another one.
  double duplicate_share = 0.05;
  std::size_t trashed = 10'000;
  std::uint32_t seed = 42;
  // The upkeep of the text index and the sort keys runs for each row as it is written, as it does
  // when the program adds a bookmark, rather than once over all of them at the end.
  bool indexed_row_by_row = false;
};

// The words titles are made of, by script; benchmarks pick their search words from them.
[[nodiscard]] const std::vector<std::vector<std::string>>& generator_words();

// Writes a new library file at `path` (which must not exist) with the library's SQL functions,
// migrated to the current schema and filled, and answers its open connection.
[[nodiscard]] db::Connection generate_library(const std::filesystem::path& path, const LibraryShape& shape = {});

// Generates the library at `library` (its folder made) with `bookmarks` bookmarks, a tenth of
// them in the trash, and `pages` offline copies of 40 kB of text and an 8 kB picture each, as
// the offline copies keep them.
void generate_library_with_pages(const std::filesystem::path& library, std::size_t bookmarks, std::size_t pages);

// A fresh folder under the system's temp folder, named after `stem`.
[[nodiscard]] std::filesystem::path make_bench_folder(const std::string& stem);

} // namespace tessalytack::bench
