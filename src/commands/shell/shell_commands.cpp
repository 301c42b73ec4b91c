/*
 * Carries out the desktop commands with states and arguments that arrive already typed, and
 * returns a value or an error record. Tray labels are shared through TrayState and touched under
 * its mutex; desktop facts, links and windows go through the ShellPort. The functions starting
 * with run_ only adapt shared pointers to the bodies in the window and reveal files, which take
 * references.
 */
#include "commands/shell/shell_commands.hpp"

#include "commands/shell/window_commands.hpp"
#include "commands/with_library.hpp"
#include "shell/autostart.hpp"
#include "shell/desktop_facts.hpp"
#include "shell/package_kind.hpp"
#include "shell/web_link.hpp"

#include <chrono>
#include <mutex>

namespace tessalytack::commands {
namespace {

constexpr auto kLayoutWait = std::chrono::seconds(2);

CommandError internal_error(std::string_view message) {
  return error::command_error_new(error::ErrorCode::internal, std::nullopt, message);
}

} // namespace

std::expected<shell::TrayLabels, CommandError> get_tray_labels(std::shared_ptr<shell::TrayState> tray) {
  // The returned copy is made before the guard is destroyed, so the labels are read under the
  // lock.
  std::lock_guard lock(tray->mutex);
  return tray->labels;
}

std::expected<void, CommandError> set_tray_labels(const App& app, std::shared_ptr<shell::TrayState> tray,
                                                  shell::TrayLabels labels) {
  // Without a shell (no window yet, or none at all) only the stored labels change.
  if (auto shell = app.states().find<ShellPort>())
    if (auto shown = shell->show_tray_labels(labels); !shown)
      return std::unexpected(error::error_from_app_runtime(shown.error()));
  // Reached only when the shell took the labels or there is no shell, so a refused change leaves
  // the stored labels as they were. Locking this late also keeps the mutex free during the shell
  // call.
  std::lock_guard lock(tray->mutex);
  tray->labels = std::move(labels);
  return {};
}

std::expected<Json, CommandError> get_desktop(std::shared_ptr<ShellPort> app) {
  shell::DesktopFacts facts;
  // Only a definite yes counts as a tray; any other answer about the bus name gives false.
  facts.tray = app->bus_name_has_owner("org.kde.StatusNotifierWatcher") == NameOwner::yes;
  // Hyprland's buttons follow from its floating state. Elsewhere the port's layout text is parsed,
  // and a missing answer becomes empty text, so the command still succeeds.
  if (shell::is_hyprland())
    facts.buttons = shell::hyprland_layout(shell::hyprland_floating());
  else
    facts.buttons = shell::decoration_layout(app->decoration_layout(kLayoutWait).value_or(""));
  facts.appimage = shell::running_appimage().has_value();
  return to_json(facts);
}

std::expected<bool, CommandError> get_autostart() { return shell::autostart_is_on(); }

std::expected<void, CommandError> set_autostart(bool enabled) {
  auto done = enabled ? shell::enable_autostart() : shell::disable_autostart();
  if (!done)
    return std::unexpected(internal_error(done.error().message));
  return {};
}

std::expected<void, CommandError> open_url_external(std::shared_ptr<ShellPort> app, std::string url) {
  auto checked = shell::opener_address(url);
  if (!checked) {
    // The two refusals get different details, so the page can tell a malformed link from one with
    // another scheme.
    if (checked.error() == library::WebLinkRefusal::invalid_url)
      return std::unexpected(error::command_error_new(error::ErrorCode::invalid_request,
                                                      error::ErrorDetail::invalid_url, "Not a valid link"));
    return std::unexpected(error::command_error_new(error::ErrorCode::invalid_request,
                                                    error::ErrorDetail::unsupported_url,
                                                    "Only HTTP and HTTPS links are supported"));
  }
  // The opener gets the address that the check returned, not the text that came in.
  if (auto opened = app->open(*checked); !opened)
    return std::unexpected(error::error_from_opener(opened.error()));
  return {};
}

std::expected<void, CommandError> run_set_close_to_tray(std::shared_ptr<library_db::DbState> state, bool enabled) {
  // The body takes the connection lock itself, so it runs as a step of its own.
  return run_step([&] { return set_close_to_tray(*state, enabled); });
}

std::expected<void, CommandError> run_hide_to_background(const App& app, std::shared_ptr<library_db::DbState> state) {
  // Without a registered port the pointer is null: the setting is still stored and no window is
  // hidden. The local shared pointer keeps a found port alive through the step.
  std::shared_ptr<ShellPort> shell = app.states().find<ShellPort>();
  return run_step([&] { return hide_to_background(*state, shell.get()); });
}

std::expected<void, CommandError> run_reveal_backup(std::shared_ptr<library_state::Library> library,
                                                    std::shared_ptr<ShellPort> app, std::string file_name) {
  return reveal_backup(*library, *app, file_name);
}

std::expected<void, CommandError> run_reveal_export(std::shared_ptr<LastExport> last, std::shared_ptr<ShellPort> app) {
  return reveal_export(*last, *app);
}

std::expected<void, CommandError> run_reveal_library_place(std::shared_ptr<library_state::Library> library,
                                                           std::shared_ptr<ShellPort> app, Place place) {
  return reveal_library_place(*library, *app, place);
}

} // namespace tessalytack::commands
