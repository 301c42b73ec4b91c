// The browser demo store: an imitation of the program inside the page, used only when the page
// runs without the shell's bridge. It answers the same commands with records of the same shape
// and delivers events to the page's own listeners.
import { buildApi, buildDesktopApi, type Api, type DesktopApi, type Transport } from "../ipc/api";
import type { Unlisten } from "../ipc/bridge";
import { EVENTS } from "../ipc/catalogue";
import { CommandError } from "../ipc/errors";
import type { CaptureStatus, ChangeEvent, DesktopFacts } from "../ipc/records";
import { readLanguageChoice, resolveChoice, safeStorage } from "../i18n/locales";
import { destinationHandlers } from "./destinations";
import { DemoFeeds, feedHealth, FEEDS_KEY, sampleFeeds, type FeedsData } from "./feeds";
import { DemoLibrary, sampleLibrary, seededLibrary, type LibraryData } from "./library";
import { DemoLinkCheck, LINK_STEP_MS } from "./linkCheck";
import { samplesFor } from "./samples";
import { settingsHandlers, storedRefreshMinutes, type SettingsPlace } from "./settings";
import { listHandlers } from "./lists";
import { transferHandlers } from "./transfer";
import { syncHandlers } from "./sync";
import { feedbackHandlers, updateHandlers } from "./updates";

export const LIBRARY_KEY = "tessalytack.demo.v4";
const PREVIEW_DELAY_MS = 600;
const FEEDS_REFRESH_MS = 500;

type Handler = (args: Record<string, unknown>) => unknown;

function readScenario(storage: Storage | undefined, name: string): string | null {
  try {
    return storage?.getItem(`tessalytack.demo.${name}`) ?? null;
  } catch {
    return null;
  }
}

function readJson<T>(storage: Storage | undefined, name: string, valid: (value: unknown) => boolean): T | null {
  const text = readScenario(storage, name);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return valid(value) ? (value as T) : null;
  } catch {
    return null;
  }
}

/** The two reading settings, kept in local storage; unreadable values read as their defaults. */
function readingSetting(storage: Storage | undefined, name: "readingMarkAtEnd" | "readingSaveOffline", fallback: boolean): boolean {
  const value = readScenario(storage, name);
  return value === "true" ? true : value === "false" ? false : fallback;
}

function writeReadingSetting(storage: Storage | undefined, name: "readingMarkAtEnd" | "readingSaveOffline", enabled: unknown): null {
  try {
    storage?.setItem(`tessalytack.demo.${name}`, enabled === true ? "true" : "false");
  } catch {
    throw new CommandError("internal", "The setting could not be stored");
  }
  return null;
}

function loadLibrary(storage: Storage | undefined, language: string): LibraryData {
  const stored = readJson<LibraryData>(storage, "v4", (value) => {
    const data = value as Partial<LibraryData> | null;
    return !!data && Array.isArray(data.bookmarks) && Array.isArray(data.collections);
  });
  const seed = Number(readScenario(storage, "seed"));
  if (!stored && Number.isInteger(seed) && seed > 0) return seededLibrary(Math.min(seed, 200_000));
  if (!stored) return sampleLibrary(samplesFor(language));
  // Offline copies are not kept by the demo.
  for (const bookmark of stored.bookmarks) bookmark.offline_at = null;
  return stored;
}

function desktopFacts(storage: Storage | undefined): DesktopFacts {
  const fallback: DesktopFacts = {
    native_frame: false,
    linux: false,
    left: [],
    right: ["minimize", "maximize", "close"],
    tray: true,
    appimage: false,
  };
  const stored = readJson<Partial<DesktopFacts>>(storage, "desktop", (v) => typeof v === "object" && v !== null);
  return stored ? { ...fallback, ...stored } : fallback;
}

/** The system the demo says it runs on: the browser's own. */
function demoSystem(): CaptureStatus["system"] {
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  if (/Mac OS X|Macintosh/.test(agent)) return "macos";
  return /Linux|X11/.test(agent) && !/Android/.test(agent) ? "linux" : "windows";
}

function captureStatus(storage: Storage | undefined): CaptureStatus {
  const base: CaptureStatus = { state: "none", browsers: [], last_capture: null, days_silent: null, problem: null, detail: null, protocol: 2, system: demoSystem() };
  switch (readScenario(storage, "capture")) {
    case "connected": {
      const seen = new Date(Date.now() - 60_000).toISOString();
      return {
        ...base,
        state: "connected",
        browsers: [{ browser: "firefox", last_seen: seen, extension_version: "1.2.0", extension_protocol: 2, compatible: true, recent: true }],
        last_capture: { at: seen, browser: "firefox" },
      };
    }
    case "failing":
      return { ...base, state: "failing", problem: "channel", detail: "Another program is answering on /run/user/1000/tessalytack/capture.sock" };
    default:
      return base;
  }
}

export interface Demo {
  api: Api;
  desktopApi: DesktopApi;
  library: DemoLibrary;
  emit(event: string, payload: unknown): void;
  /** Commands by name, as the program's bridge takes them. */
  transport: Transport;
}

export function createDemo(storage: Storage | undefined = safeStorage()): Demo {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const emit = (event: string, payload: unknown) => {
    for (const listener of [...(listeners.get(event) ?? [])]) listener(payload);
  };
  const emitChanges = (changes: ChangeEvent[]) => {
    if (changes.length === 1) emit(EVENTS.onBookmarkChanged, changes[0]);
    else if (changes.length > 1) emit(EVENTS.onBookmarksChanged, changes);
  };
  const save = (data: LibraryData) => {
    try {
      storage?.setItem(LIBRARY_KEY, JSON.stringify(data));
    } catch (error) {
      throw new CommandError("internal", `The demo library could not be stored: ${String(error)}`);
    }
  };
  const language = resolveChoice(readLanguageChoice(storage));
  const library = new DemoLibrary(loadLibrary(storage, language), emitChanges, save);
  const invalidated = () => emit(EVENTS.onLibraryInvalidated, null);
  const linkStep = Number(readScenario(storage, "linkStep"));
  const links = new DemoLinkCheck(library, (progress) => emit(EVENTS.onLinkCheck, progress), Number.isFinite(linkStep) && linkStep > 0 ? linkStep : LINK_STEP_MS);
  library.linkCount = () => links.linkCount();
  const feedScenario = readScenario(storage, "feeds");
  const storedFeeds = readJson<FeedsData>(storage, "feeds.v1", (value) => Array.isArray((value as FeedsData | null)?.feeds));
  const feeds = new DemoFeeds(
    storedFeeds ?? sampleFeeds(feedScenario),
    (data) => {
      try {
        storage?.setItem(FEEDS_KEY, JSON.stringify(data));
      } catch {
        // The feeds are kept in memory all the same.
      }
    },
    feedHealth(feedScenario),
  );
  const feedsChanged = () => emit(EVENTS.onFeedsChanged, { feeds: feeds.list() });
  // Offline copies are kept in memory only.
  const copies = new Map<number, { article: unknown; copy: { saved_at: string } }>();
  const place: SettingsPlace = {
    read: (name) => readScenario(storage, name),
    write: (name, value) => {
      try {
        storage?.setItem(`tessalytack.demo.${name}`, value);
      } catch {
        throw new CommandError("internal", "The setting could not be stored");
      }
    },
  };

  const handlers: Record<string, Handler> = {
    get_bookmarks: (a) => library.getBookmarks(a.query as Record<string, unknown>),
    get_bookmark_ids: (a) => library.getBookmarkIds(a.query as Record<string, unknown>),
    get_counts: () => library.counts(),
    get_collections: () => library.collections(),
    get_tags: () => library.tags(),
    get_domains: () => library.domains(),
    get_cleaned_tags: () => readJson(storage, "tagCleanups", Array.isArray) ?? [],
    add_bookmark: (a) =>
      library.add(a, (id) => setTimeout(() => library.previewArrived(id), PREVIEW_DELAY_MS)),
    bulk_update: (a) => library.bulkUpdate(a.ids, a.change as Record<string, unknown>),
    all_favorite: (a) => library.allFavorite(a.ids),
    update_bookmark: (a) => library.update(a.id, a.patch as Record<string, unknown>),
    suggest_collection: (a) => library.suggestCollection(a.id),
    get_duplicates: () => library.duplicates(),
    get_link_check: () => links.report(),
    start_link_check: (a) => links.start(a.ids, a.resume),
    stop_link_check: () => links.stop(),
    replace_addresses: (a) => links.replace(a.ids),
    merge_duplicates: (a) => library.mergeDuplicates(a.groups),
    dismiss_duplicates: (a) => {
      const added = library.dismissDuplicates(a.key, a.ids);
      emit(EVENTS.onDuplicatesChanged, null);
      return added;
    },
    undismiss_duplicates: (a) => {
      const removed = library.undismissDuplicates(a.key, a.ids);
      emit(EVENTS.onDuplicatesChanged, null);
      return removed;
    },
    trash_bookmark: (a) => library.trash(a.id),
    restore_bookmark: (a) => library.restore(a.id),
    undo: (a) => library.undo(a.command),
    set_reading_progress: (a) => library.setReadingProgress(a.id, a.progress),
    delete_forever: (a) => library.deleteForever(a.id),
    delete_forever_many: (a) => {
      const ids = Array.isArray(a.ids) ? a.ids : [];
      for (const id of ids) library.deleteForever(id);
      return ids.length;
    },
    // The demo fetches no pages: a refreshed preview is the bookmark as it was.
    refresh_preview: (a) => library.getBookmarks({ id: a.id, limit: 1 }).items[0] ?? null,
    empty_trash: () => {
      const count = library.emptyTrash();
      invalidated();
      return count;
    },
    fetch_reader_page: (a) => {
      const saved = library.savedAddress(a.url);
      if (!saved) return { kind: "failed" };
      const plain = (text: string) => text.replace(/[<>&"]/g, "");
      const paragraph = plain(`${saved.title}. ${saved.description ?? `A saved page from ${saved.domain}.`}`);
      const body = Array.from({ length: 12 }, () => `<p>${paragraph}</p>`).join("");
      const html = `<html lang="en"><head><title>${plain(saved.title)}</title></head><body><article><h1>${plain(saved.title)}</h1>${body}</article></body></html>`;
      return { kind: "page", url: saved.url, status: 200, charset: "utf-8", html, truncated: false };
    },
    get_app_settings: () => ({
      close_to_tray: true,
      reading_mark_at_end: readingSetting(storage, "readingMarkAtEnd", true),
      reading_save_offline: readingSetting(storage, "readingSaveOffline", false),
      feeds_refresh_minutes: storedRefreshMinutes(place),
    }),
    set_reading_mark_at_end: (a) => writeReadingSetting(storage, "readingMarkAtEnd", a.enabled),
    set_reading_save_offline: (a) => writeReadingSetting(storage, "readingSaveOffline", a.enabled),
    save_offline_copy: (a) => {
      const id = Number(a.bookmarkId);
      const saved_at = library.setOffline(id, true) ?? new Date().toISOString();
      copies.set(id, { article: a.article, copy: { saved_at } });
      return { saved_at };
    },
    get_offline_copy: (a) => copies.get(Number(a.bookmarkId)) ?? null,
    remove_offline_copy: (a) => {
      const id = Number(a.bookmarkId);
      copies.delete(id);
      library.setOffline(id, false);
      return null;
    },
    next_collection_id: () => library.nextCollectionId(),
    create_collection: (a) => library.createCollection(a),
    rename_collection: (a) => library.renameCollection(a.id, a.name),
    move_collection: (a) => library.moveCollection(a.id, a.parent, a.before),
    set_collection_style: (a) => library.setCollectionStyle(a.id, a.color, a.icon),
    delete_collection: (a) => {
      library.deleteCollection(a.id);
      invalidated();
      return null;
    },
    create_starter_library: (a) => {
      const made = library.createStarterLibrary(a.names, a.links);
      if (made.links.length > 0) invalidated();
      return made;
    },
    get_starter_links: () => readJson(storage, "starter", Array.isArray) ?? library.starterLinks(),
    list_feeds: () => feeds.list(),
    subscribe_feed: (a) => {
      const summary = feeds.subscribe(a.url, a.title, a.destination);
      emit(EVENTS.onFeedsChanged, { feeds: feeds.list() });
      emit(EVENTS.onFeedsRefresh, { running: true, done: 0, total: 1 });
      setTimeout(() => emit(EVENTS.onFeedsRefresh, { running: false, done: 1, total: 1 }), FEEDS_REFRESH_MS);
      return summary;
    },
    list_feed_items: (a) => feeds.listItems(a.query as Record<string, unknown> | undefined, (id) => library.isLive(id)),
    get_feed_article: (a) => feeds.article(a.id),
    set_feed_items_read: (a) => {
      if (feeds.setRead(a.ids, a.read) > 0) feedsChanged();
      return null;
    },
    mark_feed_read: (a) => {
      const marked = feeds.markRead(a.feedUid, a.upTo);
      if (marked > 0) feedsChanged();
      return marked;
    },
    save_feed_item: (a) => {
      const { post, source } = feeds.postToSave(a.id);
      if (post.url === null) throw new CommandError("invalid_request", "This post has no link to save", "invalid_url");
      const saved = library.savePost({ ...post, url: post.url }, source, a.place, a.favorite === true);
      feeds.markSaved(post.id, saved.bookmark.id);
      feedsChanged();
      return saved;
    },
    refresh_feeds: () => {
      emit(EVENTS.onFeedsRefresh, { running: true, done: 0, total: feeds.list().length });
      setTimeout(() => {
        emit(EVENTS.onFeedsRefresh, { running: false, done: feeds.list().length, total: feeds.list().length });
        feedsChanged();
      }, FEEDS_REFRESH_MS);
      return null;
    },
    update_feed: (a) => {
      const summary = feeds.update(a.uid, a.title, a.destination);
      feedsChanged();
      return summary;
    },
    unsubscribe_feed: (a) => {
      feeds.unsubscribe(a.uid);
      feedsChanged();
      return null;
    },
    accept_feed_move: (a) => feeds.acceptMove(a.uid),
    preview_link: (a) => feeds.previewLink(a.url, (url) => library.titleOf(url)),
    preview_feed: (a) => feeds.previewFeed(a.url),
    share_intake_ready: () => readScenario(storage, "shareQueue") !== "none",
    set_sort_language: (a) => library.setSortLanguage(a.language),
    get_library_status: () => ({ state: "ready", damaged: false, moved_aside: null }),
    retry_library: () => null,
    open_url_external: (a) => {
      window.open(String(a.url), "_blank", "noopener,noreferrer");
      return null;
    },
    // Desktop-only calls that only the program can carry out do nothing here.
    get_desktop: () => desktopFacts(storage),
    get_capture_status: () => captureStatus(storage),
    repair_capture: () => captureStatus(storage),
    get_autostart: () => false,
    set_autostart: () => null,
    set_close_to_tray: () => null,
    set_tray_labels: () => null,
    hide_to_background: () => null,
    quit_app: () => null,
    reveal_export: () => null,
    reveal_offline_folder: () => null,
    reveal_library_place: () => null,
    reveal_backup: () => null,
    reveal_sync_log: () => null,
    ...transferHandlers(library, emit, (name) => readJson(storage, name, () => true)),
    ...destinationHandlers(library, emit, readScenario(storage, "backupFolder")),
    ...updateHandlers(readScenario(storage, "update"), emit),
    ...feedbackHandlers(),
    ...syncHandlers(
      {
        sync: readScenario(storage, "sync"),
        account: readScenario(storage, "account"),
        deletionFresh: readScenario(storage, "deletionFresh") === "on",
        deletionGone: readScenario(storage, "deletionGone") === "on",
      },
      emit,
    ),
    ...settingsHandlers(library, links, copies, place, emit),
    clear_feed_cache: () => {
      feedsChanged();
      return null;
    },
    export_opml: () => ({ outcome: "saved", file_name: "tessaly-tack-feeds.opml", count: feeds.list().length }),
    import_opml: (a) => {
      const report = feeds.importOpml(a.content, (done, total) => emit(EVENTS.onImportProgress, { done, total }));
      feedsChanged();
      emit(EVENTS.onFeedsRefresh, { running: true, done: 0, total: feeds.list().length });
      setTimeout(() => emit(EVENTS.onFeedsRefresh, { running: false, done: feeds.list().length, total: feeds.list().length }), FEEDS_REFRESH_MS);
      return report;
    },
    ...listHandlers(
      library,
      {
        list: () => feeds.list(),
        subscribe: (url, title) => {
          feeds.subscribe(url, title, "feeds");
          emit(EVENTS.onFeedsChanged, { feeds: feeds.list() });
        },
      },
      emit,
    ),
  };

  const transport: Transport = {
    async call(command, args) {
      const handler = handlers[command];
      if (!handler) throw new CommandError("not_implemented", `The demo does not imitate ${command} yet`);
      // Answers arrive as queued callbacks, as they do from the program.
      await Promise.resolve();
      return structuredClone(await handler(args));
    },
    listen(event, handler): Unlisten {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return Object.assign(() => void set.delete(handler), { ready: Promise.resolve() });
    },
    version: async () => "demo",
  };

  return { api: buildApi(transport), desktopApi: buildDesktopApi(transport), library, emit, transport };
}
