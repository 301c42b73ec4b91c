/*
 * Turns whatever exception left a command body into one error record, adding the exception's own
 * text when it is a std::exception.
 */
#include "commands/command.hpp"

#include <string>

namespace tessalytack::commands::detail {

error::CommandError error_from_exception(std::exception_ptr failure) {
  std::string message = "the command failed";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& thrown) {
    message += ": ";
    message += thrown.what();
  } catch (...) {
  }
  return error::error_from_join(message);
}

} // namespace tessalytack::commands::detail
