import { describe, expect, it } from "vitest";
import { EMPTY_FILTERS, type Filters } from "../../src/ipc/query";
import type { Bookmark, ChangeEvent } from "../../src/ipc/records";
import { RevisionBook } from "../../src/ipc/revisions";
import { appendPage, ListDraft, loadedList, type Counted, type LoadedList } from "../../src/views/library/listDraft";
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
  /** The next page, read before the events, appended after them; the list then ends. */
  page?: Bookmark[];
  /** The ids that leave the selection. */
  unselected?: number[];
  /** Titles some bookmarks must show afterwards. */
  titles?: Record<number, string>;
}

/** Settles the events either all in one draft or each in a draft of its own. */
function run(c: Case, batched: boolean) {
  const filters = { ...EMPTY_FILTERS, ...c.filters };
  const placing = { filters, sort: c.sort ?? "newest", scrolled: () => c.scrolled ?? false };
  const revisions = new RevisionBook();
  revisions.saw(LOADED);
  let list: LoadedList = loadedList(LOADED, [], c.more ?? false);
  const counted: Counted[] = [];
  const unselected: number[] = [];
  let countUnknown = false;
  const batches = batched ? [c.events] : c.events.map((e) => [e]);
  for (const batch of batches) {
    const draft = new ListDraft(list, placing);
    unselected.push(...draft.settleAll(batch, revisions, (b) => matches(b, filters, []) === true).unselected);
    const settled = draft.finish();
    list = settled.list;
    counted.push(...settled.counted);
    countUnknown ||= settled.countUnknown;
  }
  const beyond = [...list.beyond];
  if (c.page) list = appendPage(list, c.page, false, placing);
  return { list, counted, countUnknown, beyond, unselected };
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
      unselected: [1, 10, 42, 5],
    },
    {
      name: "created while scrolled waits behind the chip, and is updated and deleted there",
      scrolled: true,
      events: [created(20, { created_at: at(-1) }), created(21, { created_at: at(-2) }), changed(20, 2), deleted(21)],
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
      pending: [20],
      unselected: [21],
    },
    {
      name: "created at the top, then later ones found at their new places",
      events: [created(20, { created_at: at(-1) }), changed(9, 2, { title: "New 9" }), deleted(7), changed(10, 2), created(30)],
      ids: [20, 1, 2, 3, 4, 5, 6, 8, 9, 10, 30],
      unselected: [7],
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
      name: "by title: numbers read as numbers, and a key is compared only with keys",
      sort: "title",
      events: [created(11, { title: "Page 10a" }), created(12, { title: "Zoo", title_key: "00" })],
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12],
    },
    {
      name: "by site: the domain without its www., not the site's name",
      sort: "site",
      events: [created(13, { domain: "www.abc.example" }), created(14, { domain: "zz.example", site_name: "Aardvark" })],
      ids: [13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14],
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
      unselected: [9],
    },
    {
      name: "beyond the cursor the next page shows the newer copies, not what left or was deleted",
      more: true,
      filters: { onlyFavorites: true },
      events: [
        changed(14, 2, { title: "New 14" }),
        deleted(15),
        changed(16, 2, { is_favorite: false }),
        changed(17, 2, { is_favorite: false }),
        changed(17, 3, { title: "Back 17" }),
        changed(12, 2, { created_at: at(17.5) }),
        changed(13, 1, { title: "Same revision" }),
      ],
      page: [11, 12, 13, 14, 15, 16, 17, 18].map((id) => bm(id)),
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 17, 12, 18],
      titles: { 13: "Page 13", 14: "New 14", 17: "Back 17" },
      unselected: [15],
    },
    {
      name: "moving to the trash leaves the selection, leaving the view otherwise keeps it, older events do neither",
      filters: { onlyFavorites: true },
      events: [
        changed(2, 2, { deleted_at: at(0) }),
        changed(3, 2, { is_favorite: false }),
        changed(5, 3),
        changed(5, 2, { deleted_at: at(0) }),
      ],
      ids: [1, 4, 5, 6, 7, 8, 9, 10],
      unselected: [2],
    },
    {
      name: "in the trash a restored bookmark leaves the selection",
      filters: { onlyTrash: true },
      events: [changed(30, 2), changed(31, 2, { deleted_at: at(40) })],
      ids: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 31],
      unselected: [30],
    },
  ])("$name", (c) => {
    const batched = run(c, true);
    const single = run(c, false);
    expect(batched.list.items.map((b) => b.id)).toEqual(c.ids);
    expect(batched.list.pending.map((b) => b.id)).toEqual(c.pending ?? []);
    expect(batched.list.items).toEqual(single.list.items);
    for (const [id, title] of Object.entries(c.titles ?? {})) {
      expect(batched.list.items.find((b) => b.id === Number(id))?.title).toBe(title);
    }
    expect(batched.list.pending).toEqual(single.list.pending);
    expect(batched.counted).toEqual(single.counted);
    expect(batched.countUnknown).toBe(single.countUnknown);
    expect(batched.beyond).toEqual(single.beyond);
    expect(batched.unselected).toEqual(c.unselected ?? []);
    expect(single.unselected).toEqual(c.unselected ?? []);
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
    // One counted beyond the cursor is not counted again when it leaves or moves into the loaded part.
    expect(counts([created(30), changed(30, 2, { is_favorite: false })], true)).toEqual({
      counted: [[30, 1], [30, -1]],
      countUnknown: false,
    });
    expect(counts([created(30), changed(30, 2, { created_at: at(0.5) })], true)).toEqual({
      counted: [[30, 1]],
      countUnknown: false,
    });
    // An unloaded bookmark that moves into the loaded part may have been beyond the cursor all along.
    expect(counts([changed(30, 2, { created_at: at(0.5) })], true)).toEqual({ counted: [], countUnknown: true });
  });

  it("reveals the held-back bookmarks at their places, and appends pages without repeating shown ones", () => {
    const placing = { filters: EMPTY_FILTERS, sort: "newest", scrolled: () => true };
    const draft = new ListDraft(loadedList(LOADED.slice(0, 5), [], true), placing);
    draft.settle(created(20, { created_at: at(-1) }), true);
    const held = draft.finish().list;
    expect(held.pending.map((b) => b.id)).toEqual([20]);
    const shown = new ListDraft(held, placing);
    shown.reveal();
    const list = appendPage(shown.finish().list, [bm(5), bm(20), bm(6), bm(7)], false, placing);
    expect(list.items.map((b) => b.id)).toEqual([20, 1, 2, 3, 4, 5, 6, 7]);
    expect(list.pending).toEqual([]);
    expect(list.index.get(7)).toBe(7);
  });

  it("appends pages to its own array, never to the page it was loaded from", () => {
    const placing = { filters: EMPTY_FILTERS, sort: "newest", scrolled: () => false };
    const answer = LOADED.slice(0, 3);
    const list = appendPage(appendPage(loadedList(answer, [], true), [bm(4)], true, placing), [bm(5)], false, placing);
    expect(answer.map((b) => b.id)).toEqual([1, 2, 3]);
    expect(list.items.map((b) => b.id)).toEqual([1, 2, 3, 4, 5]);
    expect(list.index.get(5)).toBe(4);
  });
});
