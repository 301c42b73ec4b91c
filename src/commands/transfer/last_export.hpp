// The path of the last file that an export or a list save wrote, shared by the commands that
// write files and by the one that shows it in the file manager. Empty at start-up; replaced,
// never cleared. Any thread.
#pragma once

#include "base/guarded.hpp"

#include <filesystem>
#include <optional>

namespace tessalytack::commands {

struct LastExport {
  Guarded<std::optional<std::filesystem::path>> last;
};

} // namespace tessalytack::commands
