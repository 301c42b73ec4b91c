// The demo's library: bookmarks and collections in memory, answering as the program's commands do.
import { CommandError } from "../ipc/errors";
import { sameLink } from "../library/links";
import type { FileLink } from "../library/bookmarkFile";
import type { Bookmark, ChangeEvent, Collection, Counts, Page, UndoOutcome } from "../ipc/records";
import { mergedFields, oldestFirst } from "../library/merge";
import { posterImage, type SampleSet } from "./samples";

const DAY = 86_400_000;
const MAX_ACTIONS = 100;
const MAX_CHANGES = 50_000;
const MAX_DEPTH = 3;

const JOURNALED = [
  "url",
  "domain",
  "title",
  "notes",
  "is_favorite",
  "collection_id",
  "tags",
  "triaged_at",
  "deleted_at",
  "created_at",
  "reading_at",
  "reading_progress",
  "read_at",
] as const;
type Journaled = (typeof JOURNALED)[number];
type Snapshot = Pick<Bookmark, Journaled>;

interface JournalEntry {
  command: number;
  action: string;
  changes: { id: number; before: Snapshot; after: Snapshot }[];
}

export interface LibraryData {
  bookmarks: Bookmark[];
  collections: Collection[];
  /** Ids of the starter links, once a starter library was made. */
  starter_links?: number[];
}

const STARTER_STYLES = [
  ["blue", "code"],
  ["terracotta", "palette"],
  ["green", "book-open"],
] as const;

export type Emit = (changes: ChangeEvent[]) => void;

export function domainOf(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, "");
  } catch {
    return "";
  }
}

function nowText(at = Date.now()): string {
  return new Date(at).toISOString();
}

function snapshot(bookmark: Bookmark): Snapshot {
  const out = {} as Record<Journaled, unknown>;
  for (const field of JOURNALED) {
    const value = bookmark[field];
    out[field] = field === "tags" ? [...((value as string[] | null) ?? [])].sort() : value;
  }
  return out as Snapshot;
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function changedFields(before: Snapshot, after: Snapshot): boolean {
  return JOURNALED.some((field) => !same(before[field], after[field]));
}

export function sampleLibrary(samples: SampleSet, now = Date.now()): LibraryData {
  const created = nowText(now - 30 * DAY);
  const collections: Collection[] = samples.collections.map((name, index) => ({
    id: index + 1,
    name,
    color: null,
    icon: null,
    count: null,
    created_at: created,
    position: index,
    parent_id: null,
  }));
  const bookmarks = samples.bookmarks.map((sample, index): Bookmark => {
    const at = nowText(now - (samples.bookmarks.length - index) * DAY);
    return {
      id: index + 1,
      url: sample.url,
      title: sample.title,
      description: sample.description,
      image_url: sample.poster ? posterImage(sample.poster.from, sample.poster.to, sample.poster.caption) : null,
      favicon_url: null,
      site_name: null,
      domain: domainOf(sample.url),
      notes: sample.notes,
      is_favorite: sample.favorite,
      collection_id: collections.find((c) => c.name === sample.collection)?.id ?? null,
      created_at: at,
      updated_at: at,
      tags: [...sample.tags],
      revision: 1,
      triaged_at: sample.inbox ? null : at,
      deleted_at: null,
      source: sample.inbox ? "firefox" : "import",
      reading_at: sample.reading ? at : null,
      reading_progress: 0,
      read_at: null,
      offline_at: null,
    };
  });
  return { bookmarks, collections };
}

/** A library of `count` plain bookmarks, for trying long lists. */
export function seededLibrary(count: number, now = Date.now()): LibraryData {
  const bookmarks = Array.from({ length: count }, (_, index): Bookmark => {
    const at = nowText(now - (index + 1) * 60_000);
    const site = `site${index % 97}.example`;
    return {
      id: index + 1, url: `https://${site}/page/${index + 1}`, title: `Saved page ${index + 1}`, description: null,
      image_url: null, favicon_url: null, site_name: null, domain: site, notes: null, is_favorite: false,
      collection_id: null, created_at: at, updated_at: at, tags: [], revision: 1, triaged_at: at, deleted_at: null,
      source: "import", reading_at: null, reading_progress: 0, read_at: null, offline_at: null,
    };
  });
  return { bookmarks, collections: [] };
}

function blankBookmark(id: number, url: string, title: string, at: string): Bookmark {
  return {
    id, url, title, description: null, image_url: null, favicon_url: null, site_name: null, domain: domainOf(url),
    notes: null, is_favorite: false, collection_id: null, created_at: at, updated_at: at, tags: [], revision: 1,
    triaged_at: null, deleted_at: null, source: "app", reading_at: null, reading_progress: 0, read_at: null, offline_at: null,
  };
}

function fail(code: string, message: string, detail?: string): never {
  throw new CommandError(code, message, detail);
}

const bareSite = (domain: string) => domain.replace(/^www\./i, "");

/** The address the demo's duplicates share: without scheme, "www." and final slashes, in lower case. */
export function duplicateKey(url: string): string {
  return url.toLowerCase().replace(/^https?:\/\/(www\.)?/, "").replace(/\/+$/, "");
}

export interface DemoDuplicateGroup {
  key: string;
  main: number;
  bookmarks: Bookmark[];
}

export class DemoLibrary {
  private journal: JournalEntry[] = [];
  // Bookmarks said not to be duplicates, by the key they shared; kept in memory only.
  private dismissed = new Map<string, Set<number>>();
  private nextCommand = 1;
  // Like the program, titles and sites are ordered for the language the page last sent.
  private collator = new Intl.Collator("en", { numeric: true, sensitivity: "variant" });
  private sortLanguage = "en";

  constructor(
    private data: LibraryData,
    private readonly emit: Emit,
    private readonly save: (data: LibraryData) => void,
  ) {}

  get snapshot(): LibraryData {
    return this.data;
  }

  /** Whether the order changed, as the program answers whether it rebuilt its keys. */
  setSortLanguage(language: unknown): boolean {
    if (typeof language !== "string" || language === this.sortLanguage) return false;
    this.sortLanguage = language;
    this.collator = new Intl.Collator(language, { numeric: true, sensitivity: "variant" });
    return true;
  }

  /** Another library in place of this one, kept as the demo's own; nothing before it can be undone. */
  replace(data: LibraryData): void {
    this.data = data;
    this.journal = [];
    this.commit();
  }

  // ---- reading ----

  private find(id: unknown): Bookmark | undefined {
    return this.data.bookmarks.find((b) => b.id === id);
  }

  private mustFind(id: unknown): Bookmark {
    return this.find(id) ?? fail("not_found", "This bookmark no longer exists", "bookmark_gone");
  }

  private descendants(id: number): Set<number> {
    const out = new Set([id]);
    let grew = true;
    while (grew) {
      grew = false;
      for (const c of this.data.collections) {
        if (c.parent_id !== null && out.has(c.parent_id) && !out.has(c.id)) {
          out.add(c.id);
          grew = true;
        }
      }
    }
    return out;
  }

  private matching(query: Record<string, unknown>): Bookmark[] {
    const trash = query.only_trash === true;
    const reading = !trash && query.only_reading === true;
    const words = typeof query.search === "string" ? query.search.toLowerCase().split(/\s+/).filter(Boolean) : [];
    const inCollections =
      typeof query.collection_id === "number"
        ? query.only_collection === true
          ? new Set([query.collection_id])
          : this.descendants(query.collection_id)
        : undefined;
    const items = this.data.bookmarks.filter((b) => {
      if (trash ? b.deleted_at === null : b.deleted_at !== null) return false;
      if (reading && b.reading_at === null) return false;
      if (inCollections && (b.collection_id === null || !inCollections.has(b.collection_id))) return false;
      if (typeof query.tag === "string" && !(b.tags ?? []).includes(query.tag)) return false;
      if (typeof query.domain === "string" && b.domain !== query.domain) return false;
      if (query.only_favorites === true && !b.is_favorite) return false;
      if (query.only_inbox === true && b.triaged_at !== null) return false;
      if (query.read === true && b.read_at === null) return false;
      if (query.read === false && b.read_at !== null) return false;
      if (query.only_offline === true && b.offline_at === null) return false;
      if (query.only_feed === true && b.source !== "feed") return false;
      if (typeof query.id === "number" && b.id !== query.id) return false;
      if (words.length > 0) {
        const hay = [b.title, b.url, b.description, b.notes, ...(b.tags ?? [])].join(" ").toLowerCase();
        if (!words.every((w) => hay.includes(w))) return false;
      }
      return true;
    });
    const time = (b: Bookmark) =>
      trash
        ? (b.deleted_at ?? "")
        : reading
          ? b.read_at === null
            ? `1${b.reading_at}`
            : `0${b.read_at}`
          : b.created_at;
    const sort = trash || reading ? "newest" : typeof query.sort === "string" ? query.sort : "newest";
    const newest = (a: Bookmark, b: Bookmark) => (time(a) < time(b) ? 1 : time(a) > time(b) ? -1 : b.id - a.id);
    const compare: Record<string, (a: Bookmark, b: Bookmark) => number> = {
      newest,
      oldest: (a, b) => -newest(a, b),
      title: (a, b) => this.collator.compare(a.title, b.title) || newest(a, b),
      site: (a, b) => this.collator.compare(bareSite(a.domain), bareSite(b.domain)) || newest(a, b),
    };
    return items.sort(compare[sort] ?? newest).map((b) => ({ ...b, _time: time(b) }) as Bookmark);
  }

  getBookmarks(query: Record<string, unknown> = {}): Page {
    const all = this.matching(query);
    const after = query.after as { id?: number } | null | undefined;
    const start = after ? all.findIndex((b) => b.id === after.id) + 1 : 0;
    const rawLimit = typeof query.limit === "number" ? query.limit : 100;
    const limit = Math.min(Math.max(rawLimit, 1), 1000);
    const page = all.slice(start, start + limit);
    const last = page[page.length - 1] as (Bookmark & { _time?: string }) | undefined;
    const since = Array.isArray(query.since) && !after ? (query.since as string[]) : null;
    const strip = ({ _time, ...rest }: Bookmark & { _time?: string }) => rest as Bookmark;
    return {
      items: page.map(strip),
      total: after ? null : all.length,
      next: last && start + limit < all.length ? { at: last._time ?? last.created_at, id: last.id } : null,
      since_counts: since
        ? since.map((at) => all.filter((b) => ((b as Bookmark & { _time?: string })._time ?? "") >= at).length)
        : null,
    };
  }

  getBookmarkIds(query: Record<string, unknown> = {}): number[] {
    return this.matching(query).map((b) => b.id);
  }

  counts(): Counts {
    const live = this.data.bookmarks.filter((b) => b.deleted_at === null);
    const inbox = live.filter((b) => b.triaged_at === null);
    const reading = live.filter((b) => b.reading_at !== null);
    return {
      total: live.length,
      favorites: live.filter((b) => b.is_favorite).length,
      inbox: inbox.length,
      inbox_newest: inbox.reduce<string | null>((m, b) => (m === null || b.created_at > m ? b.created_at : m), null),
      inbox_imported: inbox.filter((b) => b.source === "import" || b.source === "list").length,
      trash: this.data.bookmarks.length - live.length,
      duplicates: this.duplicates().length,
      links: this.linkCount(),
      reading: reading.length,
      reading_unread: reading.filter((b) => b.read_at === null).length,
      offline: live.filter((b) => b.offline_at !== null).length,
      feed: live.filter((b) => b.source === "feed").length,
    };
  }

  collections(): Collection[] {
    const live = this.data.bookmarks.filter((b) => b.deleted_at === null);
    const sorted = [...this.data.collections].sort(
      (a, b) => (a.position ?? 1e9) - (b.position ?? 1e9) || a.name.localeCompare(b.name) || a.id - b.id,
    );
    const out: Collection[] = [];
    const seen = new Set<number>();
    const visit = (c: Collection) => {
      if (seen.has(c.id)) return;
      seen.add(c.id);
      out.push({ ...c, count: live.filter((b) => b.collection_id === c.id).length });
      for (const child of sorted.filter((x) => x.parent_id === c.id)) visit(child);
    };
    for (const top of sorted.filter((c) => c.parent_id === null)) visit(top);
    for (const rest of sorted) visit(rest);
    return out;
  }

  /** The title saved for an address, standing in for a look at the page. */
  titleOf(url: string): string | null {
    return this.data.bookmarks.find((b) => sameLink(b.url, url))?.title ?? null;
  }

  tags(): { id: number; name: string; count: number }[] {
    const counts = new Map<string, number>();
    for (const b of this.data.bookmarks) {
      if (b.deleted_at !== null) continue;
      for (const tag of b.tags ?? []) counts.set(tag, (counts.get(tag) ?? 0) + 1);
    }
    const names = [...counts.keys()].sort((a, b) => a.localeCompare(b));
    return [...counts.entries()]
      .map(([name, count]) => ({ id: names.indexOf(name) + 1, name, count }))
      .sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
  }

  domains(): { domain: string; count: number }[] {
    const counts = new Map<string, number>();
    for (const b of this.data.bookmarks) if (b.deleted_at === null) counts.set(b.domain, (counts.get(b.domain) ?? 0) + 1);
    return [...counts.entries()].map(([domain, count]) => ({ domain, count })).sort((a, b) => b.count - a.count);
  }

  // ---- writing ----

  private commit(): void {
    this.save(this.data);
  }

  /** Applies one change to a bookmark: revision up, updated_at set. */
  private touch(bookmark: Bookmark, change: Partial<Bookmark>): Bookmark {
    Object.assign(bookmark, change, { revision: bookmark.revision + 1, updated_at: nowText() });
    return bookmark;
  }

  private record(action: string, changes: { id: number; before: Snapshot; after: Snapshot }[]): number | null {
    const real = changes.filter((c) => changedFields(c.before, c.after));
    if (real.length === 0) return null;
    const command = this.nextCommand++;
    this.journal.push({ command, action, changes: real });
    while (this.journal.length > MAX_ACTIONS) this.journal.shift();
    let total = this.journal.reduce((n, e) => n + e.changes.length, 0);
    while (total > MAX_CHANGES && this.journal.length > 1) total -= this.journal.shift()?.changes.length ?? 0;
    return command;
  }

  private write(action: string, bookmark: Bookmark, change: Partial<Bookmark>, kind: ChangeEvent["kind"] = "updated") {
    const before = snapshot(bookmark);
    this.touch(bookmark, change);
    const command = this.record(action, [{ id: bookmark.id, before, after: snapshot(bookmark) }]);
    this.commit();
    this.emit([{ kind, id: bookmark.id, revision: bookmark.revision, bookmark: { ...bookmark } }]);
    return { bookmark: { ...bookmark }, command };
  }

  add(args: Record<string, unknown>, onPreview: (id: number) => void) {
    const url = String(args.url ?? "").trim();
    let parsed: URL;
    try {
      parsed = new URL(url);
    } catch {
      fail("invalid_request", "Not a valid link", "invalid_url");
    }
    if (parsed.protocol !== "http:" && parsed.protocol !== "https:")
      fail("invalid_request", "Only HTTP and HTTPS links are supported", "unsupported_url");
    // Like the program, only the same address is the same bookmark: one with a final "/" more or
    // less is another link (the page's own look for a saved link holds them the same).
    const saved = this.data.bookmarks.find((b) => b.url === url);
    if (saved && saved.deleted_at !== null) {
      const { bookmark } = this.write("restore", saved, { deleted_at: null, triaged_at: null }, "created");
      return { bookmark, restored: true, existing: false };
    }
    if (saved) return { bookmark: { ...saved }, restored: false, existing: true };
    const at = nowText();
    const id = Math.max(Date.now(), ...this.data.bookmarks.map((b) => b.id + 1));
    const title = typeof args.title === "string" && args.title !== "" ? args.title : parsed.hostname;
    const bookmark: Bookmark = {
      ...blankBookmark(id, url, title, at),
      collection_id: typeof args.collectionId === "number" ? args.collectionId : null,
      tags: Array.isArray(args.tags) ? (args.tags as string[]) : [],
      description: typeof args.description === "string" && args.description.trim() !== "" ? args.description : null,
      image_url: typeof args.imageUrl === "string" && /^https?:\/\//.test(args.imageUrl) ? args.imageUrl : null,
    };
    this.data.bookmarks.push(bookmark);
    this.commit();
    this.emit([{ kind: "created", id, revision: 1, bookmark: { ...bookmark } }]);
    onPreview(id);
    return { bookmark: { ...bookmark }, restored: false, existing: false };
  }

  /** Changes many bookmarks at once, as one undoable action. */
  bulkUpdate(ids: unknown, change: Record<string, unknown> = {}) {
    if (!Array.isArray(ids)) fail("invalid_request", "The ids are not a list");
    const action = String(change.action ?? "");
    const now = nowText();
    const triage = (b: Bookmark) => ({ triaged_at: b.triaged_at ?? now });
    let collection: Collection | null = null;
    if (action === "tag" && String(change.name ?? "").trim() === "") fail("invalid_request", "Enter a tag", "empty_tag");
    if (action === "new_collection") collection = this.createCollection({ name: change.name, parent: null });
    if (action === "move" && typeof change.collection_id === "number") this.mustCollection(change.collection_id);
    const target = collection?.id ?? (typeof change.collection_id === "number" ? change.collection_id : null);
    const apply: Record<string, (b: Bookmark) => Partial<Bookmark> | null> = {
      move: (b) => ({ collection_id: target, ...triage(b) }),
      new_collection: (b) => ({ collection_id: target, ...triage(b) }),
      tag: (b) => ({ tags: [...new Set([...(b.tags ?? []), String(change.name).trim().toLocaleLowerCase()])], ...triage(b) }),
      favorite: (b) => ({ is_favorite: change.favorite === true, ...triage(b) }),
      trash: (b) => (b.deleted_at === null ? { deleted_at: now } : null),
      restore: (b) => (b.deleted_at !== null ? { deleted_at: null } : null),
      reading: (b) =>
        change.reading === true
          ? b.reading_at === null || b.read_at !== null
            ? { reading_at: now, read_at: null, reading_progress: 0 }
            : null
          : { reading_at: null },
      read: (b) => (change.read === true ? { read_at: b.read_at ?? now, reading_progress: 1 } : { read_at: null, reading_progress: 0 }),
      finish: (b) => (b.reading_at !== null && b.read_at === null ? { read_at: now, reading_progress: 1 } : null),
    };
    const rule = apply[action] ?? fail("invalid_request", `Unknown change ${action}`);
    const journal: { id: number; before: Snapshot; after: Snapshot }[] = [];
    const events: ChangeEvent[] = [];
    for (const id of ids) {
      const bookmark = this.find(id);
      const patch = bookmark ? rule(bookmark) : null;
      if (!bookmark || !patch) continue;
      const before = snapshot(bookmark);
      if (!changedFields(before, { ...before, ...patch } as Snapshot) && !("reading_progress" in patch)) continue;
      this.touch(bookmark, patch);
      journal.push({ id: bookmark.id, before, after: snapshot(bookmark) });
      events.push({ kind: "updated", id: bookmark.id, revision: bookmark.revision, bookmark: { ...bookmark } });
    }
    const command = this.record(action, journal);
    this.commit();
    this.emit(events);
    return { count: ids.length, changed: events.length, command, collection };
  }

  /** A library that was never given anything gets the starter library, once. */
  createStarterLibrary(names: unknown, links: unknown): { collections: Collection[]; links: Bookmark[] } {
    const pending =
      this.data.bookmarks.length === 0 && this.data.collections.length === 0 && this.data.starter_links === undefined;
    if (!pending) return { collections: [], links: [] };
    const collections: Collection[] = [];
    (Array.isArray(names) ? names : []).slice(0, STARTER_STYLES.length).forEach((name, index) => {
      const trimmed = String(name ?? "").trim();
      const [color, icon] = STARTER_STYLES[index] ?? [];
      if (trimmed !== "") collections.push(this.createCollection({ name: trimmed, color, icon }));
    });
    const saved: Bookmark[] = [];
    const now = Date.now();
    // The first link is saved last, so that newest first shows them in the order given.
    for (const link of [...(Array.isArray(links) ? links : [])].reverse()) {
      const { url, title, description } = (link ?? {}) as Record<string, unknown>;
      const address = String(url ?? "").trim();
      const name = String(title ?? "").trim();
      if (!/^https?:\/\//i.test(address) || name === "" || this.data.bookmarks.some((b) => b.url === address)) continue;
      const id = Math.max(0, ...this.data.bookmarks.map((b) => b.id)) + 1;
      const at = nowText(now + saved.length);
      const bookmark: Bookmark = {
        ...blankBookmark(id, address, name, at),
        description: String(description ?? "").trim() || null,
        source: "app",
      };
      this.data.bookmarks.push(bookmark);
      saved.push({ ...bookmark });
    }
    this.data.starter_links = saved.map((b) => b.id);
    this.commit();
    return { collections, links: saved };
  }

  /** The collection at a folder path, each level found by name under its parent or made. */
  private collectionAt(path: readonly string[], made: string[]): number | null {
    let parent: number | null = null;
    path.forEach((name, level) => {
      const folded = name.toLocaleLowerCase();
      const found: Collection | undefined =
        this.data.collections.find((c) => c.parent_id === parent && c.name.toLocaleLowerCase() === folded) ??
        this.data.collections.find((c) => c.name.toLocaleLowerCase() === folded);
      if (found) {
        parent = found.id;
        return;
      }
      const siblings = this.data.collections.filter((c) => c.parent_id === parent).length;
      const id = this.nextCollectionId();
      this.data.collections.push({ id, name, color: null, icon: null, count: 0, created_at: nowText(), position: siblings, parent_id: parent });
      made.push(path.slice(0, level + 1).join("/"));
      parent = id;
    });
    return parent;
  }

  /**
   * Links read from a file, as the program imports them: new addresses only, filed by their
   * folder paths, tagged, in the inbox or out of it.
   */
  importLinks(links: readonly FileLink[], toInbox: boolean, progress: (done: number, total: number) => void) {
    const now = nowText();
    const tagsBefore = new Set(this.tags().map((tag) => tag.name));
    const report = { added: 0, existing: 0, in_trash: 0, collections: [] as string[], tags: 0, ids: [] as number[] };
    links.forEach((link, index) => {
      const saved = this.data.bookmarks.find((b) => b.url === link.url);
      if (saved) {
        if (saved.deleted_at !== null) report.in_trash++;
        else report.existing++;
      } else {
        const id = Math.max(0, ...this.data.bookmarks.map((b) => b.id)) + 1;
        const at = link.createdAt ?? now;
        this.data.bookmarks.push({
          ...blankBookmark(id, link.url, link.title || link.url, at),
          updated_at: now,
          collection_id: this.collectionAt(link.path, report.collections),
          tags: [...link.tags],
          triaged_at: toInbox ? null : now,
          source: "import",
        });
        report.added++;
        report.ids.push(id);
      }
      if ((index + 1) % 100 === 0 || index + 1 === links.length) progress(index + 1, links.length);
    });
    report.tags = this.tags().filter((tag) => !tagsBefore.has(tag.name)).length;
    this.commit();
    return report;
  }

  /** The starter links still in the library, in the trash too. */
  starterLinks(): number[] {
    const ids = new Set(this.data.bookmarks.map((b) => b.id));
    return (this.data.starter_links ?? []).filter((id) => ids.has(id)).sort((a, b) => a - b);
  }

  /** Marks a bookmark as saved offline, or not; the copies themselves live with the store. */
  setOffline(id: unknown, saved: boolean): string | null {
    const bookmark = this.mustFind(id);
    const at = saved ? nowText() : null;
    this.touch(bookmark, { offline_at: at });
    this.commit();
    this.emit([{ kind: "updated", id: bookmark.id, revision: bookmark.revision, bookmark: { ...bookmark } }]);
    return at;
  }

  /** Whether a bookmark exists and is out of the trash. */
  isLive(id: number): boolean {
    return this.find(id)?.deleted_at === null;
  }

  /**
   * A feed post saved as a bookmark, as the program saves one: an address that is already live
   * is answered as it is; one in the trash comes back; a new one is made (in the trash as of its
   * making, so that undoing the save puts it back there) and then placed.
   */
  savePost(
    post: { url: string; title: string; excerpt: string; picture: string | null },
    source: string,
    place: unknown,
    favorite: boolean,
  ): { bookmark: Bookmark; created: boolean; command: number | null } {
    let bookmark = this.data.bookmarks.find((b) => b.url === post.url);
    if (bookmark && bookmark.deleted_at === null) return { bookmark: { ...bookmark }, created: false, command: null };
    const created = !bookmark;
    if (!bookmark) {
      const at = nowText();
      const id = Math.max(Date.now(), ...this.data.bookmarks.map((b) => b.id + 1));
      bookmark = {
        ...blankBookmark(id, post.url, post.title.trim() || post.url, at),
        description: post.excerpt.trim() || null,
        image_url: post.picture,
        source: "feed",
        source_name: source,
        deleted_at: at,
      };
      this.data.bookmarks.push(bookmark);
    }
    const now = nowText();
    const change: Partial<Bookmark> = { deleted_at: null };
    if (place === "library") change.triaged_at = now;
    if (place === "inbox") change.triaged_at = null;
    if (place === "reading") change.reading_at = bookmark.reading_at ?? now;
    if (favorite) change.is_favorite = true;
    const action = favorite ? "favorite" : place === "library" ? "keep" : place === "reading" ? "to_reading" : "edit";
    const { bookmark: stored, command } = this.write(action, bookmark, change, "created");
    return { bookmark: stored, created, command };
  }

  savedAddress(url: unknown): Bookmark | undefined {
    return this.data.bookmarks.find((b) => b.url === url);
  }

  allFavorite(ids: unknown): boolean {
    const list = Array.isArray(ids) ? ids : [];
    return list.length > 0 && list.every((id) => this.find(id)?.is_favorite === true);
  }

  /** A refreshed preview: the bookmark as it was, at its next revision. */
  previewRefreshed(id: number): void {
    const bookmark = this.find(id);
    if (!bookmark || bookmark.deleted_at !== null) return;
    this.touch(bookmark, {});
    this.commit();
    this.emit([{ kind: "updated", id, revision: bookmark.revision, bookmark: { ...bookmark } }]);
  }

  /** The imitated arrival of a new bookmark's preview. */
  previewArrived(id: number): void {
    const bookmark = this.find(id);
    if (!bookmark || bookmark.revision !== 1) return;
    this.touch(bookmark, {});
    this.commit();
    this.emit([{ kind: "updated", id, revision: bookmark.revision, bookmark: { ...bookmark } }]);
  }

  update(id: unknown, patch: Record<string, unknown> = {}) {
    const bookmark = this.mustFind(id);
    const change: Partial<Bookmark> = {};
    if (typeof patch.title === "string") {
      if (patch.title.trim() === "") fail("invalid_request", "The title must not be empty", "empty_title");
      change.title = patch.title.trim();
    }
    if ("notes" in patch && patch.notes !== undefined) change.notes = (patch.notes as string | null) || null;
    if (typeof patch.is_favorite === "boolean") change.is_favorite = patch.is_favorite;
    if (Array.isArray(patch.tags)) {
      const tags = (patch.tags as string[]).map((t) => t.trim());
      if (tags.some((t) => t === "")) fail("invalid_request", "The tag is empty", "empty_tag");
      change.tags = [...new Set(tags)];
    }
    const collection = patch.collection as { action?: string; id?: number } | undefined;
    if (collection?.action === "clear") change.collection_id = null;
    if (collection?.action === "set") {
      if (!this.data.collections.some((c) => c.id === collection.id))
        fail("not_found", "The collection no longer exists");
      change.collection_id = collection.id ?? null;
    }
    // Any change marks the bookmark sorted, as the program does.
    change.triaged_at = bookmark.triaged_at ?? nowText();
    return this.write("update", bookmark, change);
  }

  /** The collection that most other live bookmarks of the site are filed in, when it clearly leads. */
  suggestCollection(id: unknown): { collection_id: number; count: number; filed: number } | null {
    const bookmark = this.find(id);
    if (!bookmark) return null;
    const tally = new Map<number, number>();
    let filed = 0;
    for (const b of this.data.bookmarks) {
      if (b.id === bookmark.id || b.deleted_at !== null || b.domain !== bookmark.domain || b.collection_id === null) continue;
      filed++;
      tally.set(b.collection_id, (tally.get(b.collection_id) ?? 0) + 1);
    }
    const [top] = [...tally.entries()].sort((a, b) => b[1] - a[1] || a[0] - b[0]);
    if (!top || top[1] < 2 || top[1] * 2 <= filed) return null;
    return { collection_id: top[0], count: top[1], filed };
  }

  trash(id: unknown) {
    const bookmark = this.mustFind(id);
    return this.write("trash", bookmark, { deleted_at: bookmark.deleted_at ?? nowText() });
  }

  restore(id: unknown) {
    const bookmark = this.mustFind(id);
    if (bookmark.deleted_at === null) fail("invalid_request", "The bookmark is not in Trash", "not_in_trash");
    return this.write("restore", bookmark, { deleted_at: null });
  }

  setReadingProgress(id: unknown, progress: unknown) {
    const bookmark = this.mustFind(id);
    const value = Math.min(Math.max(Number(progress) || 0, 0), 1);
    return this.write("reading", bookmark, {
      reading_progress: value,
      read_at: value >= 1 ? (bookmark.read_at ?? nowText()) : bookmark.read_at,
    }).bookmark;
  }

  deleteForever(id: unknown): null {
    const bookmark = this.mustFind(id);
    this.data.bookmarks = this.data.bookmarks.filter((b) => b !== bookmark);
    this.commit();
    this.emit([{ kind: "deleted", id: bookmark.id, revision: bookmark.revision + 1, bookmark: null }]);
    return null;
  }

  emptyTrash(): number {
    const before = this.data.bookmarks.length;
    this.data.bookmarks = this.data.bookmarks.filter((b) => b.deleted_at === null);
    this.commit();
    return before - this.data.bookmarks.length;
  }

  undo(command: unknown): UndoOutcome {
    const entry =
      typeof command === "number" ? this.journal.find((e) => e.command === command) : this.journal[this.journal.length - 1];
    if (!entry) return { outcome: "nothing", action: null, title: null };
    const first = this.find(entry.changes[0]?.id);
    const title = first?.title ?? null;
    const answer = (outcome: UndoOutcome["outcome"]): UndoOutcome => ({ outcome, action: entry.action, title });
    const targets: Bookmark[] = [];
    for (const change of entry.changes) {
      const bookmark = this.find(change.id);
      if (!bookmark) return answer("gone");
      if (changedFields(snapshot(bookmark), change.after)) return answer("conflict");
      if (this.data.bookmarks.some((b) => b.id !== change.id && b.url === change.before.url)) return answer("conflict");
      const collection = change.before.collection_id;
      if (collection !== null && !this.data.collections.some((c) => c.id === collection)) return answer("no_collection");
      targets.push(bookmark);
    }
    const events: ChangeEvent[] = entry.changes.map((change, index) => {
      const bookmark = this.touch(targets[index] as Bookmark, { ...change.before, tags: [...(change.before.tags ?? [])] });
      return { kind: "updated", id: bookmark.id, revision: bookmark.revision, bookmark: { ...bookmark } };
    });
    this.journal = this.journal.filter((e) => e !== entry);
    this.commit();
    this.emit(events);
    return { ...answer("undone"), bookmarks: events.map((e) => e.bookmark as Bookmark) };
  }

  /** How many link-check results need a look; the link check fills it in. */
  linkCount: () => number = () => 0;

  /** New addresses for moved bookmarks, as one action that can be undone. */
  replaceAddresses(moves: { id: number; url: string }[]): number | null {
    const journal: { id: number; before: Snapshot; after: Snapshot }[] = [];
    const events: ChangeEvent[] = [];
    for (const { id, url } of moves) {
      const b = this.find(id);
      if (!b) continue;
      const before = snapshot(b);
      this.touch(b, { url, domain: domainOf(url) });
      journal.push({ id, before, after: snapshot(b) });
      events.push({ kind: "updated", id, revision: b.revision, bookmark: { ...b } });
    }
    const command = this.record("replace", journal);
    this.commit();
    this.emit(events);
    return command;
  }

  // ---- duplicates ----

  /** Groups of live bookmarks that share a key, shown while one member is not dismissed; newest group first. */
  duplicates(): DemoDuplicateGroup[] {
    const byKey = new Map<string, Bookmark[]>();
    for (const b of this.data.bookmarks) {
      if (b.deleted_at !== null) continue;
      const key = duplicateKey(b.url);
      byKey.set(key, [...(byKey.get(key) ?? []), b]);
    }
    const groups: DemoDuplicateGroup[] = [];
    for (const [key, members] of byKey) {
      const hidden = this.dismissed.get(key) ?? new Set();
      if (members.length < 2 || members.every((b) => hidden.has(b.id))) continue;
      const ordered = [...members].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id - b.id));
      // The tidiest address is proposed as the main one: the shortest, the oldest among equals.
      const main = ordered.reduce((best, b) => (b.url.length < best.url.length ? b : best));
      groups.push({ key, main: main.id, bookmarks: [main, ...ordered.filter((b) => b !== main)].map((b) => ({ ...b })) });
    }
    const newest = (g: DemoDuplicateGroup) => g.bookmarks.reduce((m, b) => (b.created_at > m ? b.created_at : m), "");
    return groups.sort((a, b) => (newest(a) < newest(b) ? 1 : newest(a) > newest(b) ? -1 : a.key.localeCompare(b.key)));
  }

  dismissDuplicates(key: unknown, ids: unknown): number {
    const set = this.dismissed.get(String(key)) ?? new Set<number>();
    const before = set.size;
    for (const id of Array.isArray(ids) ? ids : []) if (typeof id === "number") set.add(id);
    this.dismissed.set(String(key), set);
    return set.size - before;
  }

  undismissDuplicates(key: unknown, ids: unknown): number {
    const set = this.dismissed.get(String(key));
    if (!set) return 0;
    let removed = 0;
    for (const id of Array.isArray(ids) ? ids : []) if (set.delete(id as number)) removed++;
    return removed;
  }

  /** All groups or none: a member that is gone, trashed, repeated or keyed apart refuses the whole request. */
  mergeDuplicates(groups: unknown): { groups: number; trashed: number; title: string | null; command: number | null } {
    const list = (Array.isArray(groups) ? groups : []) as { main?: unknown; others?: unknown }[];
    const refused = () => fail("not_found", "This bookmark no longer exists", "bookmark_gone");
    const seen = new Set<unknown>();
    const plan = list
      .filter((g) => Array.isArray(g.others) && g.others.length > 0)
      .map((g) => {
        const main = this.find(g.main);
        if (!main || main.deleted_at !== null || seen.has(g.main)) return refused();
        seen.add(g.main);
        const others = (g.others as unknown[]).map((id) => {
          const other = this.find(id);
          if (!other || other.deleted_at !== null || seen.has(id) || duplicateKey(other.url) !== duplicateKey(main.url)) return refused();
          seen.add(id);
          return other;
        });
        return { main, others };
      });
    const now = nowText();
    const journal: { id: number; before: Snapshot; after: Snapshot }[] = [];
    const events: ChangeEvent[] = [];
    const change = (b: Bookmark, patch: Partial<Bookmark>) => {
      const before = snapshot(b);
      this.touch(b, patch);
      journal.push({ id: b.id, before, after: snapshot(b) });
      events.push({ kind: "updated", id: b.id, revision: b.revision, bookmark: { ...b } });
    };
    let trashed = 0;
    for (const { main, others } of plan) {
      const merged = mergedFields(main, others);
      change(main, {
        tags: merged.tags,
        notes: merged.notes,
        is_favorite: merged.favorite,
        collection_id: merged.collection_id,
        triaged_at: merged.triaged_at,
        created_at: merged.created_at,
      });
      for (const other of oldestFirst(others)) {
        change(other, { deleted_at: now });
        trashed++;
      }
    }
    const command = this.record("merge", journal);
    this.commit();
    this.emit(events);
    return { groups: plan.length, trashed, title: list.length === 1 ? (plan[0]?.main.title ?? null) : null, command };
  }

  // ---- collections ----

  private depth(id: number | null): number {
    let depth = 0;
    for (let at = id; at !== null; depth++) at = this.data.collections.find((c) => c.id === at)?.parent_id ?? null;
    return depth;
  }

  private height(id: number): number {
    const children = this.data.collections.filter((c) => c.parent_id === id);
    return 1 + Math.max(0, ...children.map((c) => this.height(c.id)));
  }

  private checkName(name: unknown, except?: number): string {
    const trimmed = String(name ?? "").trim();
    if (trimmed === "") fail("invalid_request", "The name is empty", "empty_collection_name");
    const folded = trimmed.toLocaleLowerCase();
    if (this.data.collections.some((c) => c.id !== except && c.name.toLocaleLowerCase() === folded))
      fail("conflict", "Another collection has this name", "collection_name_taken");
    return trimmed;
  }

  private mustCollection(id: unknown): Collection {
    return this.data.collections.find((c) => c.id === id) ?? fail("not_found", "The collection no longer exists");
  }

  nextCollectionId(): number {
    return Math.max(0, ...this.data.collections.map((c) => c.id)) + 1;
  }

  createCollection(args: Record<string, unknown>): Collection {
    const name = this.checkName(args.name);
    const parent = typeof args.parent === "number" ? this.mustCollection(args.parent).id : null;
    if (this.depth(parent) + 1 > MAX_DEPTH)
      fail("invalid_request", "Collections nest at most three levels deep", "collection_too_deep");
    const siblings = this.data.collections.filter((c) => c.parent_id === parent);
    const collection: Collection = {
      id: this.nextCollectionId(),
      name,
      color: typeof args.color === "string" ? args.color : null,
      icon: typeof args.icon === "string" ? args.icon : null,
      count: 0,
      created_at: nowText(),
      position: siblings.length,
      parent_id: parent,
    };
    this.data.collections.push(collection);
    this.commit();
    return { ...collection };
  }

  renameCollection(id: unknown, name: unknown): null {
    const collection = this.mustCollection(id);
    collection.name = this.checkName(name, collection.id);
    this.commit();
    return null;
  }

  moveCollection(id: unknown, parent: unknown, before: unknown): null {
    const collection = this.mustCollection(id);
    const target = typeof parent === "number" ? this.mustCollection(parent).id : null;
    if (target !== null && this.descendants(collection.id).has(target))
      fail("invalid_request", "A collection cannot go inside itself", "collection_inside_itself");
    if (this.depth(target) + this.height(collection.id) > MAX_DEPTH)
      fail("invalid_request", "Collections nest at most three levels deep", "collection_too_deep");
    const siblings = this.collections().filter((c) => c.parent_id === target && c.id !== collection.id);
    const at = siblings.findIndex((c) => c.id === before);
    const order = [...siblings];
    order.splice(at < 0 ? order.length : at, 0, collection);
    collection.parent_id = target;
    order.forEach((c, index) => {
      const stored = this.data.collections.find((x) => x.id === c.id);
      if (stored) stored.position = index;
    });
    this.commit();
    return null;
  }

  setCollectionStyle(id: unknown, color: unknown, icon: unknown): null {
    const collection = this.mustCollection(id);
    collection.color = typeof color === "string" ? color : null;
    collection.icon = typeof icon === "string" ? icon : null;
    this.commit();
    return null;
  }

  deleteCollection(id: unknown): null {
    const collection = this.mustCollection(id);
    for (const child of this.data.collections) if (child.parent_id === collection.id) child.parent_id = collection.parent_id;
    for (const b of this.data.bookmarks) if (b.collection_id === collection.id) this.touch(b, { collection_id: null });
    this.data.collections = this.data.collections.filter((c) => c !== collection);
    this.commit();
    return null;
  }
}
