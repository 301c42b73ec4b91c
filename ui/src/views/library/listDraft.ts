// Changes to the loaded list applied in one pass. Events that arrive together are settled against
// one working copy with an id→position map, so a burst costs one copy of a long list instead of
// several scans and a copy per event.
import type { Filters } from "../../ipc/query";
import type { Bookmark, ChangeEvent } from "../../ipc/records";
import type { RevisionBook } from "../../ipc/revisions";
import { compare } from "./membership";

export interface LoadedList {
  /**
   * Owned by the list: a page is appended in place, as copying a long list for every page left the
   * garbage collector so much to free that its pauses held up scrolling. Any other change makes a new array.
   */
  items: Bookmark[];
  /** Where each loaded id sits in `items`; owned by the list and updated in place. */
  index: Map<number, number>;
  /** New bookmarks held back from the top while the list is scrolled. */
  pending: readonly Bookmark[];
  /** A cursor exists: what sorts after the last loaded bookmark is not loaded yet. */
  more: boolean;
  /** Changes to bookmarks not loaded yet; owned by the list and updated in place. */
  beyond: Map<number, Kept>;
}

/**
 * The newest change seen for a bookmark that is not loaded: its copy when it belongs in the list,
 * null when it left the list or was deleted. A page asked for before the change may still bring the older copy.
 */
export interface Kept {
  revision: number;
  bookmark: Bookmark | null;
}

export function loadedList(items: readonly Bookmark[], pending: readonly Bookmark[] = [], more = false): LoadedList {
  const index = new Map<number, number>();
  items.forEach((b, i) => index.set(b.id, i));
  return { items: items.slice(), index, pending, more, beyond: new Map() };
}

/**
 * The list with the next page appended. Ids already shown or held back are skipped; a bookmark that
 * changed since the page was read comes as its newer copy from the events, or not at all when it left.
 */
export function appendPage(list: LoadedList, page: readonly Bookmark[], more: boolean, placing: Placing): LoadedList {
  const held = new Set(list.pending.map((b) => b.id));
  const fresh: Bookmark[] = [];
  const newer: Bookmark[] = [];
  for (const b of page) {
    if (list.index.has(b.id) || held.has(b.id)) continue;
    const kept = list.beyond.get(b.id);
    list.beyond.delete(b.id);
    if (kept === undefined || kept.revision <= b.revision) fresh.push(b);
    else if (kept.bookmark) newer.push(kept.bookmark);
  }
  const items = list.items;
  for (const b of fresh) list.index.set(b.id, items.push(b) - 1);
  const grown = { ...list, more };
  if (newer.length === 0) return grown;
  // A newer copy may sort elsewhere than the page's copy did.
  const draft = new ListDraft(grown, placing);
  for (const b of newer) draft.arrive(b);
  return draft.finish().list;
}

export interface Placing {
  filters: Filters;
  sort: string;
  /** Read only when a creation needs it: whether the person has scrolled away from the top. */
  scrolled(): boolean;
}

/** A bookmark that joined (+1) or left (−1) the list; the total and the group counts follow these in order. */
export interface Counted {
  bookmark: Bookmark;
  by: 1 | -1;
}

export interface Settled {
  list: LoadedList;
  itemsChanged: boolean;
  pendingChanged: boolean;
  counted: Counted[];
  /** Some event could not tell whether the list grew or shrank beyond what is loaded. */
  countUnknown: boolean;
}

/** What a batch of events leaves to do beyond the list itself. */
export interface Sorted {
  /** Some event was newer than what the page had seen. */
  accepted: boolean;
  /** Events whose membership only the program can decide. */
  unsure: ChangeEvent[];
  /** Ids that leave the selection: deleted for good, or moved between the trash and the library against the view. */
  unselected: number[];
}

export class ListDraft {
  /** The working copy, made on the first change; removed bookmarks leave a hole until the end. */
  private work: (Bookmark | null)[] | null = null;
  private pending: Bookmark[];
  private pendingChanged = false;
  private holes = 0;
  /** Positions in the map at or after this one may be off after an insertion. */
  private staleFrom = Infinity;
  /** The first position whose content moved; the map is mended from here at the end. */
  private firstMoved = Infinity;
  private readonly counted: Counted[] = [];
  private countUnknown = false;

  constructor(
    private readonly list: LoadedList,
    private readonly placing: Placing,
  ) {
    this.pending = [...list.pending];
  }

  /** The loaded copy of a bookmark (not one held back). */
  loaded(id: number): Bookmark | undefined {
    const at = this.position(id);
    return at < 0 ? undefined : (this.row(at) ?? undefined);
  }

  /** Settles the events that are newer than what was seen; `member` is undefined when only the program can tell. */
  settleAll(events: readonly ChangeEvent[], revisions: RevisionBook, member: (b: Bookmark) => boolean | undefined): Sorted {
    const sorted: Sorted = { accepted: false, unsure: [], unselected: [] };
    for (const event of events) {
      if (!revisions.accept(event, this.loaded(event.id))) continue;
      sorted.accepted = true;
      const b = event.bookmark;
      if (!b || (b.deleted_at !== null) !== this.placing.filters.onlyTrash) sorted.unselected.push(event.id);
      const joins = b ? member(b) : false;
      if (joins === undefined) sorted.unsure.push(event);
      else this.settle(event, joins);
    }
    return sorted;
  }

  /** Applies one accepted event: `member` says whether the bookmark belongs in the current filters. */
  settle(event: ChangeEvent, member: boolean): void {
    const { filters: f, sort: s } = this.placing;
    const at = this.position(event.id);
    const heldAt = this.pending.findIndex((x) => x.id === event.id);
    const had = at >= 0 || heldAt >= 0;
    const b = event.bookmark;
    // What is known of a bookmark that is not loaded: whether it was counted beyond the cursor.
    const kept = had ? undefined : this.list.beyond.get(event.id);
    if (!member || !b) {
      if (!had) {
        // It may have been one of the bookmarks not loaded yet; the next page must not bring it back.
        if (!this.list.more) return;
        if (kept?.bookmark) this.counted.push({ bookmark: kept.bookmark, by: -1 });
        else if (kept === undefined) this.countUnknown = true;
        this.list.beyond.set(event.id, { revision: event.revision, bookmark: null });
        return;
      }
      this.counted.push({ bookmark: at >= 0 ? this.row(at)! : this.pending[heldAt]!, by: -1 });
      if (at >= 0) this.remove(at);
      if (heldAt >= 0) this.hold(this.pending.filter((x) => x.id !== event.id));
      return;
    }
    if (!had) {
      // Only a creation, a list loaded to its end or a known leave says it is new to the list; one
      // counted beyond the cursor already is in the total.
      if (event.kind === "created" || !this.list.more || kept?.bookmark === null) this.counted.push({ bookmark: b, by: 1 });
      else if (kept === undefined) this.countUnknown = true;
      this.list.beyond.delete(event.id);
    }
    const last = this.last();
    // Beyond the cursor it is not loaded yet: the next page brings it, and this copy replaces the page's.
    if (!had && this.list.more && last && compare(b, last, f, s) > 0) {
      this.list.beyond.set(event.id, { revision: event.revision, bookmark: b });
      return;
    }
    if (!had && event.kind === "created" && s === "newest" && !f.onlyTrash && !f.onlyReading && this.placing.scrolled()) {
      this.hold([b, ...this.pending]);
      return;
    }
    if (heldAt >= 0) {
      this.hold(this.pending.map((x) => (x.id === b.id ? b : x)));
      return;
    }
    this.place(b, at);
  }

  /** A newer copy that comes with its page: placed, or kept for a later page when it sorts beyond this one. */
  arrive(b: Bookmark): void {
    const { filters: f, sort: s } = this.placing;
    const last = this.last();
    if (this.list.more && last && compare(b, last, f, s) > 0) this.list.beyond.set(b.id, { revision: b.revision, bookmark: b });
    else this.place(b, this.position(b.id));
  }

  /** Places every held-back bookmark in the list. */
  reveal(): void {
    const held = this.pending;
    this.hold([]);
    for (const b of held) this.place(b, this.position(b.id));
  }

  finish(): Settled {
    let items = this.list.items;
    const itemsChanged = this.work !== null;
    if (this.work) {
      items = this.holes > 0 ? (this.work.filter((b) => b !== null) as Bookmark[]) : (this.work as Bookmark[]);
      for (let i = Math.min(this.firstMoved, items.length); i < items.length; i++) this.list.index.set(items[i]!.id, i);
    }
    return {
      list: { ...this.list, items, pending: this.pendingChanged ? this.pending : this.list.pending },
      itemsChanged,
      pendingChanged: this.pendingChanged,
      counted: this.counted,
      countUnknown: this.countUnknown,
    };
  }

  /** `b` at its sorted place, replacing the copy at `at`; in title and site order a copy keeps its place. */
  private place(b: Bookmark, at: number): void {
    const { filters: f, sort: s } = this.placing;
    if (at >= 0) {
      const before = this.near(at, -1);
      const after = this.near(at, 1);
      const keepsPlace =
        ((s === "title" || s === "site") && !f.onlyTrash && !f.onlyReading) ||
        ((!before || compare(before, b, f, s) < 0) && (!after || compare(b, after, f, s) < 0));
      if (keepsPlace) {
        this.edit()[at] = b;
        return;
      }
      this.remove(at);
    }
    const work = this.edit();
    let to = work.findIndex((x) => x !== null && compare(b, x, f, s) < 0);
    if (to < 0) to = work.length;
    work.splice(to, 0, b);
    this.list.index.set(b.id, to);
    this.staleFrom = Math.min(this.staleFrom, to);
    this.firstMoved = Math.min(this.firstMoved, to);
  }

  private remove(at: number): void {
    const gone = this.row(at)!;
    this.edit()[at] = null;
    this.list.index.delete(gone.id);
    this.holes++;
    this.firstMoved = Math.min(this.firstMoved, at);
  }

  private hold(next: Bookmark[]): void {
    this.pending = next;
    this.pendingChanged = true;
  }

  private edit(): (Bookmark | null)[] {
    this.work ??= this.list.items.slice();
    return this.work;
  }

  private row(at: number): Bookmark | null {
    return (this.work ?? this.list.items)[at] ?? null;
  }

  private position(id: number): number {
    const at = this.list.index.get(id);
    if (at === undefined) return -1;
    if (at < this.staleFrom) return at;
    const work = this.work!;
    for (let i = this.staleFrom; i < work.length; i++) {
      const b = work[i];
      if (b) this.list.index.set(b.id, i);
    }
    this.staleFrom = Infinity;
    return this.list.index.get(id)!;
  }

  /** The nearest bookmark before (-1) or after (1) a position, skipping holes. */
  private near(at: number, step: -1 | 1): Bookmark | undefined {
    const rows = this.work ?? this.list.items;
    for (let i = at + step; i >= 0 && i < rows.length; i += step) {
      const b = rows[i];
      if (b) return b;
    }
    return undefined;
  }

  private last(): Bookmark | undefined {
    return this.near((this.work ?? this.list.items).length, -1);
  }
}
