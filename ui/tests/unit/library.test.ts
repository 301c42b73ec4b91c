import { describe, expect, it } from "vitest";
import { linkFromTransfer, sameLink, shownAddress, textToLink } from "../../src/library/links";
import { addTags } from "../../src/library/tags";
import { buildTree, canMoveTo, colourOf, flatten, isEmoji, lastEmoji } from "../../src/library/tree";
import type { Collection } from "../../src/ipc/records";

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
