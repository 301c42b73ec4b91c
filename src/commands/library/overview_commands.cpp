/*
 * Reads summaries of the library and answers them as JSON, without events because nothing is
 * written. Three are direct conversions of one query; the cleaned tags are assembled row by row.
 */
#include "commands/library/overview_commands.hpp"

#include "base/try.hpp"
#include "library/bookmarks/counts.hpp"
#include "library_db/settings.hpp"
#include "lists/collapse_whitespace.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {

BodyResult get_counts(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::sidebar_counts(connection)))));
}

BodyResult get_tags(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::tags_with_counts(connection)))));
}

BodyResult get_cleaned_tags(db::Connection& connection) {
  const auto rows = TRY(via_sqlite(library_db::settings_matching(connection)));
  Json entries = Json::array();
  // Each view gets the stored entry as well as its name with whitespace collapsed, so the original
  // is still at hand. Without rows the answer is an empty array, not null.
  for (const library_db::StoredActivityRow& row : rows)
    entries.push_back(
        records::to_json(records::activity_view(row.key, row.entry, lists::collapse_whitespace(row.entry.name))));
  return answer(std::move(entries));
}

BodyResult get_domains(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::domain_counts(connection)))));
}

} // namespace tessalytack::commands
