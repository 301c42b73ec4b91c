// The demo's imitation of whole files moving in and out of the library: importing a browser's
// bookmarks file, exporting, restoring a library file, and the backup copies (the library as the
// demo found it at start, or a list a test sets), answered in the program's shapes.
import { EVENTS } from "../ipc/catalogue";
import { CommandError } from "../ipc/errors";
import type { BackupEntry, Bookmark, Collection, LibraryProblem, RestorePreview, RestoreProblem, RestoreSummary } from "../ipc/records";
import { readBookmarkFile, type BookmarkFilePreview, type SkipReason } from "../library/bookmarkFile";
import type { DemoLibrary, LibraryData } from "./library";

type Handler = (args: Record<string, unknown>) => unknown;

/** As many skipped addresses as the program lists by name. */
const LISTED_SKIPS = 200;
const EXPORT_FORMATS = new Set(["html", "json", "csv"]);

function localDate(now: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

const FILE_VERSION = 1;

type Problem = RestoreProblem;

interface FileCollection {
  uid: string;
  name: string;
  parent?: string;
  created_at?: string;
}

interface FileBookmark {
  url: string;
  title?: string;
  collection?: string | null;
  tags?: string[];
  created_at?: string;
  triaged_at?: string | null;
  deleted_at?: string | null;
}

/** A library file read and checked as far as the demo checks it, or the first problem met. */
function readLibraryFile(text: string): { collections: FileCollection[]; tags: unknown[]; bookmarks: FileBookmark[]; exported_at: string } | Problem {
  let value: unknown;
  try {
    value = JSON.parse(text.replace(/^\uFEFF/, ""));
  } catch {
    return { problem: "not_json" };
  }
  const file = value as Record<string, unknown> | null;
  if (!file || typeof file !== "object" || file.format !== "tessaly-tack" || !Number.isInteger(file.version))
    return { problem: "not_ours" };
  if ((file.version as number) > FILE_VERSION) return { problem: "newer", version: file.version as number };
  type Damage = Extract<RestoreProblem, { problem: "damaged" }>;
  const damaged = (item: Damage["item"], index: number, damage: Damage["damage"], detail: string): Problem => ({ problem: "damaged", item, index, damage, detail });
  if (!Array.isArray(file.bookmarks) || !Array.isArray(file.collections) || !Array.isArray(file.tags))
    return damaged("file", 0, "structure", "the file lacks its lists");
  const collections = file.collections as FileCollection[];
  const uids = new Set(collections.map((c) => c.uid));
  const bookmarks = file.bookmarks as FileBookmark[];
  const seen = new Set<string>();
  for (const [index, bookmark] of bookmarks.entries()) {
    const url = typeof bookmark?.url === "string" ? bookmark.url.trim() : "";
    if (!/^https?:\/\/[^/]/i.test(url)) return damaged("bookmark", index + 1, "bad_address", String(bookmark?.url));
    if (seen.has(url)) return damaged("bookmark", index + 1, "repeated_address", url);
    seen.add(url);
    if (bookmark.collection && !uids.has(bookmark.collection)) return damaged("bookmark", index + 1, "unknown_collection", bookmark.collection);
  }
  return { collections, tags: file.tags as unknown[], bookmarks, exported_at: String(file.exported_at ?? "") };
}

function isProblem(value: object): value is Problem {
  return "problem" in value;
}

interface Copy {
  entry: BackupEntry;
  data?: LibraryData;
  problem?: LibraryProblem;
}

/** The demo's backup copies: a list set for a test, else the library as the demo found it. */
function demoCopies(library: DemoLibrary, stored: unknown): Copy[] {
  if (Array.isArray(stored)) return (stored as (BackupEntry & { problem?: LibraryProblem })[]).map(({ problem, ...entry }) => ({ entry, problem }));
  const data = structuredClone(library.snapshot);
  const at = new Date();
  return [
    {
      entry: {
        file_name: `tessaly-tack-backup-${localDate(at)}.db`,
        kind: "automatic",
        created_at: at.toISOString(),
        bytes: 48_000 + 900 * data.bookmarks.length,
        bookmarks: data.bookmarks.filter((b) => b.deleted_at === null).length,
      },
      data,
    },
  ];
}

/** The skipped entries counted by reason, the first of them listed. */
function skipCounts(file: BookmarkFilePreview) {
  const reasons: Record<SkipReason, number> = { not_web: 0, invalid: 0, repeated: 0 };
  for (const skip of file.skipped) reasons[skip.reason]++;
  return { ...reasons, skipped: file.skipped.slice(0, LISTED_SKIPS) };
}

export function transferHandlers(
  library: DemoLibrary,
  emit: (event: string, payload: unknown) => void,
  scenario: (name: string) => unknown,
): Record<string, Handler> {
  const copies = demoCopies(library, scenario("backups"));
  const beforeRestore = () => `tessaly-tack-before-restore-${new Date().toISOString().replace(/[-:.]/g, "")}.db`;
  const restored = (data: LibraryData) => {
    library.replace(data);
    emit(EVENTS.onLibraryInvalidated, null);
  };
  /** The file the last preview read, kept for the import. */
  let previewed: BookmarkFilePreview | null = null;
  const importFile = (file: BookmarkFilePreview, toInbox: boolean) => {
    const report = library.importLinks(file.links, toInbox, (done, total) => emit(EVENTS.onImportProgress, { done, total }));
    emit(EVENTS.onLibraryInvalidated, null);
    const { skipped, ...reasons } = skipCounts(file);
    return {
      added: report.added,
      existing: report.existing,
      in_trash: report.in_trash,
      ...reasons,
      skipped,
      collections: report.collections,
      tags: report.tags,
    };
  };
  return {
    check_restore: (a) => {
      const file = readLibraryFile(String(a.content ?? ""));
      if (isProblem(file)) return { outcome: "rejected", problem: file };
      const preview: RestorePreview = { bookmarks: file.bookmarks.length, collections: file.collections.length, tags: file.tags.length, exported_at: file.exported_at, current: library.snapshot.bookmarks.length };
      return { outcome: "ready", preview };
    },
    restore_library: (a) => {
      const file = readLibraryFile(String(a.content ?? ""));
      if (isProblem(file)) return { outcome: "rejected", problem: file };
      const replace = a.mode === "replace";
      const before = library.snapshot;
      const data: LibraryData = replace ? { bookmarks: [], collections: [] } : structuredClone(before);
      const names: string[] = [];
      const ids = new Map<string, number>();
      const nextId = (list: { id: number }[]) => Math.max(0, ...list.map((x) => x.id)) + 1;
      for (const c of file.collections) {
        const found = data.collections.find((x) => x.name.toLocaleLowerCase() === c.name.toLocaleLowerCase());
        if (found) {
          ids.set(c.uid, found.id);
          continue;
        }
        const made: Collection = { id: nextId(data.collections), name: c.name, color: null, icon: null, count: 0, created_at: c.created_at ?? new Date().toISOString(), position: data.collections.length, parent_id: null };
        data.collections.push(made);
        ids.set(c.uid, made.id);
        names.push(c.name);
      }
      for (const c of file.collections) {
        const made = data.collections.find((x) => x.id === ids.get(c.uid));
        if (made && c.parent && names.includes(made.name)) made.parent_id = ids.get(c.parent) ?? null;
      }
      const summary: RestoreSummary = { added: 0, in_inbox: 0, in_trash: 0, existing: 0, collections: names, tags: 0, backup: replace ? beforeRestore() : null };
      const tagsBefore = new Set(data.bookmarks.flatMap((b) => b.tags ?? []));
      for (const b of file.bookmarks) {
        const url = b.url.trim();
        if (data.bookmarks.some((x) => x.url === url)) {
          summary.existing++;
          continue;
        }
        const at = b.created_at ?? new Date().toISOString();
        const bookmark: Bookmark = {
          id: nextId(data.bookmarks), url, title: b.title || url, description: null, image_url: null, favicon_url: null, site_name: null,
          domain: new URL(url).hostname.replace(/^www\./, ""), notes: null, is_favorite: false,
          collection_id: b.collection ? (ids.get(b.collection) ?? null) : null, created_at: at, updated_at: at, tags: [...(b.tags ?? [])],
          revision: 1, triaged_at: b.triaged_at ?? null, deleted_at: b.deleted_at ?? null, source: "import",
          reading_at: null, reading_progress: 0, read_at: null, offline_at: null,
        };
        data.bookmarks.push(bookmark);
        summary.added++;
        if (bookmark.deleted_at) summary.in_trash++;
        else if (!bookmark.triaged_at) summary.in_inbox++;
      }
      summary.tags = new Set(data.bookmarks.flatMap((b) => b.tags ?? []).filter((t) => !tagsBefore.has(t))).size;
      restored(data);
      return { outcome: "restored", summary };
    },
    list_backups: () => copies.map((copy) => copy.entry),
    pick_backup: () => scenario("pickedBackup") ?? { outcome: "cancelled" },
    restore_backup: (a) => {
      const source = (a.source ?? {}) as { from?: string; file_name?: string };
      const picked = scenario("pickedBackup") as { copy?: Copy["entry"] } | null;
      const copy = source.from === "picked" ? (picked?.copy ? { entry: picked.copy } : undefined) : copies.find((c) => c.entry.file_name === source.file_name);
      if (!copy) return { outcome: "rejected", problem: { problem: "unreadable", detail: "the copy is gone" } };
      if (copy.problem) return { outcome: "rejected", problem: copy.problem };
      if (copy.data) restored(structuredClone(copy.data));
      return { outcome: "restored", bookmarks: copy.entry.bookmarks ?? 0, previous: beforeRestore() };
    },
    import_html_bookmarks: (a) => importFile(readBookmarkFile(String(a.htmlContent ?? "")), a.toInbox === true),
    // As the program does, the demo reads the file once for the preview and keeps it for the import.
    preview_html_bookmarks: (a) => {
      previewed = readBookmarkFile(String(a.htmlContent ?? ""));
      const { skipped, ...reasons } = skipCounts(previewed);
      const folders = new Set(previewed.links.filter((l) => l.path.length > 0).map((l) => JSON.stringify(l.path))).size;
      return { outcome: "read", links: previewed.links.length, folders, ...reasons, skipped };
    },
    import_previewed_bookmarks: (a) => {
      if (!previewed) throw new CommandError("invalid_request", "No bookmark file is read");
      const report = importFile(previewed, a.toInbox === true);
      previewed = null;
      return report;
    },
    // The demo writes no files: it answers as the program does once the person chose where.
    export_library: (a) => {
      const format = String(a.format);
      if (!EXPORT_FORMATS.has(format)) throw new Error(`Unknown export format ${format}`);
      const ids = Array.isArray(a.ids) ? a.ids : null;
      const count = ids ? ids.length : library.counts().total;
      const file_name = `tessaly-tack-${ids ? "selected-" : ""}${localDate(new Date())}.${format}`;
      return { outcome: "saved", file_name, count };
    },
  };
}
