/*
 * Answers the sidebar counts, the tags and the domains, each read from the database on every call
 * and turned into JSON; a failed read becomes the command's error, and no events are sent.
 */
#include "commands/overview_commands.hpp"

#include "base/try.hpp"
#include "library/counts.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {

BodyResult get_counts(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::sidebar_counts(connection)))));
}

BodyResult get_tags(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::tags_with_counts(connection)))));
}

BodyResult get_domains(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::domain_counts(connection)))));
}

} // namespace tessalytack::commands
