// The commands and announcements of the capture channel: the capture status as the page reads
// it, the `capture-status` event sent when it may have changed, and what an answered extension
// message asks for. Any thread of the task runtime, with no library or channel lock held.
#pragma once

#include "browsers/channel_state.hpp"
#include "capture_server/extension_handler.hpp"
#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "records/companion.hpp"

#include <expected>
#include <memory>

namespace tessalytack::commands {

// The status now; it cannot fail.
[[nodiscard]] std::expected<records::CaptureStatus, error::CommandError>
get_capture_status(const App& app, std::shared_ptr<browsers::ChannelState> channel);

// Sends `capture-status` with the status now. Call with none of the channel's locks held.
void announce_capture_status(const App& app, browsers::ChannelState& channel);

// Where this system registers the native-messaging host by itself, registers it again, keeps
// the outcome as the channel's registration problem and announces the status; elsewhere does
// nothing. Blocking (manifest files): a thread of its own at start-up, or a command's task.
void emit_capture_status(const App& app, browsers::ChannelState& channel);

// Registers the host again where that applies, starts the capture server again when its last
// start failed, and answers the status after both. A repair that fails again shows in the
// status; the command itself does not fail.
[[nodiscard]] std::expected<records::CaptureStatus, error::CommandError>
repair_capture(const App& app, std::shared_ptr<browsers::ChannelState> channel);

// Announces the link the message saved and, when a browser was in touch, the status. Whether to
// show the main window is the caller's, from the outcome.
void announce_extension_outcome(const App& app, std::shared_ptr<library_db::DbState> state,
                                browsers::ChannelState& channel, const capture_server::ExtensionOutcome& outcome);

} // namespace tessalytack::commands
