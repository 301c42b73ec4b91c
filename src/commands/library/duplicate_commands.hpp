// The bodies of the duplicate commands: the groups of live bookmarks that share a URL key, and
// the dismissals that hide a group, and merging groups into their kept bookmarks. Blocking pool
// only, with the connection lock held (and the journal lock after it for a merge).
#pragma once

#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/edits.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace tessalytack::commands {

// Keys the rows that lack one first; a failure of that is no reason not to list.
[[nodiscard]] BodyResult get_duplicates(db::Connection& connection);

// Both answer the number of dismissal rows added or removed and tell the page the groups changed,
// also when the number is 0.
[[nodiscard]] BodyResult dismiss_duplicates(db::Connection& connection, std::string_view key,
                                            std::span<const std::int64_t> ids);
[[nodiscard]] BodyResult undismiss_duplicates(db::Connection& connection, std::string_view key,
                                              std::span<const std::int64_t> ids);

// Announces the bookmarks the merge answers: each kept one and the others it sent to the trash.
[[nodiscard]] BodyResult merge_duplicates(library::UndoJournal& journal, db::Connection& connection,
                                          std::span<const records::MergeGroup> groups);

} // namespace tessalytack::commands
