import { describe, expect, it } from "vitest";
import { linkFromTransfer, sameLink, shownAddress, textToLink } from "../../src/library/links";
import { addTags, orderTags, suggestTags } from "../../src/library/tags";
import { buildTree, canMoveTo, colourOf, flatten, isEmoji, lastEmoji } from "../../src/library/tree";
import type { Bookmark, Collection } from "../../src/ipc/records";
import { suggestedCollection } from "../../src/views/adding/saveLink";
import {
  applyMove,
  dropHint,
  dropMove,
  keyboardMove,
  movedAnnouncement,
  moveTargets,
  stripMove,
  zoneAt,
  type Arrow,
  type DropZone,
  type Move,
} from "../../src/library/moves";

describe("typed text to link", () => {
  it.each([
    ["example.com/path?q=1", "https://example.com/path?q=1"],
    ["  docs.example.org  ", "https://docs.example.org/"],
    ["localhost:8080/admin", "https://localhost:8080/admin"],
    ["example.com:8443", "https://example.com:8443/"],
    ["http://example.com/a", "http://example.com/a"],
    ["HTTPS://Example.com", "https://example.com/"],
    ["mailto:someone@example.com", null],
    ["javascript:alert(1)", null],
    ["ftp://example.com/file", null],
    ["file:///etc/passwd", null],
    ["just words", null],
    ["example.com/a b", null],
    ["notahost", null],
    ["", null],
  ])("%j gives %j", (text, link) => {
    expect(textToLink(text)).toBe(link);
  });

  it("treats addresses that differ only by a final slash as one bookmark", () => {
    expect(sameLink("https://example.com/a/", "https://example.com/a")).toBe(true);
    expect(sameLink("https://example.com/a", "https://example.com/b")).toBe(false);
    expect(sameLink("not a link", "not a link")).toBe(false);
  });

  it.each([
    ["# comment\n\nhttps://a.example/x\nhttps://b.example/", null, "https://a.example/x"],
    [null, "example.com/page", "https://example.com/page"],
    [null, "https://a.example/\nhttps://b.example/", null],
    ["", "two words", null],
  ])("takes the link of a transfer %j / %j", (uriList, plain, link) => {
    expect(linkFromTransfer(uriList, plain)).toBe(link);
  });

  it("shows the address without www. and final slash", () => {
    expect(shownAddress("https://www.example.com/docs/?a=1")).toBe("example.com/docs/?a=1");
    expect(shownAddress("https://www.example.com/docs/")).toBe("example.com/docs");
  });
});

describe("tag entry", () => {
  it("splits at the comma, the full-width comma and the ideographic comma", () => {
    expect(addTags([], "Rust， Web、 NEWS , ", "en")).toEqual(["rust", "web", "news"]);
  });
  it("skips tags already present and lower-cases by the language", () => {
    expect(addTags(["rust"], "RUST,ılık", "en")).toEqual(["rust", "ılık"]);
    expect(addTags([], "İstanbul", "tr")).toEqual(["istanbul"]);
  });
});

describe("tag suggestions and order", () => {
  const tags = [
    { name: "ёлка", count: 9 },
    { name: "rust", count: 7 },
    { name: "trust", count: 5 },
    { name: "web", count: 3 },
    ...["rustc", "rusty", "crust", "rusted", "rustle"].map((name) => ({ name, count: 1 })),
  ];
  it.each([
    ["RUS", ["rust", "trust", "rustc", "rusty", "crust", "rusted"]],
    ["елк", ["ёлка"]],
    ["  ", []],
    ["go", []],
  ])("%j offers %j", (typed, names) => {
    expect(suggestTags(tags, typed).map((t) => t.name)).toEqual(names);
  });
  it("orders by use, then by name with numbers read as numbers", () => {
    const ordered = orderTags([{ name: "v10", count: 2 }, { name: "v9", count: 2 }, { name: "a", count: 5 }, { name: "b", count: null }], "en");
    expect(ordered.map((t) => t.name)).toEqual(["a", "v9", "v10", "b"]);
  });
});

const col = (id: number, parent_id: number | null, count = 0): Collection => ({
  id, name: `c${id}`, parent_id, color: null, icon: null, count, created_at: "2026-01-01T00:00:00Z",
});

describe("collection tree", () => {
  it("puts collections with a missing or looping parent chain at the top level", () => {
    const tree = buildTree([col(1, null, 2), col(2, 1, 3), col(3, 99), col(4, 5), col(5, 4), col(6, 4, 1)]);
    expect(tree.roots.map((n) => n.collection.id)).toEqual([1, 3, 4, 5]);
    expect(flatten(tree).map((n) => [n.collection.id, n.depth])).toEqual([[1, 0], [2, 1], [3, 0], [4, 0], [6, 1], [5, 0]]);
    expect(tree.byId.get(1)!.total).toBe(5);
    expect(flatten(tree, new Set([1])).map((n) => n.collection.id)).toEqual([1, 3, 4, 6, 5]);
  });

  // 1 > 2 > 3 is three levels; 4 and 5 > 6 are shallow.
  const tree = buildTree([col(1, null), col(2, 1), col(3, 2), col(4, null), col(5, null), col(6, 5), col(7, 3)]);
  it.each<[number, number | null, boolean, string]>([
    [1, 4, false, "a three-level subtree under another collection would reach depth 4"],
    [1, null, true, "sideways at the top level"],
    [2, 4, true, "two levels under a top-level collection"],
    [6, 2, true, "a leaf to the third level"],
    [5, 3, false, "below the third level"],
    [1, 2, false, "into its own subtree"],
    [1, 1, false, "into itself"],
    [3, 4, true, "an already too deep subtree moves sideways"],
    [3, null, true, "an already too deep subtree moves up"],
    [2, 99, false, "under a missing parent"],
  ])("moving %i under %j is allowed: %s (%s)", (id, parent, allowed, _why) => {
    expect(canMoveTo(tree, id, parent)).toBe(allowed);
  });

  it.each([
    [7, null, "green"],
    [5, null, "lilac"],
    [-1, null, "terracotta"],
    [5, "blue", "blue"],
    [5, "purple", "lilac"],
  ])("collection %i with colour %j is drawn %s", (id, color, colour) => {
    expect(colourOf({ id, color })).toBe(colour);
  });

  it.each([
    ["🌿", true],
    ["👩🏽‍💻", true],
    ["🇫🇷", true],
    ["🇫", false],
    ["a", false],
    ["🌿x", false],
    ["🌿🌿🌿🌿🌿", false],
  ])("%j is an emoji icon: %j", (text, ok) => {
    expect(isEmoji(text)).toBe(ok);
  });

  it("takes the last typed emoji that differs from the current one", () => {
    expect(lastEmoji("🍕 pizza 🌿", null)).toBe("🌿");
    expect(lastEmoji("🍕 pizza 🌿", "🌿")).toBe("🍕");
    expect(lastEmoji("plain", null)).toBe(null);
  });
});

describe("collection moves", () => {
  // Top level: 1 (> 2, 3), 4, 5 (> 6 > 7).
  const list = [col(1, null), col(2, 1), col(3, 1), col(4, null), col(5, null), col(6, 5), col(7, 6)];
  const tree = buildTree(list);
  const none = new Set<number>();

  it.each<[number, number, boolean, Move | null, string]>([
    [1, 4, true, { id: 1, parent: null, before: 5 }, "lower half: after the row, children or not"],
    [5, 4, false, { id: 5, parent: null, before: 4 }, "upper half: in front of the row"],
    [1, 5, true, { id: 1, parent: null, before: null }, "after the last row: last"],
    [1, 4, false, null, "in front of the next row changes nothing"],
    [4, 4, true, null, "onto itself"],
    [1, 6, true, null, "a row the strip does not show"],
  ])("strip: %i dropped on %i (lower half %s) gives %j: %s", (id, target, lower, move) => {
    expect(stripMove(tree, id, target, lower)).toEqual(move);
  });

  it.each<[number, Arrow, Move | null, string]>([
    [4, "up", { id: 4, parent: null, before: 1 }, "in front of the previous sibling"],
    [1, "up", null, "nothing above the first"],
    [4, "down", { id: 4, parent: null, before: null }, "behind the last sibling"],
    [1, "down", { id: 1, parent: null, before: 5 }, "behind the next sibling"],
    [5, "down", null, "nothing below the last"],
    [4, "right", { id: 4, parent: 1, before: null }, "into the previous sibling"],
    [2, "right", null, "the first child has no previous sibling"],
    [5, "right", null, "a three-level subtree cannot go under another"],
    [3, "left", { id: 3, parent: null, before: 4 }, "out of its parent, right after it"],
    [1, "left", null, "already at the top level"],
  ])("Alt+%s on %i", (id, arrow, move) => {
    expect(keyboardMove(tree, id, arrow)).toEqual(move);
  });

  it.each<[number, number, DropZone, Move | null]>([
    [4, 1, "before", { id: 4, parent: null, before: 1 }],
    [4, 1, "into", { id: 4, parent: 1, before: null }],
    [4, 1, "after", { id: 4, parent: 1, before: 2 }],
    [4, 3, "after", { id: 4, parent: 1, before: null }],
    [4, 4, "into", null],
    [4, 5, "before", null],
    [4, 1, "before", { id: 4, parent: null, before: 1 }],
    [5, 1, "into", null],
    [5, 4, "after", null],
    [5, 1, "before", { id: 5, parent: null, before: 1 }],
    [1, 5, "after", { id: 1, parent: 5, before: 6 }],
    [1, 7, "after", null],
    [2, 7, "into", null],
  ])("dropping %i on %i (%s)", (id, target, zone, move) => {
    expect(dropMove(tree, id, target, zone, none)).toEqual(move);
  });

  it("after a folded row means after it, not into it", () => {
    expect(dropMove(tree, 5, 1, "after", new Set([1]))).toEqual({ id: 5, parent: null, before: 4 });
    expect(dropMove(tree, 4, 1, "after", new Set([1]))).toBe(null);
  });

  it("reads the row in quarters", () => {
    expect([0, 7, 8, 24, 25, 32].map((y) => zoneAt(y, 32))).toEqual(["before", "before", "into", "into", "after", "after"]);
  });

  it("shows a move at once, and announces and describes it from the tree after the move", () => {
    const next = applyMove(list, { id: 4, parent: 1, before: 3 });
    expect(flatten(buildTree(next)).map((n) => n.collection.id)).toEqual([1, 2, 4, 3, 5, 6, 7]);
    expect(movedAnnouncement(next, 4)).toEqual({ key: "sidebar.movedInto", values: { name: "c4", parent: "c1", position: 2, count: 3 } });
    expect(movedAnnouncement(applyMove(list, { id: 2, parent: null, before: null }), 2)).toEqual({
      key: "sidebar.movedTop",
      values: { name: "c2", position: 4, count: 4 },
    });
    expect(dropHint(tree, { id: 4, parent: 1, before: 3 })).toEqual({ key: "sidebar.dropIntoAfter", values: { parent: "c1", name: "c2" } });
    expect(dropHint(tree, { id: 4, parent: 1, before: 2 })).toEqual({ key: "sidebar.dropIntoFirst", values: { parent: "c1" } });
    expect(dropHint(tree, { id: 4, parent: null, before: 1 })).toEqual({ key: "sidebar.dropTopFirst", values: {} });
    expect(dropHint(tree, { id: 1, parent: null, before: null })).toEqual({ key: "sidebar.dropTopAfter", values: { name: "c5" } });
  });

  it("offers every collection outside the moved subtree, with the too-deep ones refused", () => {
    const targets = moveTargets(tree, 5).map((t) => [t.node.collection.id, t.allowed]);
    expect(targets).toEqual([[1, false], [2, false], [3, false], [4, false]]);
    expect(moveTargets(tree, 2).find((t) => t.node.collection.id === 1)?.current).toBe(true);
  });
});

describe("suggested collection for a new link", () => {
  const saved = (url: string, collection_id: number | null, deleted_at: string | null = null) =>
    ({ url, collection_id, deleted_at }) as Bookmark;
  it.each<[string, Bookmark[], number | null]>([
    ["2 of 3 filed in one", [saved("https://a.example/1", 4), saved("https://a.example/2", 4), saved("https://a.example/3", 9)], 4],
    ["1 of 1 is too few", [saved("https://a.example/1", 4)], null],
    ["2 of 4 is not more than half", [saved("https://a.example/1", 4), saved("https://a.example/2", 4), saved("https://a.example/3", 9), saved("https://a.example/4", 9)], null],
    ["unfiled and trashed ones do not count", [saved("https://a.example/1", 4), saved("https://a.example/2", 4), saved("https://a.example/3", null), saved("https://a.example/5", 9, "2026-01-01T00:00:00Z")], 4],
    ["the link itself does not count", [saved("https://a.example/new/", 4), saved("https://a.example/2", 4), saved("https://a.example/3", 9)], null],
  ])("%s", (_why, items, wanted) => {
    expect(suggestedCollection(items, "https://a.example/new")).toBe(wanted);
  });
});
