/*
 * Turns collection operations on the connection into answers for the page. The listing, the next
 * id and the creation answer with a value, while renaming, restyling and moving share one helper
 * that answers null. Creating and those three can be refused with a collection error, which is
 * translated into a command error; the other calls report database failures through via_sqlite.
 * Only the deletion attaches an event.
 */
#include "commands/library/collection_commands.hpp"

#include "base/try.hpp"
#include "error/collection_command_error.hpp"
#include "library/collections/collection_moves.hpp"
#include "library/collections/collections.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {
namespace {

// A collection operation's outcome as an answer of null.
BodyResult nothing_or_refusal(const std::expected<void, library::CollectionError>& done) {
  // The operation has already run when its outcome gets here, so this only chooses between the
  // translated error and null.
  if (!done)
    return std::unexpected(error::command_error_from_collection_error(done.error()));
  return answer(nullptr);
}

} // namespace

BodyResult get_collections(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(library::list_collections(connection)))));
}

BodyResult next_collection_id(db::Connection& connection) {
  return answer(TRY(via_sqlite(library::next_collection_id_value(connection))));
}

BodyResult create_collection(db::Connection& connection, std::string_view name, std::optional<std::int64_t> parent,
                             std::optional<std::string_view> color, std::optional<std::string_view> icon) {
  // Cannot go through nothing_or_refusal, which has no way to carry the created collection, so the
  // same error translation is repeated here.
  auto created = library::create_collection_checked(connection, name, parent, color, icon);
  if (!created)
    return std::unexpected(error::command_error_from_collection_error(created.error()));
  return answer(records::to_json(*created));
}

BodyResult rename_collection(db::Connection& connection, std::int64_t id, std::string_view name) {
  return nothing_or_refusal(library::rename_collection_row(connection, id, name));
}

BodyResult set_collection_style(db::Connection& connection, std::int64_t id, std::optional<std::string_view> color,
                                std::optional<std::string_view> icon) {
  return nothing_or_refusal(library::set_collection_style_row(connection, id, color, icon));
}

BodyResult move_collection(db::Connection& connection, std::int64_t id, std::optional<std::int64_t> parent,
                           std::optional<std::int64_t> before) {
  return nothing_or_refusal(library::move_collection_row(connection, id, parent, before));
}

BodyResult delete_collection(db::Connection& connection, std::int64_t id) {
  // TRY leaves the function on failure, so a deletion that did not happen never asks the page to
  // reload.
  TRY(via_sqlite(library::delete_collection_row(connection, id)));
  return answer(nullptr, {library_invalidated()});
}

} // namespace tessalytack::commands
