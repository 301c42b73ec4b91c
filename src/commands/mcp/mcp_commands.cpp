/*
 * Stores and reads the assistant access settings and answers bridge messages. Each status sent is
 * read back from the database through read_mcp_settings, so answers and events show what is stored
 * and not what was asked for.
 */
#include "commands/mcp/mcp_commands.hpp"

#include "base/try.hpp"
#include "commands/saved_link_events.hpp"
#include "commands/with_library.hpp"
#include "mcp/access.hpp"
#include "mcp/bridge.hpp"

namespace tessalytack::commands {
namespace {

Event status_event(const records::McpStatus& status) {
  return Event{events::EventName::mcp_status, records::to_json(status)};
}

} // namespace

BodyResult set_mcp_access(db::Connection& connection, records::Access access) {
  // A failed write leaves here, before the status is read, so no event reports a change that was
  // not stored.
  TRY(via_sqlite(mcp::store_mcp_access(connection, access)));
  const records::McpStatus status = mcp::read_mcp_settings(connection);
  return answer(records::to_json(status), one_event(status_event(status)));
}

BodyResult get_mcp_status(db::Connection& connection) {
  return answer(records::to_json(mcp::read_mcp_settings(connection)));
}

capture_server::Answer answer_mcp_message(const App& app, std::shared_ptr<library_db::DbState> state,
                                          const records::Json& message) {
  // Carries the results out of the locked step, so that the events can be sent after it.
  struct Step {
    mcp::McpOutcome outcome;
    std::optional<records::McpStatus> status;
  };
  auto ran = with_library_and_journal(
      state,
      [&](library::UndoJournal& journal, db::Connection& connection) -> std::expected<Step, error::CommandError> {
        Step step;
        step.outcome = mcp::handle_mcp_message(connection, journal, message, app.runtime().clock().utc_now());
        // Read while the locks are held, so the event carries what this call wrote.
        if (step.outcome.client_recorded)
          step.status = mcp::read_mcp_settings(connection);
        return step;
      });
  // Every failure of the step gets this one reply; the error's details are not passed to the
  // bridge.
  if (!ran)
    return capture_server::error_reply("database_error", "The database is unavailable");
  if (ran->outcome.saved_link)
    announce_saved_link(app, state, *ran->outcome.saved_link);
  emit_bookmark_changes(app, ran->outcome.changed_bookmarks);
  if (ran->status)
    app.sink().emit(events::EventName::mcp_status, records::to_json(*ran->status));
  // Moved out last, since the lines above still read from the outcome.
  return std::move(ran->outcome.answer);
}

} // namespace tessalytack::commands
