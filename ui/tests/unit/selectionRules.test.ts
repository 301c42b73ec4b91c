import { describe, expect, it } from "vitest";
import type { Bookmark } from "../../src/ipc/records";
import { entries, geometry } from "../../src/views/library/layout";
import { edgeStep, rectOf, swept } from "../../src/views/library/rubberBand";
import { suggestName } from "../../src/views/library/newCollectionDraft";

const bm = (id: number, domain = "a.example", tags: string[] = []) => ({ id, domain, tags, created_at: "2026-01-01T00:00:00Z", deleted_at: null }) as unknown as Bookmark;

describe("rubber band", () => {
  const geo = geometry("grid", 1000, false); // 3 columns
  const rows = entries([1, 2, 3, 4, 5].map((id) => bm(id)), geo.columns, null, null);
  const starts = rows.map((_, i) => i * geo.rowHeight);
  const cardHeight = geo.rowHeight - 28;

  it.each<[string, [number, number, number, number], number[]]>([
    ["inside one card", [10, 10, 20, 20], [1]],
    ["across a row's gap takes both neighbours", [geo.cardWidth - 5, 10, geo.cardWidth + 30, 20], [1, 2]],
    ["only the gap between rows takes nothing", [10, cardHeight + 5, 20, cardHeight + 20], []],
    ["drawn upwards over two rows", [20, geo.rowHeight + 10, 10, 10], [1, 4]],
  ])("%s", (_, [x1, y1, x2, y2], ids) => {
    expect(swept(rectOf(x1, y1, x2, y2), rows, starts, geo, cardHeight)).toEqual(ids);
  });

  it.each<[number, number]>([
    [400, 0],
    [100 + 47, -1],
    [100, -16],
    [0, -40],
    [600 - 10, 13],
  ])("pointer at %i scrolls by %i", (y, step) => {
    expect(edgeStep(y, 100, 600)).toBe(step);
  });
});

describe("new collection name", () => {
  it.each<[string, Bookmark[], string | null]>([
    ["a domain shared by more than half", [bm(1, "www.x.example"), bm(2, "x.example"), bm(3, "y.example")], "x.example"],
    ["half is not enough; a tag all carry", [bm(1, "x.example", ["go", "web"]), bm(2, "y.example", ["web", "go"])], "go"],
    ["nothing shared", [bm(1, "x.example", ["a"]), bm(2, "y.example", ["b"])], null],
  ])("%s", (_, chosen, name) => {
    expect(suggestName(chosen)).toBe(name);
  });
});
