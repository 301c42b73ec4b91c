// Whether the program serves a command yet. Inside the program a control whose command is not
// served is not offered (it would only answer that the command is missing); the browser demo
// imitates every command, so there every control is shown.
import { facts } from "./facts";

/** Commands the page declares that the program does not serve yet. */
const NOT_SERVED: ReadonlySet<string> = new Set([
  "refresh_preview", "share_intake_ready", "import_html_bookmarks", "preview_list", "import_list", "read_list_file",
  "download_list", "cancel_list_download", "export_library", "check_restore", "restore_library", "fetch_reader_page",
  "save_offline_copy", "get_offline_copy", "remove_offline_copy", "remove_all_offline_copies", "offline_stats",
  "get_data_summary", "back_up_now", "save_backup_copy", "list_backups", "pick_backup", "restore_backup",
  "get_backup_folders", "remove_backup_folder", "list_archives", "restore_archive", "get_link_check", "start_link_check",
  "stop_link_check", "get_preview_refresh", "get_preview_counts", "start_preview_refresh", "stop_preview_refresh",
  "feedback_report", "send_feedback", "send_sign_in_code", "verify_sign_in_code", "send_account_code",
  "get_account_deletion", "delete_account", "check_account_deletion", "get_sync_status", "get_sync_account",
  "enable_sync", "disable_sync", "approve_device", "reject_device", "remove_device", "request_main",
  "answer_main_request", "send_start_over_code", "start_over", "join_sync_again", "dismiss_sync_notice", "rename_device",
  "sync_now", "copy_sync_report", "list_feeds", "subscribe_feed", "update_feed", "unsubscribe_feed", "accept_feed_move",
  "preview_link", "preview_feed", "list_feed_items", "get_feed_article", "set_feed_items_read", "mark_feed_read",
  "save_feed_item", "refresh_feeds", "clear_feed_cache", "import_opml", "export_opml", "set_feeds_refresh_minutes",
  "reveal_offline_folder", "get_capture_status", "repair_capture", "reveal_sync_log", "get_update_status",
  "check_for_updates", "install_update", "cancel_update", "get_mcp_status", "set_mcp_access", "get_mcp_setup", "save_mcpb",
  "add_backup_folder", "open_backup_folder", "test_backup_bucket", "add_backup_bucket",
]);

export function serves(...commands: string[]): boolean {
  return !facts.insideProgram || commands.every((command) => !NOT_SERVED.has(command));
}
