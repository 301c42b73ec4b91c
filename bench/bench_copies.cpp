/*
 * Generates one library and copies it with VACUUM INTO over the connection kept open on it, so
 * each benchmark starts from the same rows without generating them again.
 */
#include "bench_copies.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library_state/library_connection.hpp"

#include <system_error>

namespace tessalytack::bench {

TemplateLibrary::TemplateLibrary(const std::string& stem, const LibraryShape& shape)
    : folder_(make_bench_folder(stem)), template_(generate_library(folder_ / "template.db", shape)) {}

TemplateLibrary::~TemplateLibrary() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

db::Connection TemplateLibrary::copy(const std::string& name) {
  const std::filesystem::path path = folder_ / (name + ".db");
  std::error_code ignored;
  // VACUUM INTO refuses a target that already holds data, and an old log must not be left beside
  // the new file.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix, ignored);
  MUST(db::execute(template_, "VACUUM INTO ?1", path.string()));
  // Opened as the program opens its library.
  return MUST(library_state::open_library_connection(path, db::OpenMode::ReadWrite));
}

} // namespace tessalytack::bench
