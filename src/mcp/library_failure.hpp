// The one sentence an AI assistant is given for a failure of the library database. Pure; any
// thread.
#pragma once

#include "db/error.hpp"

#include <string>

namespace tessalytack::mcp {

inline constexpr std::string_view kNoSuchBookmark = "Tessaly Tack has no such bookmark outside the trash.";

// A lookup that found no row names the missing bookmark; every other failure names its error
// code, chosen as the command error record chooses it.
[[nodiscard]] std::string library_failure_text(const db::DbError& error);

} // namespace tessalytack::mcp
