// The JSON records the page reads from the program (snake_case, as the program writes them).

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
  reading_progress: number | null;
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

export interface PageCursor {
  at: string;
  id: number;
  key?: string | null;
}

export interface Page {
  items: Bookmark[];
  total: number | null;
  next: PageCursor | null;
  since_counts: number[] | null;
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

export const ZERO_COUNTS: Counts = {
  total: 0,
  favorites: 0,
  inbox: 0,
  inbox_newest: null,
  inbox_imported: 0,
  trash: 0,
  duplicates: 0,
  links: 0,
  reading: 0,
  reading_unread: 0,
  offline: 0,
  feed: 0,
};

export interface OpenFailure {
  code: string;
  detail: string;
  database: string;
  folder?: string;
  backup: string | null;
  schema?: number | null;
  supported: number;
  version: string;
}

export type LibraryStatus =
  | { state: "opening" }
  | { state: "ready"; damaged: boolean; moved_aside: string | null }
  | ({ state: "failed" } & OpenFailure);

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

export interface UndoOutcome {
  outcome: "undone" | "nothing" | "gone" | "no_collection" | "conflict";
  action: string | null;
  title: string | null;
  bookmarks?: Bookmark[];
}

export type WindowButton = "minimize" | "maximize" | "close";

export interface DesktopFacts {
  native_frame: boolean;
  linux: boolean;
  left: WindowButton[];
  right: WindowButton[];
  tray: boolean;
  appimage: boolean;
}

export interface CaptureStatus {
  state: "connected" | "lost" | "incompatible" | "failing" | "none";
  browsers: { kind: string; last_seen: string; extension_version?: string | null; protocol?: number | null }[];
  last_capture: string | null;
  days_silent: number | null;
  detail?: string | null;
  protocol: number;
  problem?: "channel" | "registration" | "host_missing" | null;
  system?: unknown;
}

export type OpenRequest = { kind: "tvin-url"; url: string } | { kind: "tvin-path"; path: string };

export interface DiscoveredFeed {
  url: string;
  title: string | null;
  kind: "rss" | "atom" | "json";
}

export interface PagePreview {
  title: string | null;
  description: string | null;
  image_url: string | null;
  favicon_url: string | null;
  site_name: string | null;
  domain: string;
}

/** What a look at a page found: its metadata and the feeds it names. */
export interface LinkPreview {
  url: string;
  metadata: PagePreview;
  feeds: DiscoveredFeed[];
  is_feed: boolean;
  subscribed_uid: string | null;
}

export interface FeedPreview {
  title: string | null;
  site_url: string | null;
  icon_url: string | null;
  posts_per_day: number | null;
  last_post_at: string | null;
}

export type FeedDestination = "feeds" | "inbox" | "notify";

export type FeedHealth =
  | { state: "ok" | "offline" | "gone" | "moved" }
  | { state: "failing"; since: string; reason: string };

export interface FeedSummary {
  uid: string;
  url: string;
  site_url: string | null;
  title: string | null;
  feed_title: string | null;
  icon_url: string | null;
  destination: FeedDestination;
  unread: number;
  total: number;
  newest_at: string | null;
  fetched_at: string | null;
  health: FeedHealth;
}

/** A tag name the program tidied: the old name in pieces (invisible characters as "U+…" pieces) and the new one. */
export interface CleanedTag {
  key: string;
  at: string;
  action: string;
  parts: { text: string; unseen: boolean }[];
  now_named: string | null;
  bookmarks: number;
}
