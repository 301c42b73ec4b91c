// The API objects the screens call: one method per command and per event, built from the
// command table over a transport (the program's bridge, or the browser demo store).
import type { Unlisten } from "./bridge";
import {
  camel,
  COMMANDS,
  DESKTOP_COMMANDS,
  DESKTOP_EVENTS,
  EVENTS,
  RESUMED_EVENT,
  type CommandName,
  type DesktopCommandName,
  type MethodOf,
} from "./catalogue";
import { toQueryRecord, type Filters, type QueryRecord } from "./query";
import type {
  AddBookmarkResult,
  Bookmark,
  BookmarkChange,
  CaptureStatus,
  ChangeEvent,
  CleanedTag,
  Collection,
  Counts,
  DesktopFacts,
  DomainCount,
  FeedDestination,
  FeedPreview,
  FeedSummary,
  LibraryStatus,
  LinkPreview,
  Page,
  TagCount,
  UndoOutcome,
} from "./records";

export interface Transport {
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  version(): Promise<string>;
}

type Method = (...args: unknown[]) => Promise<unknown>;
type Listener<T = unknown> = (handler: (payload: T) => void) => Unlisten;

export interface BookmarkInput {
  url: string;
  title?: string | null;
  collectionId?: number | null;
  tags?: string[];
  /** What a look at the page found; the program's own look later fills only what is missing. */
  description?: string | null;
  imageUrl?: string | null;
}

export interface BookmarkEdits {
  title?: string;
  notes?: string | null;
  is_favorite?: boolean;
  tags?: string[];
  /** Missing keeps the collection, null clears it, a number moves the bookmark there. */
  collection_id?: number | null;
}

export type PreviewTarget = { ids: number[] } | { scope: "missing" | "all" };

/** Methods whose arguments or answers differ from the plain rule, or that the shell uses typed. */
export interface TypedApi {
  getBookmarks(filter: Partial<Filters>, extra?: QueryRecord): Promise<Page>;
  getBookmarkIds(filter: Partial<Filters>, sort?: string): Promise<number[]>;
  addBookmark(input: BookmarkInput): Promise<AddBookmarkResult>;
  updateBookmark(id: number, changes: BookmarkEdits): Promise<BookmarkChange>;
  undo(command?: number | null): Promise<UndoOutcome>;
  createCollection(name: string, parent?: number | null): Promise<Collection>;
  deleteCollection(id: number): Promise<true>;
  importHtmlBookmarks(html: string, toInbox?: boolean): Promise<unknown>;
  exportLibrary(format: "html" | "json" | "csv", columns?: unknown, ids?: number[]): Promise<unknown>;
  startPreviewRefresh(target: PreviewTarget): Promise<unknown>;
  enableSync(name?: string | null): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
  getVersion(): Promise<string>;
  getCounts(): Promise<Counts>;
  getCollections(): Promise<Collection[]>;
  getTags(): Promise<TagCount[]>;
  getDomains(): Promise<DomainCount[]>;
  getLibraryStatus(): Promise<LibraryStatus>;
  retryLibrary(): Promise<null>;
  trashBookmark(id: number): Promise<BookmarkChange>;
  restoreBookmark(id: number): Promise<BookmarkChange>;
  setSortLanguage(language: string): Promise<boolean>;
  listBackups(): Promise<{ file_name: string; created_at: string; bookmarks: number | null }[]>;
  previewLink(url: string): Promise<LinkPreview>;
  previewFeed(url: string): Promise<FeedPreview>;
  subscribeFeed(url: string, title: string | null, destination: FeedDestination): Promise<FeedSummary>;
  listFeeds(): Promise<FeedSummary[]>;
  getCleanedTags(): Promise<CleanedTag[]>;
  onBookmarkChanged: Listener<ChangeEvent>;
  onBookmarksChanged: Listener<ChangeEvent[]>;
  onLibraryInvalidated: Listener<null>;
  onLibraryStatus: Listener<LibraryStatus>;
  onResumed: Listener<null>;
}

type Generated = { [K in Exclude<CommandName, "open_url_external"> as MethodOf<K>]: Method } & {
  [K in keyof typeof EVENTS]: Listener;
};
export type Api = Omit<Generated, keyof TypedApi> & TypedApi;

export interface TypedDesktopApi {
  getDesktop(): Promise<DesktopFacts>;
  getCaptureStatus(): Promise<CaptureStatus>;
  revealLibraryPlace(place: "data" | "backups" | "backup"): Promise<null>;
  quitApp(): Promise<null>;
  hideToBackground(): Promise<null>;
  setTrayLabels(labels: { open: string; quit: string; tooltip: string }): Promise<null>;
  onCaptureStatus: Listener<CaptureStatus>;
  onCloseToBackground: Listener<null>;
  onUpdateStatus: Listener;
  onMcpStatus: Listener;
}
type GeneratedDesktop = { [K in DesktopCommandName as MethodOf<K>]: Method } & {
  [K in keyof typeof DESKTOP_EVENTS]: Listener;
};
export type DesktopApi = Omit<GeneratedDesktop, keyof TypedDesktopApi> & TypedDesktopApi;

function plainMethods(
  table: Record<string, readonly string[]>,
  transport: Transport,
  target: Record<string, unknown>,
): void {
  for (const [command, keys] of Object.entries(table)) {
    target[camel(command)] = (...values: unknown[]) => {
      const args: Record<string, unknown> = {};
      keys.forEach((key, index) => {
        if (values[index] !== undefined) args[key] = values[index];
      });
      return transport.call(command, args);
    };
  }
}

function eventMethods(table: Record<string, string>, transport: Transport, target: Record<string, unknown>) {
  for (const [method, event] of Object.entries(table)) {
    target[method] = (handler: (payload: unknown) => void) => transport.listen(event, handler);
  }
}

function collectionPatch(changes: BookmarkEdits): Record<string, unknown> {
  if (!("collection_id" in changes) || changes.collection_id === undefined) return { action: "keep" };
  if (changes.collection_id === null) return { action: "clear" };
  return { action: "set", id: changes.collection_id };
}

export function buildApi(transport: Transport): Api {
  const api: Record<string, unknown> = {};
  plainMethods(COMMANDS, transport, api);
  delete api.openUrlExternal;
  eventMethods(EVENTS, transport, api);
  const call = transport.call.bind(transport);
  Object.assign(api, {
    getBookmarks: (filter: Partial<Filters>, extra: QueryRecord = {}) =>
      call("get_bookmarks", { query: toQueryRecord(filter, extra) }),
    getBookmarkIds: (filter: Partial<Filters>, sort?: string) =>
      call("get_bookmark_ids", { query: toQueryRecord(filter, sort === undefined ? {} : { sort }) }),
    addBookmark: (input: BookmarkInput) =>
      call("add_bookmark", {
        url: input.url,
        title: input.title ? input.title : null,
        collectionId: input.collectionId ?? null,
        tags: input.tags ?? [],
        description: input.description ? input.description : null,
        imageUrl: input.imageUrl ? input.imageUrl : null,
      }),
    updateBookmark: (id: number, changes: BookmarkEdits) =>
      call("update_bookmark", {
        id,
        patch: {
          title: changes.title,
          notes: changes.notes,
          is_favorite: changes.is_favorite,
          tags: changes.tags,
          collection: collectionPatch(changes),
        },
      }),
    undo: (command?: number | null) => call("undo", { command: command ?? null }),
    createCollection: (name: string, parent?: number | null) =>
      call("create_collection", { name, parent: parent ?? null }),
    deleteCollection: async (id: number) => {
      await call("delete_collection", { id });
      return true;
    },
    importHtmlBookmarks: (html: string, toInbox?: boolean) =>
      call("import_html_bookmarks", { htmlContent: html, toInbox: toInbox ?? false }),
    exportLibrary: (format: string, columns?: unknown, ids?: number[]) =>
      call("export_library", { format, columns: columns ?? null, ids: ids ?? null }),
    startPreviewRefresh: (target: PreviewTarget) =>
      call(
        "start_preview_refresh",
        "ids" in target ? { ids: target.ids, scope: null } : { scope: target.scope, ids: null },
      ),
    enableSync: (name?: string | null) => call("enable_sync", { name: name ?? null }),
    openUrl: (url: string) => call("open_url_external", { url }),
    getVersion: () => transport.version(),
    onResumed: (handler: (payload: unknown) => void) => transport.listen(RESUMED_EVENT, handler),
  });
  return api as unknown as Api;
}

export function buildDesktopApi(transport: Transport): DesktopApi {
  const api: Record<string, unknown> = {};
  plainMethods(DESKTOP_COMMANDS, transport, api);
  eventMethods(DESKTOP_EVENTS, transport, api);
  return api as unknown as DesktopApi;
}
