// The geometry of the three list layouts, the date groups, and the rows the windowed list draws.
import type { Filters } from "../../ipc/query";
import type { Bookmark } from "../../ipc/records";
import type { View } from "../../shell/prefs";

export const GROUPS = ["today", "yesterday", "week", "earlier"] as const;
export type Group = (typeof GROUPS)[number];

const GRIDS = {
  grid: { min: 240, minNarrow: 190, gapX: 24, gapY: 28, text: 73 },
  dense: { min: 172, minNarrow: 136, gapX: 16, gapY: 22, text: 65 },
} as const;
/** The height of a grid card's text block under its picture. */
export function textBlock(view: "grid" | "dense"): number {
  return GRIDS[view].text;
}

export const LIST_ROW = 60;
export const LIST_GAP = 2;
export const HEADER = 31;

export interface Geometry {
  view: View;
  columns: number;
  cardWidth: number;
  /** The height of one card or list row, gap left out. */
  cardHeight: number;
  /** The height of one drawn row, gap included. */
  rowHeight: number;
  gapX: number;
}

export function geometry(view: View, width: number, narrow: boolean): Geometry {
  if (view === "list") return { view, columns: 1, cardWidth: width, cardHeight: LIST_ROW, rowHeight: LIST_ROW + LIST_GAP, gapX: 0 };
  const g = GRIDS[view];
  const min = narrow ? g.minNarrow : g.min;
  const columns = Math.max(1, Math.floor((width + g.gapX) / (min + g.gapX)));
  const cardWidth = (width - g.gapX * (columns - 1)) / columns;
  const cardHeight = Math.round((cardWidth * 10) / 16) + g.text;
  return { view, columns, cardWidth, cardHeight, rowHeight: cardHeight + g.gapY, gapX: g.gapX };
}

/** The list's time of a bookmark: when it went to the trash, else when it was saved. */
export function timeOf(b: Bookmark): string {
  return b.deleted_at ?? b.created_at;
}

/** Local midnight of today, of yesterday and of six days ago, as UTC timestamps. */
export function groupStarts(now = new Date()): string[] {
  const day = (back: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - back).toISOString();
  return [day(0), day(1), day(6)];
}

export function groupsApply(filters: Filters, sort: string): boolean {
  if (filters.onlyReading) return false;
  return filters.onlyTrash || sort === "newest" || sort === "oldest";
}

const times = new WeakMap<Bookmark, number>();

/** The bookmark's list time in milliseconds, read once per copy of a bookmark. */
function msOf(b: Bookmark): number {
  let time = times.get(b);
  if (time === undefined) {
    time = Date.parse(timeOf(b));
    times.set(b, time);
  }
  return time;
}

function groupAt(time: number, starts: readonly number[]): Group {
  const index = starts.findIndex((start) => time >= start);
  return index < 0 ? "earlier" : GROUPS[index]!;
}

export function groupOf(at: string, starts: readonly string[]): Group {
  return groupAt(Date.parse(at), starts.map((s) => Date.parse(s)));
}

/** The program's size of each group, from its counts since each start and the total. */
export function groupSizes(sinceCounts: readonly number[] | null, total: number): Record<Group, number> | null {
  if (!sinceCounts || sinceCounts.length !== 3) return null;
  const [today, yesterday, week] = sinceCounts as [number, number, number];
  return { today, yesterday: yesterday - today, week: week - yesterday, earlier: total - week };
}

export type Entry = { kind: "header"; group: Group; size: number } | { kind: "row"; items: Bookmark[]; first: number };

/** The drawn entries: group headers when groups apply, then rows of up to `columns` bookmarks. */
export function entries(
  items: readonly Bookmark[],
  columns: number,
  starts: readonly string[] | null,
  sizes: Record<Group, number> | null,
): readonly Entry[] {
  return new RowBuilder().build(items, columns, starts, sizes).entries;
}

export interface Rows {
  entries: readonly Entry[];
  /** Some loaded bookmark has a note, so the list layout draws a notes column. */
  notes: boolean;
  /** Changes when an entry may have changed its kind at a position; the windowed list measures again. */
  shape: number;
}

type RowEntry = Extract<Entry, { kind: "row" }>;

const hasNote = (b: Bookmark) => (b.notes ?? "") !== "";

/**
 * Builds the drawn entries and keeps them between calls, so that a page appended to a long list
 * or a bookmark replaced in place costs work for those bookmarks only, not for everything loaded.
 */
export class RowBuilder {
  /** The bookmarks built so far: the first `built` of `items`, which may since have grown in place. */
  private items: readonly Bookmark[] = [];
  private built = 0;
  private layout = "";
  private sizes: Record<Group, number> | null = null;
  private startMs: number[] | null = null;
  private columns = 1;
  private out: Entry[] = [];
  /** The group of each loaded bookmark (empty when groups do not apply) and the entry that holds it. */
  private groupOf: Group[] = [];
  private entryOf: number[] = [];
  private headers: number[] = [];
  private loaded: Record<Group, number> = { today: 0, yesterday: 0, week: 0, earlier: 0 };
  private notes = 0;
  private rows: Rows = { entries: [], notes: false, shape: 0 };

  build(items: readonly Bookmark[], columns: number, starts: readonly string[] | null, sizes: Record<Group, number> | null): Rows {
    const layout = `${columns}|${starts?.join() ?? ""}`;
    const sizesChanged = JSON.stringify(sizes) !== JSON.stringify(this.sizes);
    this.sizes = sizes;
    if (layout !== this.layout) {
      this.layout = layout;
      this.columns = columns;
      this.startMs = starts?.map((start) => Date.parse(start)) ?? null;
      return this.full(items);
    }
    if (items === this.items && items.length === this.built && !sizesChanged) return this.rows;
    const before = this.items;
    const common = Math.min(this.built, items.length);
    let first = 0;
    if (items === before) first = common;
    else while (first < common && items[first] === before[first]) first++;
    if (first === this.built) return this.append(items);
    if (items.length === this.built) return this.replace(items, first);
    return this.full(items);
  }

  private group(b: Bookmark): Group | undefined {
    return this.startMs ? groupAt(msOf(b), this.startMs) : undefined;
  }

  private full(items: readonly Bookmark[]): Rows {
    this.items = [];
    this.built = 0;
    this.out = [];
    this.groupOf = [];
    this.entryOf = [];
    this.headers = [];
    this.loaded = { today: 0, yesterday: 0, week: 0, earlier: 0 };
    this.notes = 0;
    this.rows = { ...this.rows, shape: this.rows.shape + 1 };
    return this.append(items);
  }

  /**
   * Rows for the bookmarks after those already built; a last row that was not full is built again.
   * The entries grow in place too: a copy of every row per page was garbage on the scale of the list.
   */
  private append(items: readonly Bookmark[]): Rows {
    const built = this.built;
    for (let i = built; i < items.length; i++) {
      const b = items[i]!;
      const g = this.group(b);
      if (g !== undefined) {
        this.groupOf[i] = g;
        this.loaded[g]++;
      }
      if (hasNote(b)) this.notes++;
    }
    const out = this.out;
    let from = built;
    const tail = out[out.length - 1];
    if (tail?.kind === "row" && tail.items.length < this.columns) {
      out.pop();
      from = tail.first;
    }
    let group: Group | undefined = from < built ? this.groupOf[from] : this.groupOf[from - 1];
    let row: Bookmark[] = [];
    let first = from;
    const flush = () => {
      if (row.length > 0) out.push({ kind: "row", items: row, first });
      row = [];
    };
    for (let i = from; i < items.length; i++) {
      const g = this.groupOf[i];
      if (g !== undefined && g !== group) {
        flush();
        group = g;
        this.headers.push(out.length);
        out.push({ kind: "header", group: g, size: 0 });
      }
      if (row.length === 0) first = i;
      this.entryOf[i] = out.length;
      row.push(items[i]!);
      if (row.length === this.columns) flush();
    }
    flush();
    this.items = items;
    this.built = items.length;
    return this.done(out);
  }

  /** The same number of bookmarks: ones replaced in their group keep their rows; anything else builds anew. */
  private replace(items: readonly Bookmark[], first: number): Rows {
    const out = this.out.slice();
    for (let i = first; i < items.length; i++) {
      const b = items[i]!;
      const old = this.items[i]!;
      if (b === old) continue;
      if (this.group(b) !== this.groupOf[i]) return this.full(items);
      this.notes += Number(hasNote(b)) - Number(hasNote(old));
      const at = this.entryOf[i]!;
      const row = out[at] as RowEntry;
      const changed = row.items.slice();
      changed[i - row.first] = b;
      out[at] = { kind: "row", items: changed, first: row.first };
    }
    this.items = items;
    this.built = items.length;
    return this.done(out);
  }

  /** Headers show the program's size of their group when known, else the number loaded. */
  private done(out: Entry[]): Rows {
    for (const at of this.headers) {
      const header = out[at] as Extract<Entry, { kind: "header" }>;
      const size = this.sizes?.[header.group] ?? this.loaded[header.group];
      if (header.size !== size) out[at] = { ...header, size };
    }
    this.out = out;
    this.rows = { entries: out, notes: this.notes > 0, shape: this.rows.shape };
    return this.rows;
  }
}

/** Arrow keys between cards: the index of the neighbour, or null when there is none that way. */
export function neighbour(rows: readonly Entry[], from: number | null, key: string, columns: number): number | null {
  const cardRows = rows.filter((e): e is Extract<Entry, { kind: "row" }> => e.kind === "row");
  if (cardRows.length === 0) return null;
  if (from === null) return 0;
  const r = cardRows.findIndex((row) => from >= row.first && from < row.first + row.items.length);
  if (r < 0) return 0;
  const row = cardRows[r]!;
  const column = from - row.first;
  switch (key) {
    case "ArrowLeft":
      return columns >= 2 && column > 0 ? from - 1 : null;
    case "ArrowRight":
      return columns >= 2 && column < row.items.length - 1 ? from + 1 : null;
    case "ArrowUp": {
      const above = cardRows[r - 1];
      return above ? above.first + Math.min(column, above.items.length - 1) : null;
    }
    case "ArrowDown": {
      const below = cardRows[r + 1];
      return below ? below.first + Math.min(column, below.items.length - 1) : null;
    }
    default:
      return null;
  }
}

/** Whole days left before a trashed bookmark is deleted for good; at least 0. */
export function daysLeft(deletedAt: string, now = Date.now()): number {
  const day = 86_400_000;
  return Math.max(0, Math.ceil((Date.parse(deletedAt) + 30 * day - now) / day));
}
