// What follows a link being saved from outside, shared by every way of saving one, and the change
// events other areas send with the same functions. Called once the save is committed and the
// connection lock let go; any thread of the task runtime. A failure to emit is ignored.
#pragma once

#include "capture/capture_save.hpp"
#include "commands/app.hpp"
#include "library_db/db_state.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace tessalytack::commands {

// How the page preview of a link new to the library is stored once fetched.
enum class PreviewFill {
  // A capture: the page's title only while the bookmark has the revision it was saved with, its
  // other metadata wherever the page has it.
  captured,
  // Typed in the add dialog, which sent what it found: only what the bookmark still lacks.
  typed,
};

// The event the outcome calls for, if any: "created" for a restored or new bookmark, "updated"
// when the save only put it on the reading list; none for a link left as it was.
[[nodiscard]] std::optional<records::ChangeEvent> saved_link_change(const capture::CaptureOutcome& outcome);

// Emits that event and, for a bookmark new to the library, starts its preview task; a restored
// bookmark keeps what it had and is not fetched.
void announce_saved_link(const App& app, std::shared_ptr<library_db::DbState> state,
                         const capture::CaptureOutcome& outcome, PreviewFill fill = PreviewFill::captured);

// One `bookmark-changed` of the kind, with the bookmark's id and revision.
void emit_bookmark_changed(const App& app, records::ChangeKind kind, const records::Bookmark& bookmark);

// Each bookmark as "updated": one as `bookmark-changed`, several as one `bookmarks-changed` in the
// given order, none as nothing.
void emit_bookmark_changes(const App& app, std::span<const records::Bookmark> bookmarks);

// Bookmarks deleted for good, given as (id, last revision): one `bookmarks-changed` of "deleted"
// changes, each with the revision plus one and no bookmark.
void emit_bookmarks_changed(const App& app, std::span<const std::pair<std::int64_t, std::int64_t>> deleted);

} // namespace tessalytack::commands
