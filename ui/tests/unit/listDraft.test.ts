import { describe, expect, it } from "vitest";
import { EMPTY_FILTERS, type Filters } from "../../src/ipc/query";
import type { Bookmark, ChangeEvent } from "../../src/ipc/records";
import { RevisionBook } from "../../src/ipc/revisions";
import { appended, ListDraft, loadedList, type Counted, type LoadedList } from "../../src/views/library/listDraft";
import { matches } from "../../src/views/library/membership";

// Bookmark n was saved n minutes before noon, so the newest order is 1, 2, 3, …
const at = (minutes: number) => new Date(Date.UTC(2026, 5, 10, 12) - minutes * 60_000).toISOString();
const bm = (id: number, patch: Partial<Bookmark> = {}): Bookmark =>
  ({
    id, url: `https://example.com/${id}`, title: `Page ${id}`, domain: "example.com", description: "", notes: null,
    tags: [], collection_id: null, is_favorite: true, created_at: at(id), deleted_at: null, triaged_at: at(id),
    reading_at: null, read_at: null, offline_at: null, source: "import", revision: 1, image_url: null,
    favicon_url: null, site_name: null, ...patch,
  }) as Bookmark;

const LOADED = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((id) => bm(id));

const changed = (id: number, revision: number, patch: Partial<Bookmark> = {}): ChangeEvent => ({
  kind: "updated", id, revision, bookmark: bm(id, { revision, ...patch }),
});
const created = (id: number, patch: Partial<Bookmark> = {}): ChangeEvent => ({
  kind: "created", id, revision: 1, bookmark: bm(id, patch),
});
const deleted = (id: number, revision = 9): ChangeEvent => ({ kind: "deleted", id, revision, bookmark: null });

interface Case {
  name: string;
  events: ChangeEvent[];
  ids: number[];
  pending?: number[];
  filters?: Partial<Filters>;
  sort?: string;
  scrolled?: boolean;
  /** Whether bookmarks sorting after the last loaded one are still to come. */
  more?: boolean;
}

/** Settles the events either all in one draft or each in a draft of its own. */
function run(c: Case, batched: boolean) {
  const filters = { ...EMPTY_FILTERS, ...c.filters };
  const placing = { filters, sort: c.sort ?? "newest", scrolled: () => c.scrolled ?? false };
  const revisions = new RevisionBook();
  revisions.saw(LOADED);
  let list: LoadedList = loadedList(LOADED, [], c.more ?? false);
  const counted: Counted[] = [];
  let countUnknown = false;
  const batches = batched ? [c.events] : c.events.map((e) => [e]);
  for (const batch of batches) {
    const draft = new ListDraft(list, placing);
    for (const event of batch) {
      if (!revisions.accept(event, draft.loaded(event.id))) continue;
      draft.settle(event, event.bookmark ? matches(event.bookmark, filters, []) === true : false);
    }
    const settled = draft.finish();
    list = settled.list;
    counted.push(...settled.counted);
    countUnknown ||= settled.countUnknown;
  }
  return { list, counted, countUnknown };
}

describe("settling change events in one pass", () => {
  it.each<Case>([
    {
      name: "updates in place, an older revision afterwards changes nothing",
      events: [changed(3, 2, { title: "New 3" }), changed(8, 2, { title: "New 8" }), changed(3, 1, { title: "Old 3" })],
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
    },
    {
      name: "the same revision applies only when the offline mark changed",
      events: [changed(2, 1, { title: "Ignored" }), changed(4, 1, { offline_at: at(0) })],
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
    },
    {
      name: "leaving the view and entering it again lands at its sorted place",
      filters: { onlyFavorites: true },
      events: [changed(3, 2, { is_favorite: false }), changed(6, 2, { is_favorite: false }), changed(3, 3)],
      ids: [1, 2, 3, 4, 5, 7, 8, 9, 10],
    },
    {
      name: "deleted for good leaves; an unknown id changes nothing",
      events: [deleted(1), deleted(10), deleted(42), deleted(5)],
      ids: [2, 3, 4, 6, 7, 8, 9],
    },
    {
      name: "created while scrolled waits behind the chip, and is updated and deleted there",
      scrolled: true,
      events: [created(20, { created_at: at(-1) }), created(21, { created_at: at(-2) }), changed(20, 2), deleted(21)],
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
      pending: [20],
    },
    {
      name: "created at the top, then later ones found at their new places",
      events: [created(20, { created_at: at(-1) }), changed(9, 2, { title: "New 9" }), deleted(7), changed(10, 2), created(30)],
      ids: [20, 1, 2, 3, 4, 5, 6, 8, 9, 10, 30],
    },
    {
      name: "beyond the cursor a new bookmark is not shown yet",
      more: true,
      events: [created(30), created(11, { created_at: at(0.5) })],
      ids: [11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
    },
    {
      name: "a changed time moves the bookmark in newest order",
      events: [changed(2, 2, { created_at: at(7.5) }), changed(9, 2, { created_at: at(-3) }), changed(5, 2)],
      ids: [9, 1, 3, 4, 5, 6, 7, 2, 8, 10],
    },
    {
      name: "in title order a retitled copy keeps its place",
      sort: "title",
      events: [changed(2, 2, { title: "Zebra" }), created(11, { title: "Zz" })],
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
    },
    {
      name: "a mixed burst: moves, leaves, a re-entry and a creation",
      filters: { onlyFavorites: true },
      events: [
        changed(4, 2, { created_at: at(11) }),
        created(20, { created_at: at(-1) }),
        changed(1, 2, { is_favorite: false }),
        changed(8, 2, { title: "New 8" }),
        deleted(9),
        changed(1, 3, { created_at: at(8.5) }),
        changed(4, 1),
        changed(6, 2, { created_at: at(-5) }),
        created(21, { is_favorite: false }),
      ],
      ids: [6, 20, 2, 3, 5, 7, 8, 1, 10, 4],
    },
  ])("$name", (c) => {
    const batched = run(c, true);
    const single = run(c, false);
    expect(batched.list.items.map((b) => b.id)).toEqual(c.ids);
    expect(batched.list.pending.map((b) => b.id)).toEqual(c.pending ?? []);
    expect(batched.list.items).toEqual(single.list.items);
    expect(batched.list.pending).toEqual(single.list.pending);
    expect(batched.counted).toEqual(single.counted);
    expect(batched.countUnknown).toBe(single.countUnknown);
    // The position map must agree with the list it describes.
    expect([...batched.list.index].sort((a, b) => a[1] - b[1])).toEqual(batched.list.items.map((b, i) => [b.id, i]));
  });

  it("counts what left and joined, in order, so the total and the groups follow", () => {
    const counts = (events: ChangeEvent[], more = false) => {
      const { counted, countUnknown } = run({ name: "", filters: { onlyFavorites: true }, events, ids: [], more }, true);
      return { counted: counted.map((c) => [c.bookmark.id, c.by]), countUnknown };
    };
    expect(counts([changed(2, 2, { is_favorite: false }), created(20), changed(2, 3)])).toEqual({
      counted: [[2, -1], [20, 1], [2, 1]],
      countUnknown: false,
    });
    // Beyond the cursor only a creation is surely new; a change or a leave there needs the program's count.
    expect(counts([created(30)], true)).toEqual({ counted: [[30, 1]], countUnknown: false });
    expect(counts([changed(30, 2)], true)).toEqual({ counted: [], countUnknown: true });
    expect(counts([changed(30, 2, { is_favorite: false })], true)).toEqual({ counted: [], countUnknown: true });
    expect(counts([changed(30, 2, { is_favorite: false })], false)).toEqual({ counted: [], countUnknown: false });
  });

  it("reveals the held-back bookmarks at their places, and appends pages without repeating shown ones", () => {
    const placing = { filters: EMPTY_FILTERS, sort: "newest", scrolled: () => true };
    const draft = new ListDraft(loadedList(LOADED.slice(0, 5), [], true), placing);
    draft.settle(created(20, { created_at: at(-1) }), true);
    const held = draft.finish().list;
    expect(held.pending.map((b) => b.id)).toEqual([20]);
    const shown = new ListDraft(held, placing);
    shown.reveal();
    const list = appended(shown.finish().list, [bm(5), bm(20), bm(6), bm(7)], false);
    expect(list.items.map((b) => b.id)).toEqual([20, 1, 2, 3, 4, 5, 6, 7]);
    expect(list.pending).toEqual([]);
    expect(list.index.get(7)).toBe(7);
  });
});
