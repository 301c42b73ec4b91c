#include "commands/dispatch.hpp"
#include "commands/library_commands.hpp"
#include "commands/shell_commands.hpp"
#include "commands/states.hpp"

#include <array>

namespace tessalytack::commands {
namespace {

constexpr std::array kCommands = {
    CommandEntry{"get_autostart", run_get_autostart},
    CommandEntry{"get_desktop", run_get_desktop},
    CommandEntry{"get_library_status", run_get_library_status},
    CommandEntry{"get_tray_labels", run_get_tray_labels},
    CommandEntry{"open_url_external", run_open_url_external},
    CommandEntry{"retry_library", run_retry_library},
    CommandEntry{"set_autostart", run_set_autostart},
    CommandEntry{"set_tray_labels", run_set_tray_labels},
    CommandEntry{"take_pending_opens", run_take_pending_opens},
};

} // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

States& managed_states() {
  static States states;
  return states;
}

} // namespace tessalytack::commands
