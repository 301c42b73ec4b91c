// A generated library kept as a template, and fresh copies of it for benchmarks that change or
// delete rows. The benchmark's thread.
#pragma once

#include "library_generator.hpp"

#include "db/connection.hpp"

#include <filesystem>
#include <string>

namespace tessalytack::bench {

class TemplateLibrary {
public:
  // Generates the template in a new folder; the folder is removed with the object.
  TemplateLibrary(const std::string& stem, const LibraryShape& shape);
  ~TemplateLibrary();
  TemplateLibrary(const TemplateLibrary&) = delete;
  TemplateLibrary& operator=(const TemplateLibrary&) = delete;

  db::Connection& connection() { return template_; }

  // A new file with the template's rows, opened as the program opens the library; a copy of the
  // same name made before is replaced.
  [[nodiscard]] db::Connection copy(const std::string& name);

private:
  std::filesystem::path folder_;
  db::Connection template_;
};

} // namespace tessalytack::bench
