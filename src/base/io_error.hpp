// The failure of a file-system call: the system's error number, described the way the person
// and the error record see it. Plain value; any thread.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tessalytack {

struct IoError {
  std::error_code code;

  static IoError from_errno(int number = errno) { return IoError{std::error_code(number, std::generic_category())}; }

  // "Permission denied (os error 13)": the system's text, then its number, so a report can be
  // traced back to the call.
  std::string describe() const { return fmt::format("{} (os error {})", code.message(), code.value()); }
};

} // namespace tessalytack
