// The failure of a file-system call: the system's error number, described the way the person
// and the error record see it, and the file or folder the call concerned, for diagnostics.
// Plain value; any thread.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tessalytack {

struct IoError {
  std::error_code code;
  // The file or folder of the failed call; empty when it named none.
  std::filesystem::path path;

  static IoError from_errno(int number = errno) {
    return IoError{std::error_code(number, std::generic_category()), {}};
  }
  // errno is read before the path is copied.
  static IoError at(const std::filesystem::path& path, int number = errno) {
    return IoError{std::error_code(number, std::generic_category()), path};
  }

  // "Permission denied (os error 13)": the system's text, then its number, so a report can be
  // traced back to the call.
  std::string describe() const { return fmt::format("{} (os error {})", code.message(), code.value()); }
  // The same, after the path when there is one: for the program's own reports.
  std::string diagnostic() const {
    return path.empty() ? describe() : fmt::format("{}: {}", path.string(), describe());
  }
};

} // namespace tessalytack
