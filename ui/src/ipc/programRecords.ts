// Written by tools/page_catalogue from the program's record forms: the records the page reads
// as the program writes them. Not to be edited; written anew as CONTRIBUTING.md says.

export interface Bookmark {
  id: number;
  url: string;
  title: string;
  description: string | null;
  image_url: string | null;
  favicon_url: string | null;
  site_name: string | null;
  domain: string;
  notes: string | null;
  is_favorite: boolean;
  collection_id: number | null;
  created_at: string;
  updated_at: string;
  tags: string[] | null;
  revision: number;
  triaged_at: string | null;
  deleted_at: string | null;
  source: string | null;
  source_name?: string;
  title_key?: string;
  site_key?: string;
  reading_at: string | null;
  reading_progress: number;
  read_at: string | null;
  offline_at: string | null;
}

export interface Collection {
  id: number;
  name: string;
  color: string | null;
  icon: string | null;
  count: number | null;
  created_at: string;
  position?: number;
  parent_id: number | null;
}

export interface TagCount {
  id: number;
  name: string;
  count: number | null;
}

export interface DomainCount {
  domain: string;
  count: number;
}

export interface Page {
  items: Bookmark[];
  total: number | null;
  next: PageCursor | null;
  since_counts: number[] | null;
}

export interface PageCursor {
  at: string;
  id: number;
  key?: string;
}

export interface Counts {
  total: number;
  favorites: number;
  inbox: number;
  inbox_newest: string | null;
  inbox_imported: number;
  trash: number;
  duplicates: number;
  links: number;
  reading: number;
  reading_unread: number;
  offline: number;
  feed: number;
}

export type LibraryStatus =
  | { state: "opening" }
  | { state: "ready"; damaged: boolean; moved_aside: string | null }
  | { state: "failed"; code: "DB_LOCKED" | "DB_NEWER_SCHEMA" | "DB_FOREIGN" | "DB_NOT_DATABASE" | "DB_CORRUPT" | "BACKUP_FAILED" | "MIGRATION_FAILED" | "DB_OPEN_FAILED"; detail: string; database: string; folder: string; backup: string | null; schema: number | null; supported: number; version: string };

export interface ChangeEvent {
  kind: "created" | "updated" | "deleted";
  id: number;
  revision: number;
  bookmark: Bookmark | null;
}

export interface BookmarkChange {
  bookmark: Bookmark;
  command: number | null;
}

export interface AddBookmarkResult {
  bookmark: Bookmark;
  restored: boolean;
  existing: boolean;
}

export type FeedDestination = "feeds" | "inbox" | "notify";

export type FeedHealth =
  | { state: "ok" }
  | { state: "offline" }
  | { state: "failing"; since: string; reason: string }
  | { state: "gone" }
  | { state: "moved"; to: string };

export interface FeedSummary {
  uid: string;
  url: string;
  title: string | null;
  feed_title: string | null;
  site_url: string | null;
  icon_url: string | null;
  destination: "feeds" | "inbox" | "notify";
  unread: number;
  total: number;
  fetched_at: string | null;
  newest_at: string | null;
  health: FeedHealth;
}

export interface DiscoveredFeed {
  url: string;
  title: string | null;
  kind: string;
}

export interface FeedPreview {
  title: string | null;
  site_url: string | null;
  icon_url: string | null;
  posts_per_day: number | null;
  last_post_at: string | null;
}

export interface FeedItem {
  id: number;
  feed_uid: string;
  url: string | null;
  title: string;
  author: string | null;
  excerpt: string;
  thumbnail_url: string | null;
  published_at: string | null;
  fetched_at: string;
  read: boolean;
  bookmark_id: number | null;
  full: boolean;
}

export interface FeedItemPage {
  items: FeedItem[];
  next: string | null;
}

export interface FeedArticle {
  id: number;
  url: string | null;
  title: string;
  author: string | null;
  published_at: string | null;
  html: string;
  full: boolean;
  language: string | null;
}

export interface SavedFeedItem {
  bookmark: Bookmark;
  created: boolean;
  command: number | null;
}

export interface OpmlImportReport {
  added: number;
  existing: number;
  skipped: SkippedFeed[];
}

export interface SkippedFeed {
  title: string;
  url: string;
  reason: "invalid_url" | "refused";
}

export interface BackupEntry {
  file_name: string;
  kind: "automatic" | "before_update" | "before_restore" | "other" | "manual";
  created_at: string;
  bytes: number;
  bookmarks: number | null;
}

export interface DataSummary {
  library_folder: string;
  backups_folder: string;
  copies: number;
  bytes: number;
  last_copy: string | null;
}

export type BucketProblem = "wrong_keys" | "no_bucket" | "offline" | "refused";

export interface DestinationView {
  id: string;
  kind: string;
  path: string;
  last_copy_at: string | null;
  size: number | null;
  unreachable: boolean;
  problem: "wrong_keys" | "no_bucket" | "offline" | "refused" | null;
  sealed: boolean | null;
  checked_at: string | null;
}

export type LibraryProblem =
  | { problem: "not_database" }
  | { problem: "not_ours" }
  | { problem: "newer"; schema: number; supported: number }
  | { problem: "damaged"; detail: string }
  | { problem: "unreadable"; detail: string };

export interface RestorePreview {
  bookmarks: number;
  collections: number;
  tags: number;
  exported_at: string;
  current: number;
}

export interface RestoreSummary {
  added: number;
  in_inbox: number;
  in_trash: number;
  existing: number;
  collections: string[];
  tags: number;
  backup: string | null;
}

export type RestoreProblem =
  | { problem: "not_json" }
  | { problem: "not_ours" }
  | { problem: "newer"; version: number }
  | { problem: "damaged"; item: "file" | "collection" | "tag" | "bookmark"; index: number; damage: "structure" | "bad_address" | "repeated_address" | "repeated_uid" | "bad_date" | "unknown_collection" | "bad_source" | "missing_name" | "repeated_name" | "unknown_parent" | "loop"; detail: string };

export interface LinkCheckReport {
  state: "idle" | "running" | "stopped" | "offline";
  done: number;
  total: number;
  eta_seconds: number | null;
  finished_at: string | null;
  library: number;
  open: number;
  local: number;
  unchecked: number;
  gone: LinkCheckResult[];
  moved: LinkCheckResult[];
  failed: LinkCheckResult[];
}

export interface LinkCheckResult {
  bookmark: Bookmark;
  status: number | null;
  reason: "timeout" | "no_site" | "network" | "status" | "redirects" | null;
  target: string | null;
  conflict: boolean;
  checked_at: string;
}

export interface LinkCheckProgress {
  state: "idle" | "running" | "stopped" | "offline";
  done: number;
  total: number;
  eta_seconds: number | null;
  written: boolean;
  error: string | null;
}

export interface BundleListResult {
  text: string;
  items: number;
  left: number;
  too_big: number | null;
}

export type ListPreviewOutcome =
  | { outcome: "ready"; preview: ListPreview }
  | { outcome: "not_a_list" }
  | { outcome: "needs_newer_app" }
  | { outcome: "other_app"; app: string }
  | { outcome: "too_big" }
  | { outcome: "empty" }
  | { outcome: "unreadable" };

export interface ListPreview {
  meta: ListMeta;
  source: string;
  newer: boolean;
  links: number;
  feeds: number;
  sections: number;
  sectioned_links: number;
  new_links: number;
  already_saved: number;
  in_trash: number;
  repeated: number;
  not_web: number;
  invalid: number;
  feeds_followed: number;
  skipped_details: number;
  skipped_items: number;
  new_feeds: ListPreviewFeed[];
  existing_collection: ListPreviewCollection | null;
  groups: ListPreviewGroup[];
}

export interface ListMeta {
  title: string;
  description: string | null;
  author_name: string | null;
  author_url: string | null;
  license: string | null;
  language: string | null;
  updated: string | null;
  homepage: string | null;
  id: string | null;
  generator: string | null;
  version: string;
}

export interface ListPreviewFeed {
  url: string;
  title: string | null;
  site: string | null;
  section: string | null;
}

export interface ListPreviewCollection {
  id: number;
  name: string;
}

export interface ListPreviewGroup {
  name: string | null;
  tag: string | null;
  items: ListPreviewItem[];
}

export interface ListPreviewItem {
  kind: "link" | "feed";
  url: string;
  title: string | null;
  host: string;
  site: string | null;
  status: "new" | "saved" | "in_trash" | "followed";
  bookmark_id: number | null;
  feed_uid: string | null;
}

export interface ImportListReport {
  added: number;
  already_saved: number;
  in_trash: number;
  repeated: number;
  not_web: number;
  invalid: number;
  skipped_items: number;
  feeds_followed: number;
  feeds_already: number;
  collection_id: number | null;
}

export type ListDownloadOutcome =
  | { outcome: "done"; text: string; url: string }
  | { outcome: "not_https" }
  | { outcome: "refused" }
  | { outcome: "status"; status: number }
  | { outcome: "too_big" }
  | { outcome: "timeout" }
  | { outcome: "unreachable" }
  | { outcome: "too_many_redirects" }
  | { outcome: "not_a_list" }
  | { outcome: "cancelled" };

export interface ListDownloadProgress {
  ticket: number;
  received: number;
  total: number | null;
}

export type ListFileOutcome =
  | { outcome: "read"; text: string; name: string }
  | { outcome: "not_a_list" }
  | { outcome: "too_big" }
  | { outcome: "unreadable" };

export interface PreviewRefreshProgress {
  started_at: string | null;
  state: "idle" | "running" | "done" | "stopped" | "offline";
  done: number;
  total: number;
  updated: number;
  unchanged: number;
  failed: number;
  check_ids: number[];
}

export interface PreviewCounts {
  missing: number;
  all: number;
}

export type ReaderPageOutcome =
  | { kind: "page"; url: string; status: number; charset: string; html: string; truncated: boolean }
  | { kind: "status"; url: string; status: number }
  | { kind: "not_html"; url: string; content_type: string }
  | { kind: "refused" }
  | { kind: "timeout" }
  | { kind: "failed" };

export interface OfflineCopyView {
  copy: OfflineCopy;
  article: OfflineArticle;
}

export interface OfflineCopy {
  bookmark_id: number;
  saved_at: string;
  url: string;
  bytes: number;
  images: number;
  words: number;
}

export interface OfflineArticle {
  url: string;
  title: string;
  author: string | null;
  site: string | null;
  published: string | null;
  description: string | null;
  language: string | null;
  html: string;
  words: number;
}

export interface OfflineStats {
  count: number;
  bytes: number;
}

export interface CaptureStatus {
  state: "connected" | "lost" | "incompatible" | "failing" | "none";
  browsers: CaptureConnection[];
  last_capture: LastCapture | null;
  days_silent: number | null;
  problem: "channel" | "registration" | "host_missing" | null;
  detail: string | null;
  protocol: number;
  system: "windows" | "linux" | "macos";
}

export interface CaptureConnection {
  browser: "chrome" | "edge" | "firefox" | "safari";
  last_seen: string;
  extension_version: string | null;
  extension_protocol: number | null;
  compatible: boolean;
  recent: boolean;
}

export interface LastCapture {
  at: string;
  browser: "chrome" | "edge" | "firefox" | "safari";
}

export interface McpStatus {
  access: "off" | "read" | "read_and_add";
  mode: "off" | "read" | "read_and_add";
  last_client: string | null;
  last_at: string | null;
}

export interface AccountView {
  email: string | null;
  deletion_pending: string | null;
}

export interface DeletionStatus {
  status: "deleted" | "scheduled" | "kept" | "active" | "signed_out";
  delete_at: string | null;
}

export interface DeletionInfo {
  email: string;
  can_wait: boolean;
  wait_until: string | null;
  scheduled: string | null;
}

