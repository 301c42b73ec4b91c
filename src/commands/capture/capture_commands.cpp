#include "commands/capture/capture_commands.hpp"

#include "commands/saved_link_events.hpp"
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

void announce_extension_outcome(const App& app, std::shared_ptr<library_db::DbState> state,
                                browsers::ChannelState& channel, const capture_server::ExtensionOutcome& outcome) {
  if (outcome.saved)
    announce_saved_link(app, std::move(state), *outcome.saved);
  if (outcome.status_may_have_changed)
    emit_capture_status(app, channel);
}

} // namespace tessalytack::commands
