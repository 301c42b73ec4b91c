#include "transfer/write_text_file.hpp"

#include <cerrno>

namespace tessalytack::transfer {

std::expected<void, IoError> write_text_file(const std::filesystem::path& path, std::string_view bytes) {
  return files::replace(path, bytes);
}

ExportProblem export_problem(const IoError& error) {
  switch (error.code.value()) {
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
