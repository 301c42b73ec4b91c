/*
 * Connects the update commands to the shared Updates object: status and check answer its state as
 * JSON, while installing and cancelling answer only success or failure.
 */
#include "commands/shell/update_commands.hpp"

#include "shell/updates/install.hpp"

namespace tessalytack::commands {

using shell::updates::UpdateState;
using shell::updates::UpdateStatus;

std::expected<Json, error::CommandError> get_update_status(std::shared_ptr<shell::updates::Updates> updates) {
  return to_json(updates->status());
}

std::expected<Json, error::CommandError> check_for_updates(const App& app,
                                                           std::shared_ptr<shell::updates::Updates> updates) {
  // With the updater off, the answer is the fixed pacman state and no check is started.
  if (updates->updater_off())
    return to_json(UpdateStatus::of(UpdateState::pacman));
  return to_json(updates->check(app.sink()));
}

std::expected<void, error::CommandError> install_update(const App& app,
                                                        std::shared_ptr<shell::updates::Updates> updates) {
  // The launcher holds app by reference, so app must still exist whenever the installation starts
  // work through it.
  auto started = shell::updates::start_installation(
      updates, app.sink(), [&app](std::move_only_function<void()> work) { app.runtime().run_task(std::move(work)); });
  if (!started)
    return std::unexpected(error::invalid_request_error(started.error()));
  return {};
}

std::expected<void, error::CommandError> cancel_update(std::shared_ptr<shell::updates::Updates> updates) {
  // Having nothing to cancel is no error; the command succeeds either way.
  if (auto cancel = updates->take_cancel())
    *cancel = true;
  return {};
}

} // namespace tessalytack::commands
