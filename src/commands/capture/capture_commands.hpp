// The commands and announcements of the capture channel: the capture status as the page reads
// it, and the `capture-status` event sent when it may have changed. Any thread of the task
// runtime, with no library or channel lock held.
#pragma once

#include "browsers/channel_state.hpp"
#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "records/companion.hpp"

#include <expected>
#include <memory>

namespace tessalytack::commands {

// The status now; it cannot fail.
[[nodiscard]] std::expected<records::CaptureStatus, error::CommandError>
get_capture_status(const App& app, std::shared_ptr<browsers::ChannelState> channel);

// Sends `capture-status` with the status now. Call with none of the channel's locks held.
void emit_capture_status(const App& app, browsers::ChannelState& channel);

} // namespace tessalytack::commands
