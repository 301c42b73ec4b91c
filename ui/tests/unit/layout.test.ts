import { describe, expect, it } from "vitest";
import type { Bookmark } from "../../src/ipc/records";
import { daysLeft, entries, geometry, groupOf, groupSizes, groupStarts, neighbour, RowBuilder } from "../../src/views/library/layout";

const bm = (id: number, created_at: string, deleted_at: string | null = null) => ({ id, created_at, deleted_at }) as Bookmark;

describe("list layouts", () => {
  it.each<["grid" | "dense", number, boolean, number]>([
    ["grid", 1000, false, 3],
    ["grid", 240, false, 1],
    ["grid", 100, false, 1],
    ["grid", 1000, true, 4],
    ["dense", 1000, false, 5],
    ["dense", 1000, true, 6],
  ])("%s at %i px (narrow %j) has %i columns", (view, width, narrow, columns) => {
    expect(geometry(view, width, narrow).columns).toBe(columns);
  });

  it("sizes cards from the width: 16:10 picture plus the text block, then the gap", () => {
    const g = geometry("grid", 1000, false);
    expect(g.cardWidth).toBeCloseTo((1000 - 2 * 24) / 3);
    expect(g.rowHeight).toBe(Math.round((g.cardWidth * 10) / 16) + 73 + 28);
    expect(geometry("list", 700, false).rowHeight).toBe(62);
  });
});

describe("date groups", () => {
  const now = new Date(2026, 5, 10, 15, 0);
  const starts = groupStarts(now);
  const local = (d: number, h = 12) => new Date(2026, 5, d, h).toISOString();

  it.each([
    [local(10, 0), "today"],
    [local(9, 23), "yesterday"],
    [local(4, 1), "week"],
    [local(3, 23), "earlier"],
  ])("%s falls in %s", (at, group) => {
    expect(groupOf(at, starts)).toBe(group);
  });

  it("draws a header where the group changes, sized by the program's counts when known", () => {
    const items = [bm(1, local(10)), bm(2, local(10)), bm(3, local(9)), bm(4, local(1)), bm(5, local(1)), bm(6, local(1))];
    const sizes = groupSizes([2, 3, 3], 40);
    expect(sizes).toEqual({ today: 2, yesterday: 1, week: 0, earlier: 37 });
    const shape = entries(items, 2, starts, sizes).map((e) => (e.kind === "header" ? `${e.group}:${e.size}` : e.items.map((b) => b.id).join(",")));
    expect(shape).toEqual(["today:2", "1,2", "yesterday:1", "3", "earlier:37", "4,5", "6"]);
    expect(entries(items, 2, starts, null).filter((e) => e.kind === "header").map((e) => e.kind === "header" && e.size)).toEqual([2, 1, 3]);
    expect(entries(items, 4, null, null).map((e) => e.kind)).toEqual(["row", "row"]);
  });

  it("times a trashed bookmark by when it was trashed", () => {
    expect(entries([bm(1, local(1), local(10))], 1, starts, null)[0]).toMatchObject({ kind: "header", group: "today" });
  });
});

describe("rows kept between renders", () => {
  const now = new Date(2026, 5, 10, 15, 0);
  const starts = groupStarts(now);
  // Bookmark n was saved n hours before now: today, yesterday, the week and earlier in turn.
  const item = (id: number, patch: Partial<Bookmark> = {}) =>
    ({ id, created_at: new Date(now.getTime() - id * 3_600_000).toISOString(), deleted_at: null, notes: null, ...patch }) as Bookmark;
  const list = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => item(from + i));
  type Step = [string, (items: Bookmark[]) => Bookmark[], number, Record<"today" | "yesterday" | "week" | "earlier", number> | null];
  const replaced = (items: Bookmark[], at: number, patch: Partial<Bookmark>) =>
    items.map((b, i) => (i === at ? item(b.id, { ...patch, created_at: patch.created_at ?? b.created_at }) : b));
  // The loaded list appends a page to its own array.
  const grown = (items: Bookmark[], from: number, to: number) => (items.push(...list(from, to)), items);

  it.each<[string, Step[], boolean]>([
    ["pages appended across group boundaries, the last row filled up", [
      ["first page", () => list(1, 7), 3, null],
      ["a page ending early in a new group", (x) => [...x, ...list(8, 17)], 3, null],
      ["next page", (x) => [...x, ...list(18, 20)], 3, null],
      ["page into the week", (x) => [...x, ...list(21, 60)], 3, null],
      ["page into earlier", (x) => [...x, ...list(61, 200)], 3, null],
    ], true],
    ["pages appended to the same array", [
      ["first page", () => list(1, 7), 3, null],
      ["a page ending early in a new group", (x) => grown(x, 8, 17), 3, null],
      ["page into earlier", (x) => grown(x, 18, 200), 3, null],
      ["grown unseen, then copied with a change in the unseen part", (x) => replaced(grown(x, 201, 230), 215, { title: "New" }), 3, null],
    ], true],
    ["bookmarks replaced in place, one with a note", [
      ["first page", () => list(1, 40), 4, null],
      ["retitled", (x) => replaced(x, 5, { title: "New" }), 4, null],
      ["a note", (x) => replaced(x, 38, { notes: "read later" }), 4, null],
      ["two in one row", (x) => replaced(replaced(x, 8, { title: "A" }), 9, { title: "B" }), 4, null],
    ], true],
    ["changes that build anew", [
      ["first page", () => list(1, 50), 3, null],
      ["moved to another group", (x) => replaced(x, 2, { created_at: item(30).created_at }), 3, null],
      ["one left", (x) => x.filter((b) => b.id !== 10), 3, null],
      ["one joined at the top", (x) => [item(0), ...x], 3, null],
      ["grown unseen, then copied with a change in the seen part", (x) => replaced(grown(x, 51, 60), 4, { title: "New" }), 3, null],
      ["other columns", (x) => x, 2, null],
      ["the program's counts", (x) => [...x, ...list(51, 60)], 2, { today: 15, yesterday: 24, week: 120, earlier: 900 }],
      ["note removed", (x) => replaced(x, 0, { notes: null }), 2, { today: 15, yesterday: 24, week: 120, earlier: 900 }],
    ], false],
  ])("%s gives what a fresh build gives", (_, steps, keepsShape) => {
    const builder = new RowBuilder();
    let items: Bookmark[] = [];
    let shape: number | undefined;
    for (const [step, change, columns, sizes] of steps) {
      items = change(items);
      const rows = builder.build(items, columns, starts, sizes);
      expect(rows.entries, step).toEqual(entries(items, columns, starts, sizes));
      expect(rows.notes, step).toBe(items.some((b) => (b.notes ?? "") !== ""));
      // The same input again gives the same rows, so nothing downstream redraws.
      expect(builder.build(items, columns, starts, sizes), step).toBe(rows);
      if (keepsShape && shape !== undefined) expect(rows.shape, step).toBe(shape);
      shape = rows.shape;
    }
  });
});

describe("arrow keys between cards", () => {
  // Rows of three: 0 1 2 / 3 4 5 / 6 7
  const rows = entries(Array.from({ length: 8 }, (_, i) => bm(i, "2026-01-01T00:00:00Z")), 3, null, null);
  it.each<[number | null, string, number | null]>([
    [null, "ArrowDown", 0],
    [1, "ArrowRight", 2],
    [2, "ArrowRight", null],
    [0, "ArrowLeft", null],
    [1, "ArrowUp", null],
    [5, "ArrowDown", 7],
    [4, "ArrowDown", 7],
    [7, "ArrowDown", null],
    [7, "ArrowUp", 4],
  ])("from %j, %s goes to %j", (from, key, to) => {
    expect(neighbour(rows, from, key, 3)).toBe(to);
  });
  it("Left and Right need two columns", () => {
    const single = entries([bm(1, "2026-01-01T00:00:00Z"), bm(2, "2026-01-01T00:00:00Z")], 1, null, null);
    expect(neighbour(single, 0, "ArrowRight", 1)).toBe(null);
    expect(neighbour(single, 0, "ArrowDown", 1)).toBe(1);
  });
});

describe("trash days", () => {
  const day = 86_400_000;
  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each([
    [now - 1000, 30],
    [now - 29.5 * day, 1],
    [now - 30 * day, 0],
    [now - 40 * day, 0],
  ])("deleted at %i leaves %i days", (at, days) => {
    expect(daysLeft(new Date(at).toISOString(), now)).toBe(days);
  });
});
