// The shared list being put together: its sections (loose links, collections and tags, feeds),
// its title, description and author. It lives as long as the page, outside any one screen, so
// that links can be added from the library while the composer is closed.
import { useSyncExternalStore } from "react";
import { readJsonPref, writePref } from "../../shell/prefs";
import { onRestored } from "../../shell/libraryRestored";

export interface DraftBookmark {
  kind: "bookmark";
  id: number;
  title: string;
  url: string;
  hasNote: boolean;
  useNote: boolean;
}

export interface DraftFeed {
  kind: "feed";
  uid: string;
  title: string;
  url: string;
}

export type DraftItem = DraftBookmark | DraftFeed;

export type DraftOrigin = { kind: "collection"; id: number } | { kind: "tag"; name: string } | { kind: "links" } | { kind: "feeds" };

export interface DraftSection {
  name: string;
  origin: DraftOrigin;
  items: DraftItem[];
}

export interface Draft {
  sections: DraftSection[];
  /** The title the person typed; null while it follows the sections. */
  title: string | null;
  description: string;
  author: string;
}

export const TITLE_MOST = 120;
const AUTHOR_PREF = "share.authorName";
const isText = (value: unknown): value is string => typeof value === "string";

const RANK: Record<DraftOrigin["kind"], number> = { links: 0, collection: 1, tag: 1, feeds: 2 };

const sameOrigin = (a: DraftOrigin, b: DraftOrigin) =>
  a.kind === b.kind &&
  (a.kind !== "collection" || a.id === (b as { id: number }).id) &&
  (a.kind !== "tag" || a.name === (b as { name: string }).name);

const itemKey = (item: DraftItem) => (item.kind === "bookmark" ? `b${item.id}` : `f${item.uid}`);

/** Loose links first, then collections and tags in the order added, then the feeds. */
function ordered(sections: DraftSection[]): DraftSection[] {
  return sections
    .map((section, index) => ({ section, index }))
    .sort((a, b) => RANK[a.section.origin.kind] - RANK[b.section.origin.kind] || a.index - b.index)
    .map(({ section }) => section);
}

/** The title that follows the sections: the first collection or tag, and how many more there are. */
export function followedTitle(sections: readonly DraftSection[], more: (name: string, count: number) => string, untitled: string): string {
  const named = sections.filter((s) => s.origin.kind === "collection" || s.origin.kind === "tag");
  if (named.length === 0) return untitled;
  const title = named.length === 1 ? named[0]!.name : more(named[0]!.name, named.length - 1);
  return [...title].slice(0, TITLE_MOST).join("");
}

/** Query parameter names that suggest a key or a sign-in travels in the address. */
const KEY_WORDS = new Set(["token", "key", "apikey", "secret", "auth", "password", "passwd", "sig", "signature", "session"]);

export function mayHoldKey(address: string): boolean {
  let names: string[];
  try {
    names = [...new URL(address).searchParams.keys()];
  } catch {
    return false;
  }
  return names.some((name) =>
    name
      .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
      .replace(/([A-Z]+)([A-Z][a-z])/g, "$1 $2")
      .split(/[^A-Za-z0-9]+/)
      .some((word) => KEY_WORDS.has(word.toLowerCase())),
  );
}

class DraftStore {
  private draft: Draft = { sections: [], title: null, description: "", author: readJsonPref(AUTHOR_PREF, isText, "") };
  private readonly watchers = new Set<() => void>();

  get current(): Draft {
    return this.draft;
  }

  subscribe = (watcher: () => void) => {
    this.watchers.add(watcher);
    return () => void this.watchers.delete(watcher);
  };

  private set(draft: Draft): void {
    this.draft = draft;
    for (const watcher of [...this.watchers]) watcher();
  }

  /** Adds a section, or the new items to the section of the same origin. */
  add(name: string, origin: DraftOrigin, items: readonly DraftItem[]): number {
    const sections = [...this.draft.sections];
    const at = sections.findIndex((s) => sameOrigin(s.origin, origin));
    const before = at < 0 ? [] : sections[at]!.items;
    const seen = new Set(before.map(itemKey));
    const fresh = items.filter((item) => !seen.has(itemKey(item)) && seen.add(itemKey(item)));
    if (at < 0) sections.push({ name, origin, items: fresh });
    else sections[at] = { ...sections[at]!, items: [...before, ...fresh] };
    this.set({ ...this.draft, sections: ordered(sections) });
    return fresh.length;
  }

  removeSection(index: number): void {
    this.set({ ...this.draft, sections: this.draft.sections.filter((_, i) => i !== index) });
  }

  removeItem(section: number, item: DraftItem): void {
    const sections = this.draft.sections
      .map((s, i) => (i === section ? { ...s, items: s.items.filter((x) => itemKey(x) !== itemKey(item)) } : s))
      .filter((s) => s.items.length > 0);
    this.set({ ...this.draft, sections });
  }

  useNote(section: number, id: number, use: boolean): void {
    const sections = this.draft.sections.map((s, i) =>
      i === section ? { ...s, items: s.items.map((x) => (x.kind === "bookmark" && x.id === id ? { ...x, useNote: use } : x)) } : s,
    );
    this.set({ ...this.draft, sections });
  }

  edit(change: Partial<Pick<Draft, "title" | "description" | "author">>): void {
    if (change.author !== undefined) writePref(AUTHOR_PREF, JSON.stringify(change.author));
    this.set({ ...this.draft, ...change });
  }

  clear(): void {
    this.set({ ...this.draft, sections: [], title: null, description: "" });
  }
}

export const bundleDraft = new DraftStore();

// A replaced library holds none of the gathered bookmarks any more.
onRestored((mode) => mode === "replace" && bundleDraft.clear());

export function useBundleDraft(): Draft {
  return useSyncExternalStore(bundleDraft.subscribe, () => bundleDraft.current);
}

export const itemCount = (draft: Draft) => draft.sections.reduce((sum, s) => sum + s.items.length, 0);

/** The record the program builds the list from. */
export function bundleModel(draft: Draft, title: string, words: { feeds: string; links: string }) {
  return {
    title,
    description: draft.description,
    author_name: draft.author,
    feeds_section: words.feeds,
    links_word: words.links,
    sections: draft.sections.map((s) => ({
      name: s.name,
      origin: s.origin,
      items: s.items.map((item) => (item.kind === "bookmark" ? { kind: "bookmark", id: item.id, use_note: item.useNote } : { kind: "feed", uid: item.uid })),
    })),
  };
}
