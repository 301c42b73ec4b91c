#include "commands/capture/capture_commands.hpp"

#include "records/json_form.hpp"

namespace tessalytack::commands {

std::expected<records::CaptureStatus, error::CommandError>
get_capture_status(const App& app, std::shared_ptr<browsers::ChannelState> channel) {
  return browsers::get_capture_status(*channel, app.runtime().clock().utc_now());
}

void emit_capture_status(const App& app, browsers::ChannelState& channel) {
  app.events().emit(events::EventName::capture_status,
                    records::to_json(browsers::get_capture_status(channel, app.runtime().clock().utc_now())));
}

} // namespace tessalytack::commands
