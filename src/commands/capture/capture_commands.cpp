/*
 * Reads the capture channel's status for the page and announces it when something may have changed
 * it. The ChannelState holds what the status is made from, so a new registration outcome is stored
 * there before the status is read and sent. A repair goes through that same refresh, then tries a
 * failed server again.
 */
#include "commands/capture/capture_commands.hpp"

#include "capture_server/server.hpp"
#include "commands/saved_link_events.hpp"
#include "native_host/registration.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {

std::expected<records::CaptureStatus, error::CommandError>
get_capture_status(const App& app, std::shared_ptr<browsers::ChannelState> channel) {
  return browsers::get_capture_status(*channel, app.runtime().clock().utc_now());
}

void announce_capture_status(const App& app, browsers::ChannelState& channel) {
  app.events().emit(events::EventName::capture_status,
                    records::to_json(browsers::get_capture_status(channel, app.runtime().clock().utc_now())));
}

void announce_extension_outcome(const App& app, std::shared_ptr<library_db::DbState> state,
                                browsers::ChannelState& channel, const capture_server::ExtensionOutcome& outcome) {
  if (outcome.saved)
    announce_saved_link(app, std::move(state), *outcome.saved);
  if (outcome.status_may_have_changed)
    announce_capture_status(app, channel);
}

void emit_capture_status(const App& app, browsers::ChannelState& channel) {
  if (!native_host::auto_registration_applies())
    return;
  native_host::Outcome outcome = native_host::refresh_registration();
  // A success stores nullopt, which clears the problem an earlier attempt left behind.
  channel.set_registration(outcome ? std::nullopt : std::optional(std::move(outcome.error())));
  announce_capture_status(app, channel);
}

std::expected<records::CaptureStatus, error::CommandError>
repair_capture(const App& app, std::shared_ptr<browsers::ChannelState> channel) {
  emit_capture_status(app, *channel);
  // A server that runs is left alone; only a failed start is tried again.
  if (channel->server_problem())
    if (const auto server = app.states().find<capture_server::CaptureServer>())
      server->start();
  // Read afresh, since a status announced above was taken before the server was tried.
  return browsers::get_capture_status(*channel, app.runtime().clock().utc_now());
}

} // namespace tessalytack::commands
