// What follows a link being saved, shared by every way of saving one: a link new to the library is
// announced as created and its page preview fetched apart from the answer; a link taken out of
// the trash is announced as changed. Any thread of the task runtime.
#pragma once

#include "commands/app.hpp"
#include "library_db/db_state.hpp"
#include "records/library.hpp"

#include <memory>

namespace tessalytack::commands {

void announce_saved_link(const App& app, std::shared_ptr<library_db::DbState> state, const records::Bookmark& bookmark);

void emit_bookmark_changed(const App& app, const records::Bookmark& bookmark);

} // namespace tessalytack::commands
