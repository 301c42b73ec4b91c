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
    CommandEntry{"hide_to_background", run_hide_to_background},
    CommandEntry{"open_url_external", run_open_url_external},
    CommandEntry{"retry_library", run_retry_library},
    CommandEntry{"reveal_backup", run_reveal_backup},
    CommandEntry{"reveal_export", run_reveal_export},
    CommandEntry{"reveal_library_place", run_reveal_library_place},
    CommandEntry{"set_autostart", run_set_autostart},
    CommandEntry{"set_close_to_tray", run_set_close_to_tray},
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
