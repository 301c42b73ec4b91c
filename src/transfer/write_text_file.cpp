/*
 * Maps the chosen readers to a file mode, leaves the writing to files::replace and sorts its
 * errors into cases for the person.
 */
#include "transfer/write_text_file.hpp"

#include <cerrno>

namespace tessalytack::transfer {

files::ReplaceOptions chosen_file_options(Readers readers) {
  if (readers == Readers::owner)
    return {.mode = files::kOwnerOnly};
  return {};
}

std::expected<void, IoError> write_text_file(const std::filesystem::path& path, std::string_view bytes,
                                             Readers readers) {
  return files::replace(path, bytes, chosen_file_options(readers));
}

ExportProblem export_problem(const IoError& error) {
  switch (error.code.value()) {
  // A read-only file system counts as missing permission, and a used-up quota as a full disk.
  case EACCES:
  case EPERM:
  case EROFS:
    return ExportProblem::no_permission;
  case ENOSPC:
  case EDQUOT:
    return ExportProblem::disk_full;
  default:
    return ExportProblem::other;
  }
}

} // namespace tessalytack::transfer
