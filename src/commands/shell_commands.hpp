// The commands of the desktop integration: pending opens, tray labels, desktop facts, the start
// with the session, closing to the background, and
// opening web links, files and folders. Runners are called on the main thread.
#pragma once

#include "commands/dispatch.hpp"

namespace tessalytack::commands {

void run_take_pending_opens(Call call, const CommandContext& context);
void run_get_tray_labels(Call call, const CommandContext& context);
void run_set_tray_labels(Call call, const CommandContext& context);
void run_get_desktop(Call call, const CommandContext& context);
void run_get_autostart(Call call, const CommandContext& context);
void run_set_autostart(Call call, const CommandContext& context);
void run_open_url_external(Call call, const CommandContext& context);
void run_set_close_to_tray(Call call, const CommandContext& context);
void run_hide_to_background(Call call, const CommandContext& context);
void run_reveal_backup(Call call, const CommandContext& context);
void run_reveal_export(Call call, const CommandContext& context);
void run_reveal_library_place(Call call, const CommandContext& context);

} // namespace tessalytack::commands
