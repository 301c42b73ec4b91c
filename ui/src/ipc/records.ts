// The JSON records the page reads from the program (snake_case, as the program writes them).
// Most are written from the program's own record forms into programRecords.ts; the rest are
// the page's own views of them or records the program writes by hand.
import type { Bookmark, Counts, DiscoveredFeed, LibraryStatus } from "./programRecords";

export type {
  AddBookmarkResult,
  BackupEntry,
  Bookmark,
  BookmarkChange,
  CaptureConnection,
  CaptureStatus,
  ChangeEvent,
  Collection,
  Counts,
  DataSummary,
  DestinationView,
  DiscoveredFeed,
  DomainCount,
  FeedDestination,
  FeedHealth,
  FeedPreview,
  FeedSummary,
  LibraryProblem,
  LibraryStatus,
  LinkCheckProgress,
  LinkCheckReport,
  LinkCheckResult,
  McpStatus,
  OfflineStats,
  Page,
  PageCursor,
  PreviewCounts,
  PreviewRefreshProgress,
  RestorePreview,
  RestoreProblem,
  RestoreSummary,
  TagCount,
} from "./programRecords";

/** Why the library could not be opened, as the failed status carries it. */
export type OpenFailure = Omit<Extract<LibraryStatus, { state: "failed" }>, "state">;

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

export type OpenRequest = { kind: "tvin-url"; url: string } | { kind: "tvin-path"; path: string };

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

/** A tag name the program tidied: the old name in pieces (invisible characters as "U+…" pieces) and the new one. */
export interface CleanedTag {
  key: string;
  at: string;
  action: string;
  parts: { text: string; unseen: boolean }[];
  now_named: string | null;
  bookmarks: number;
}

/** How saving a copy of the library to a chosen place went. */
export interface SaveCopyOutcome {
  outcome: "saved" | "cancelled" | "failed";
  file_name?: string;
  detail?: string;
}

/** Where an S3-compatible bucket is and how to reach it, as the bucket commands take it. */
export interface BucketSettings {
  endpoint: string;
  region: string;
  bucket: string;
  prefix: string;
  path_style: boolean;
  key_id: string;
  plain_http_ok: boolean;
}

/** One archive a bucket holds, as `list_archives` answers it. */
export interface ArchiveEntry {
  key: string;
  computer: string;
  computer_id: string;
  created_at: string;
  size: number;
  sealed: boolean;
}
