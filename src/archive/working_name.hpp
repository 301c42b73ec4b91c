// The random part of the archive code's working names: a version-4 UUID as 32 lower-case
// hexadecimal digits without hyphens. Any thread.
#pragma once

#include "values/uid.hpp"

#include <algorithm>
#include <string>

namespace tessalytack::archive {

[[nodiscard]] inline std::string working_name_uuid() {
  std::string uuid = values::random_uuid_v4();
  std::erase(uuid, '-');
  return uuid;
}

} // namespace tessalytack::archive
