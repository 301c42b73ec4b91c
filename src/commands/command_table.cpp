// The program's command table: every command the page may call, one line each, grouped as the
// page's areas are. A line names the body, its parameters in declaration order (JSON keys in
// camelCase, `app` and managed states by their parameter names) and the command's name; on_main
// runs on the thread that delivers the call, as_task on the task runtime, as_network_task there
// too once a network wait is free, as_continued starts where the call is delivered and answers
// later, library_task and journal_task run a library body as one library step over the database
// state `state`.
#include "commands/account/account_commands.hpp"
#include "commands/backup/archive_restore.hpp"
#include "commands/backup/bucket_commands.hpp"
#include "commands/backup/destination_commands.hpp"
#include "commands/capture/capture_commands.hpp"
#include "commands/command.hpp"
#include "commands/feeds/discovery_commands.hpp"
#include "commands/feeds/feed_commands.hpp"
#include "commands/feeds/opml_commands.hpp"
#include "commands/library/bookmark_commands.hpp"
#include "commands/library/bulk_commands.hpp"
#include "commands/library/collection_commands.hpp"
#include "commands/library/duplicate_commands.hpp"
#include "commands/library/index_commands.hpp"
#include "commands/library/library_commands.hpp"
#include "commands/library/overview_commands.hpp"
#include "commands/library/settings_commands.hpp"
#include "commands/library/starter_commands.hpp"
#include "commands/library/trash_commands.hpp"
#include "commands/library_command.hpp"
#include "commands/lists/list_commands.hpp"
#include "commands/lists/list_download_commands.hpp"
#include "commands/mcp/assistant_setup_commands.hpp"
#include "commands/mcp/mcp_commands.hpp"
#include "commands/pages/link_check_commands.hpp"
#include "commands/pages/offline_commands.hpp"
#include "commands/pages/preview_commands.hpp"
#include "commands/pages/preview_refresh_commands.hpp"
#include "commands/shell/feedback_commands.hpp"
#include "commands/shell/open_request_commands.hpp"
#include "commands/shell/shell_commands.hpp"
#include "commands/shell/update_commands.hpp"
#include "commands/sync/sync_commands.hpp"
#include "commands/transfer/backup_commands.hpp"
#include "commands/transfer/export_commands.hpp"
#include "commands/transfer/import_commands.hpp"
#include "commands/transfer/picked_import.hpp"
#include "commands/transfer/restore_commands.hpp"

namespace tessalytack::commands {
namespace {

// Entry order decides nothing but ties: the dispatcher groups entries by name length and gives the
// first match, so a second entry with the same name would never be reached. A name must have 4 to
// 26 bytes, or the dispatcher leaves the entry out without a word; `undo` and
// `create_starter_collections` sit exactly on the two limits. The text in parentheses is what the
// page calls, and it may differ from the body, as `undo` does from `undo_as_text`. Parameter names
// follow the body's own order, so `reveal_backup` lists `library` before `app`. Renaming a JSON
// key here changes what the page must send.
constexpr CommandDescriptor kCommands[] = {
    // Library: bookmarks, collections, tags, trash and undo
    library_task<get_bookmarks, "query">("get_bookmarks"),
    library_task<get_bookmark_ids, "query">("get_bookmark_ids"),
    library_task<get_counts>("get_counts"),
    library_task<get_collections>("get_collections"),
    library_task<get_tags>("get_tags"),
    library_task<get_cleaned_tags>("get_cleaned_tags"),
    library_task<get_domains>("get_domains"),
    library_task<suggest_collection, "id">("suggest_collection"),
    library_task<rebuild_search_index>("rebuild_search_index"),
    as_task<add_bookmark_with_preview, "app", "state", "url", "title", "collectionId", "tags", "description",
            "imageUrl">("add_bookmark"),
    as_continued<refresh_preview, "app", "state", "id">("refresh_preview"),
    journal_task<update_bookmark, "id", "patch">("update_bookmark"),
    journal_task<trash_bookmark, "id">("trash_bookmark"),
    journal_task<restore_bookmark, "id">("restore_bookmark"),
    journal_task<undo_as_text, "command">("undo"),
    journal_task<bulk_update_as_text, "ids", "change">("bulk_update"),
    library_task<set_reading_progress, "id", "progress">("set_reading_progress"),
    library_task<all_favorite, "ids">("all_favorite"),
    library_task<delete_forever, "id">("delete_forever"),
    library_task<delete_forever_many, "ids">("delete_forever_many"),
    library_task<empty_trash>("empty_trash"),
    library_task<next_collection_id>("next_collection_id"),
    library_task<create_collection, "name", "parent", "color", "icon">("create_collection"),
    library_task<move_collection, "id", "parent", "before">("move_collection"),
    library_task<rename_collection, "id", "name">("rename_collection"),
    library_task<set_collection_style, "id", "color", "icon">("set_collection_style"),
    library_task<delete_collection, "id">("delete_collection"),
    library_task<create_starter_collections, "names">("create_starter_collections"),
    as_task<create_starter_library_with_previews, "app", "state", "names", "links">("create_starter_library"),
    library_task<get_starter_links>("get_starter_links"),
    library_task<set_sort_language, "language">("set_sort_language"),

    // Duplicates, previews and link check
    library_task<get_duplicates>("get_duplicates"),
    journal_task<merge_duplicates, "groups">("merge_duplicates"),
    library_task<dismiss_duplicates, "key", "ids">("dismiss_duplicates"),
    library_task<undismiss_duplicates, "key", "ids">("undismiss_duplicates"),
    journal_task<replace_addresses, "ids">("replace_addresses"),
    library_task<get_preview_counts>("get_preview_counts"),
    as_task<start_preview_refresh, "app", "state", "refresher", "ids", "scope">("start_preview_refresh"),
    on_main<get_preview_refresh, "refresher">("get_preview_refresh"),
    on_main<stop_preview_refresh, "refresher">("stop_preview_refresh"),

    // Import, export, backup copies and restore
    as_task<pick_import_file, "app", "picked">("pick_import_file"),
    as_task<read_picked_import, "picked", "cap">("read_picked_import"),
    on_main<forget_picked_import, "picked">("forget_picked_import"),
    as_task<import_html_bookmarks, "app", "state", "htmlContent", "toInbox">("import_html_bookmarks"),
    as_task<preview_picked_bookmarks, "app", "picked", "cap">("preview_picked_bookmarks"),
    as_task<preview_html_bookmarks, "app", "picked", "htmlContent">("preview_html_bookmarks"),
    as_task<import_previewed_bookmarks, "app", "state", "picked", "toInbox">("import_previewed_bookmarks"),
    as_task<export_library, "app", "state", "last", "format", "columns", "ids">("export_library"),
    as_task<list_backups, "library">("list_backups"),
    as_task<back_up_now, "app", "library">("back_up_now"),
    as_task<save_backup_copy, "app", "library", "last">("save_backup_copy"),
    on_main<get_data_summary, "library">("get_data_summary"),
    as_task<pick_backup, "app", "library", "picked">("pick_backup"),
    as_task<restore_backup, "app", "library", "opening", "picked", "source">("restore_backup"),
    as_task<check_restore, "state", "content">("check_restore"),
    as_task<restore_library, "app", "state", "library", "content", "mode">("restore_library"),
    on_main<get_library_status, "library">("get_library_status"),
    on_main<retry_library, "app", "library">("retry_library"),
    on_main<run_reveal_backup, "library", "app", "fileName">("reveal_backup"),
    on_main<run_reveal_export, "last", "app">("reveal_export"),
    on_main<run_reveal_library_place, "library", "app", "place">("reveal_library_place"),

    // Backup destinations
    on_main<get_backup_folders, "destinations">("get_backup_folders"),
    as_task<add_backup_folder, "app", "destinations", "library", "title">("add_backup_folder"),
    on_main<remove_backup_folder, "app", "destinations", "id">("remove_backup_folder"),
    on_main<open_backup_folder, "app", "destinations", "id">("open_backup_folder"),
    as_network_task<test_backup_bucket, "app", "settings", "secret">("test_backup_bucket"),
    as_network_task<add_backup_bucket, "app", "destinations", "settings", "secret", "passphrase">("add_backup_bucket"),
    as_network_task<list_archives, "app", "destinations", "bucket">("list_archives"),
    as_network_task<restore_archive, "app", "library", "opening", "destinations", "bucket", "key", "passphrase">(
        "restore_archive"),

    // Reading, offline copies and settings
    library_task<get_app_settings>("get_app_settings"),
    library_task<set_reading_mark_at_end, "enabled">("set_reading_mark_at_end"),
    library_task<set_reading_save_offline, "enabled">("set_reading_save_offline"),
    as_continued<fetch_reader_page, "app", "url">("fetch_reader_page"),
    as_task<save_offline_copy, "app", "state", "bookmarkId", "article">("save_offline_copy"),
    as_task<get_offline_copy, "state", "bookmarkId">("get_offline_copy"),
    library_task<offline_stats>("offline_stats"),
    library_task<remove_offline_copy, "bookmarkId">("remove_offline_copy"),
    library_task<remove_all_offline_copies>("remove_all_offline_copies"),
    as_task<reveal_offline_folder, "state", "app">("reveal_offline_folder"),

    // Feeds
    as_task<list_feeds, "app", "state">("list_feeds"),
    as_task<subscribe_feed, "app", "state", "url", "title", "destination">("subscribe_feed"),
    as_task<update_feed, "app", "state", "uid", "title", "destination">("update_feed"),
    as_task<unsubscribe_feed, "app", "state", "uid">("unsubscribe_feed"),
    as_task<accept_feed_move, "app", "state", "feedCache", "uid">("accept_feed_move"),
    as_task<clear_feed_cache, "app", "state", "feedCache">("clear_feed_cache"),
    as_task<set_feeds_refresh_minutes, "app", "state", "minutes">("set_feeds_refresh_minutes"),
    as_task<refresh_feeds, "app", "feedUid">("refresh_feeds"),
    as_task<list_feed_items, "feedCache", "state", "query">("list_feed_items"),
    as_task<get_feed_article, "feedCache", "id">("get_feed_article"),
    as_task<mark_feed_read, "app", "feedCache", "state", "feedUid", "upTo">("mark_feed_read"),
    as_task<set_feed_items_read, "app", "feedCache", "state", "ids", "read">("set_feed_items_read"),
    as_task<save_feed_item, "app", "state", "feedCache", "id", "place", "favorite">("save_feed_item"),
    as_continued<preview_feed, "app", "url">("preview_feed"),
    as_continued<preview_link, "app", "url">("preview_link"),
    as_task<import_opml, "app", "state", "content">("import_opml"),
    as_task<export_opml, "app", "state">("export_opml"),

    // Link check
    as_task<start_link_check, "app", "state", "checker", "ids", "resume">("start_link_check"),
    as_task<get_link_check, "state", "checker">("get_link_check"),
    on_main<stop_link_check, "checker">("stop_link_check"),

    // Lists and open requests
    as_task<build_bundle_list, "app", "state", "model">("build_bundle_list"),
    as_task<save_list, "app", "last", "text", "id", "name">("save_list"),
    as_task<preview_list, "state", "text", "source">("preview_list"),
    as_task<import_list, "app", "state", "text", "options">("import_list"),
    as_task<read_list_file, "path">("read_list_file"),
    as_task<download_list, "app", "downloads", "url", "ticket">("download_list"),
    on_main<cancel_list_download, "downloads", "ticket">("cancel_list_download"),
    on_main<next_list_ticket, "pending">("next_list_ticket"),
    on_main<set_list_open, "pending", "open">("set_list_open"),
    on_main<take_pending_opens, "pending">("take_pending_opens"),
    on_main<share_intake_ready, "app">("share_intake_ready"),

    // Connections: what AI assistants may do with the library
    library_task<set_mcp_access, "access">("set_mcp_access"),
    library_task<get_mcp_status>("get_mcp_status"),
    on_main<get_mcp_setup>("get_mcp_setup"),
    as_task<save_mcpb, "app">("save_mcpb"),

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
    on_main<get_update_status, "updates">("get_update_status"),
    as_network_task<check_for_updates, "app", "updates">("check_for_updates"),
    on_main<install_update, "app", "updates">("install_update"),
    on_main<cancel_update, "updates">("cancel_update"),
    as_task<feedback_report, "service", "updates", "language">("feedback_report"),
    as_network_task<send_feedback, "app", "service", "feedback">("send_feedback"),

    // Account: signing in by an e-mailed code, signing out, deleting the account
    as_network_task<send_sign_in_code, "account", "email">("send_sign_in_code"),
    as_network_task<verify_sign_in_code, "account", "email", "code">("verify_sign_in_code"),
    as_task<get_account, "account">("get_account"),
    as_network_task<sign_out, "account">("sign_out"),
    as_network_task<send_account_code, "account">("send_account_code"),
    as_network_task<get_account_deletion, "account", "code">("get_account_deletion"),
    as_network_task<keep_account, "account", "code">("keep_account"),
    as_network_task<delete_account, "account", "when">("delete_account"),
    as_network_task<check_account_deletion, "account">("check_account_deletion"),

    // Sync: turning it on and off, its status and notices, and the devices of the library
    as_task<get_sync_status, "app", "sync", "syncContext">("get_sync_status"),
    as_task<enable_sync, "app", "sync", "syncContext", "name">("enable_sync"),
    as_task<disable_sync, "app", "sync", "syncContext">("disable_sync"),
    as_task<approve_device, "app", "sync", "syncContext", "device">("approve_device"),
    as_task<reject_device, "app", "sync", "syncContext", "device">("reject_device"),
    as_task<remove_device, "app", "sync", "syncContext", "device">("remove_device"),
    as_task<rename_device, "app", "sync", "syncContext", "device", "name">("rename_device"),
    as_task<request_main, "app", "sync", "syncContext">("request_main"),
    as_task<answer_main_request, "app", "sync", "syncContext", "allow">("answer_main_request"),
    as_task<join_sync_again, "app", "sync", "syncContext">("join_sync_again"),
    as_task<sync_now, "app", "sync", "syncContext">("sync_now"),
    as_task<dismiss_sync_notice, "app", "sync", "syncContext", "id">("dismiss_sync_notice"),
    as_network_task<get_sync_account, "app", "sync", "syncContext", "account">("get_sync_account"),
    as_network_task<send_start_over_code, "account">("send_start_over_code"),
    as_network_task<start_over, "app", "sync", "syncContext", "account", "code">("start_over"),
    as_task<copy_sync_report, "app", "sync", "syncContext">("copy_sync_report"),
    as_task<reveal_sync_log, "sync", "app">("reveal_sync_log"),

    // Companion channel: how link capture from the browsers is doing
    on_main<get_capture_status, "app", "channel">("get_capture_status"),
    as_task<repair_capture, "app", "channel">("repair_capture"),
};

} // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// each call gives the same descriptors. A Dispatcher depends on this, because it keeps pointers to
// the entries and copies none of them. The same span can go to unregistered_states(), which then
// reports missing states in the order of the entries above.
std::span<const CommandDescriptor> command_table() { return kCommands; }

} // namespace tessalytack::commands
