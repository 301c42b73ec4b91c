// The program's commands as the page calls them: one entry per command with its argument keys
// in positional order. Methods are the command names in camelCase unless built by hand below.
// What the program serves, the keys it reads and the events it sends are in program.json, which
// tools/page_catalogue writes from the program's own tables; a unit test holds these declarations
// and NOT_SERVED against it, so a command added on one side only fails that test.

export const COMMANDS = {
  // Library and bookmarks
  get_bookmarks: ["query"],
  get_bookmark_ids: ["query"],
  rebuild_search_index: [],
  get_collections: [],
  get_tags: [],
  get_cleaned_tags: [],
  get_domains: [],
  suggest_collection: ["id"],
  get_counts: [],
  add_bookmark: ["url", "title", "collectionId", "tags", "description", "imageUrl"],
  update_bookmark: ["id", "patch"],
  trash_bookmark: ["id"],
  restore_bookmark: ["id"],
  undo: ["command"],
  bulk_update: ["ids", "change"],
  set_reading_progress: ["id", "progress"],
  all_favorite: ["ids"],
  delete_forever: ["id"],
  delete_forever_many: ["ids"],
  empty_trash: [],
  refresh_preview: ["id"],
  set_sort_language: ["language"],
  // Collections
  next_collection_id: [],
  create_collection: ["name", "parent", "color", "icon"],
  move_collection: ["id", "parent", "before"],
  rename_collection: ["id", "name"],
  set_collection_style: ["id", "color", "icon"],
  delete_collection: ["id"],
  // First start
  create_starter_collections: ["names"],
  create_starter_library: ["names", "links"],
  get_starter_links: [],
  share_intake_ready: [],
  // Import, lists, export and restore
  import_html_bookmarks: ["htmlContent", "toInbox"],
  preview_html_bookmarks: ["htmlContent"],
  import_previewed_bookmarks: ["toInbox"],
  preview_list: ["text", "source"],
  import_list: ["text", "options"],
  read_list_file: ["path"],
  download_list: ["url", "ticket"],
  next_list_ticket: [],
  cancel_list_download: ["ticket"],
  set_list_open: ["open"],
  build_bundle_list: ["model"],
  save_list: ["text", "id", "name"],
  export_library: ["format", "columns", "ids"],
  check_restore: ["content"],
  restore_library: ["content", "mode"],
  // Reading and offline copies
  open_url_external: ["url"],
  fetch_reader_page: ["url"],
  save_offline_copy: ["bookmarkId", "article"],
  get_offline_copy: ["bookmarkId"],
  remove_offline_copy: ["bookmarkId"],
  remove_all_offline_copies: [],
  offline_stats: [],
  // Settings and library state
  get_app_settings: [],
  set_reading_mark_at_end: ["enabled"],
  set_reading_save_offline: ["enabled"],
  get_library_status: [],
  retry_library: [],
  get_data_summary: [],
  // Backups
  back_up_now: [],
  save_backup_copy: [],
  list_backups: [],
  pick_backup: [],
  restore_backup: ["source"],
  get_backup_folders: [],
  remove_backup_folder: ["id"],
  list_archives: ["bucket"],
  restore_archive: ["bucket", "key", "passphrase"],
  // Duplicates, link check and preview refresh
  get_duplicates: [],
  merge_duplicates: ["groups"],
  dismiss_duplicates: ["key", "ids"],
  undismiss_duplicates: ["key", "ids"],
  get_link_check: [],
  start_link_check: ["ids", "resume"],
  stop_link_check: [],
  replace_addresses: ["ids"],
  get_preview_refresh: [],
  get_preview_counts: [],
  start_preview_refresh: ["ids", "scope"],
  stop_preview_refresh: [],
  // Feedback
  feedback_report: ["language"],
  send_feedback: ["feedback"],
  // Account sign-in and deletion
  send_sign_in_code: ["email"],
  verify_sign_in_code: ["email", "code"],
  get_account: [],
  sign_out: [],
  send_account_code: [],
  get_account_deletion: ["code"],
  keep_account: ["code"],
  delete_account: ["when"],
  check_account_deletion: [],
  // Sync
  get_sync_status: [],
  get_sync_account: [],
  enable_sync: ["name"],
  disable_sync: [],
  approve_device: ["device"],
  reject_device: ["device"],
  remove_device: ["device"],
  request_main: [],
  answer_main_request: ["allow"],
  send_start_over_code: [],
  start_over: ["code"],
  join_sync_again: [],
  dismiss_sync_notice: ["id"],
  rename_device: ["device", "name"],
  sync_now: [],
  copy_sync_report: [],
  // Feeds
  list_feeds: [],
  subscribe_feed: ["url", "title", "destination"],
  update_feed: ["uid", "title", "destination"],
  unsubscribe_feed: ["uid"],
  accept_feed_move: ["uid"],
  preview_link: ["url"],
  preview_feed: ["url"],
  list_feed_items: ["query"],
  get_feed_article: ["id"],
  set_feed_items_read: ["ids", "read"],
  mark_feed_read: ["feedUid", "upTo"],
  save_feed_item: ["id", "place", "favorite"],
  refresh_feeds: ["feedUid"],
  clear_feed_cache: [],
  import_opml: ["content"],
  export_opml: [],
  set_feeds_refresh_minutes: ["minutes"],
} as const satisfies Record<string, readonly string[]>;

/** Calls that exist only on the desktop. */
export const DESKTOP_COMMANDS = {
  reveal_export: [],
  reveal_offline_folder: [],
  set_close_to_tray: ["enabled"],
  get_capture_status: [],
  repair_capture: [],
  reveal_library_place: ["place"],
  quit_app: [],
  get_desktop: [],
  hide_to_background: [],
  get_autostart: [],
  set_autostart: ["enabled"],
  reveal_backup: ["fileName"],
  reveal_sync_log: [],
  get_update_status: [],
  check_for_updates: [],
  install_update: [],
  cancel_update: [],
  get_tray_labels: [],
  set_tray_labels: ["labels"],
  get_mcp_status: [],
  set_mcp_access: ["access"],
  get_mcp_setup: [],
  save_mcpb: [],
  add_backup_folder: ["title"],
  open_backup_folder: ["id"],
  test_backup_bucket: ["settings", "secret"],
  add_backup_bucket: ["settings", "secret", "passphrase"],
} as const satisfies Record<string, readonly string[]>;

/** Commands the page calls outside the two API objects. */
export const DIRECT_COMMANDS = [
  "take_pending_opens",
  "pick_import_file",
  "read_picked_import",
  "forget_picked_import",
  "preview_picked_bookmarks",
] as const;

export const EVENTS = {
  onBookmarkChanged: "bookmark-changed",
  onBookmarksChanged: "bookmarks-changed",
  onLibraryInvalidated: "library-invalidated",
  onLibraryStatus: "library-status",
  onImportProgress: "import-progress",
  onListDownloadProgress: "list-download-progress",
  onDuplicatesChanged: "duplicates-changed",
  onLinkCheck: "link-check",
  onPreviewRefresh: "preview-refresh",
  onBackupFolders: "backup-folder",
  onSyncStatus: "sync-status",
  onFeedsChanged: "feeds-changed",
  onFeedsRefresh: "feeds-refresh",
} as const;

export const DESKTOP_EVENTS = {
  onCaptureStatus: "capture-status",
  onCloseToBackground: "close-to-background",
  onUpdateStatus: "update-status",
  onMcpStatus: "mcp-status",
} as const;

/** Heard by the open-request follower, outside the two API objects. */
export const OPEN_REQUEST_EVENT = "open-request";

/** The shell's own signal that the application resumed. */
export const RESUMED_EVENT = "resumed";

/**
 * Commands the page declares that the program does not serve yet. A control that needs one is
 * not offered inside the program (ipc/serving.ts); taking a command off this list, once the
 * program serves it, is what turns its controls on.
 */
export const NOT_SERVED: ReadonlySet<string> = new Set([]);

export type CommandName = keyof typeof COMMANDS;
export type DesktopCommandName = keyof typeof DESKTOP_COMMANDS;
export type AnyCommandName = CommandName | DesktopCommandName | (typeof DIRECT_COMMANDS)[number];

type Camel<S extends string> = S extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<Camel<Tail>>}`
  : S;

export function camel(name: string): string {
  return name.replace(/_([a-z0-9])/g, (_, letter: string) => letter.toUpperCase());
}

export type MethodOf<T extends string> = Camel<T>;
