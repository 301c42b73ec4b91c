// The assistant access commands of the connections settings and the one step in which a bridge
// message is answered. The command bodies run as library steps with the connection lock held; the
// bridge step takes the connection lock and then the journal lock, so a tool call never
// interleaves with the window's commands, and its events go out once both are let go.
#pragma once

#include "capture_server/request.hpp"
#include "commands/app.hpp"
#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "library_db/db_state.hpp"
#include "records/json_form.hpp"
#include "records/mcp.hpp"

#include <memory>

namespace tessalytack::commands {

// Answers the status after the change and sends it as `mcp-status`, also when nothing changed.
[[nodiscard]] BodyResult set_mcp_access(db::Connection& connection, records::Access access);
[[nodiscard]] BodyResult get_mcp_status(db::Connection& connection);

// Runs the bridge over the state's library as one library step, the time taken just before it;
// then announces the saved link, the changed bookmarks and, when the call recorded its client,
// the new status. A library whose locks are broken answers that the database is unavailable.
// A task thread of the runtime, never the library executor.
[[nodiscard]] capture_server::Answer answer_mcp_message(const App& app, std::shared_ptr<library_db::DbState> state,
                                                        const records::Json& message);

} // namespace tessalytack::commands
