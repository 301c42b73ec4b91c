// The bodies of the commands that rebuild what the library derives from its bookmarks: the
// full-text index and the sort keys of the person's language. Blocking pool only, with the
// connection lock held for the whole rebuild.
#pragma once

#include "commands/body_answer.hpp"
#include "db/connection.hpp"

#include <string_view>

namespace tessalytack::commands {

// Answers the number of bookmarks indexed and asks the page to reload.
[[nodiscard]] BodyResult rebuild_search_index(db::Connection& connection);

// Answers whether the keys were rebuilt; the language is stored as given.
[[nodiscard]] BodyResult set_sort_language(db::Connection& connection, std::string_view language);

} // namespace tessalytack::commands
