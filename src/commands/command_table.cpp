// The program's command table: every command the page may call, one line each, grouped as the
// page's areas are. A line names the body, its parameters in declaration order (JSON keys in
// camelCase, `app` and managed states by their parameter names) and the command's name; on_main
// runs on the thread that delivers the call, as_task on the task runtime, library_task and
// journal_task run a library body as one blocking step over the database state `state`.
#include "commands/bookmark_commands.hpp"
#include "commands/command.hpp"
#include "commands/index_commands.hpp"
#include "commands/library_command.hpp"
#include "commands/library_commands.hpp"
#include "commands/open_request_commands.hpp"
#include "commands/shell_commands.hpp"
#include "commands/states.hpp"

namespace tessalytack::commands {
namespace {

constexpr CommandDescriptor kCommands[] = {
    // Library: bookmarks, collections, tags, trash and undo
    library_task<get_bookmarks, "query">("get_bookmarks"),
    library_task<get_bookmark_ids, "query">("get_bookmark_ids"),
    library_task<rebuild_search_index>("rebuild_search_index"),

    // Import, export, backup copies and restore
    on_main<get_library_status, "library">("get_library_status"),
    on_main<retry_library, "app", "library">("retry_library"),
    on_main<run_reveal_backup, "library", "app", "fileName">("reveal_backup"),
    on_main<run_reveal_export, "last", "app">("reveal_export"),
    on_main<run_reveal_library_place, "library", "app", "place">("reveal_library_place"),

    // Lists and open requests
    on_main<next_list_ticket>("next_list_ticket"),
    on_main<set_list_open, "pending", "open">("set_list_open"),
    on_main<take_pending_opens, "pending">("take_pending_opens"),

    // Desktop shell: window, tray, start at login, updates, folders and links
    as_task<get_desktop, "app">("get_desktop"),
    as_task<run_hide_to_background, "app", "state">("hide_to_background"),
    as_task<run_set_close_to_tray, "state", "enabled">("set_close_to_tray"),
    on_main<quit_app, "app">("quit_app"),
    as_task<get_tray_labels, "tray">("get_tray_labels"),
    as_task<set_tray_labels, "app", "tray", "labels">("set_tray_labels"),
    on_main<get_autostart>("get_autostart"),
    on_main<set_autostart, "enabled">("set_autostart"),
    on_main<open_url_external, "app", "url">("open_url_external"),
};

} // namespace

std::span<const CommandDescriptor> command_table() { return kCommands; }

States& managed_states() {
  static States states;
  return states;
}

} // namespace tessalytack::commands
