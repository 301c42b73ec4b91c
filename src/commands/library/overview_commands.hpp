// The bodies of the commands that describe the library as a whole: the sidebar counts, the tags
// in use, the tag names the cleanup repaired and the sites of the live bookmarks. Read-only. Blocking pool only, with
// the connection lock held.
#pragma once

#include "commands/body_answer.hpp"
#include "db/connection.hpp"

namespace tessalytack::commands {

[[nodiscard]] BodyResult get_counts(db::Connection& connection);
[[nodiscard]] BodyResult get_tags(db::Connection& connection);
// The cleanup's log, newest first, each former name shown with the characters it lost.
[[nodiscard]] BodyResult get_cleaned_tags(db::Connection& connection);
[[nodiscard]] BodyResult get_domains(db::Connection& connection);

} // namespace tessalytack::commands
