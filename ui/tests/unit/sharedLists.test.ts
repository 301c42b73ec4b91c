import { describe, expect, it } from "vitest";
import { listMarkdown, markdownAddress } from "../../src/library/listMarkdown";
import { readSharedList, type SharedList } from "../../src/library/sharedList";
import { followedTitle, mayHoldKey, type DraftSection } from "../../src/views/bundle/bundleDraft";
import { otherAppName } from "../../src/views/lists/ListFileDialog";

const header = { format: "tessaly", app: "tack", kind: "list", version: "1.0" };

function read(document: object): SharedList {
  const reading = readSharedList(JSON.stringify(document));
  if (reading.state !== "read") throw new Error(`refused: ${reading.reason}`);
  return reading.list;
}

describe("the Markdown copy of a list", () => {
  it("escapes the title, the description's line starts and every name and title", () => {
    const list = read({
      ...header,
      title: "Links  [for]   *you*_now",
      description: "# not a heading\n- not a list\n+ nor this\n12. not numbered\nplain <b>`code`</b> (aside)\\",
      sections: [{ name: "Tools_&_(more)", items: [{ type: "link", url: "https://example.com/a", title: "A [b] c", description: "Line one\nline  two" }] }],
    });
    expect(listMarkdown(list, "feed")).toBe(
      [
        "# Links \\[for\\] \\*you\\*\\_now",
        "",
        "\\# not a heading",
        "\\- not a list",
        "\\+ nor this",
        "12\\. not numbered",
        "plain \\<b\\>\\`code\\`\\</b\\> \\(aside\\)\\\\",
        "",
        "## Tools\\_&\\_\\(more\\)",
        "",
        "- [A \\[b\\] c](https://example.com/a) — Line one line two",
        "",
      ].join("\n"),
    );
  });

  it("links feeds to their site and feed, falls back to the host, and ends with one line feed", () => {
    const list = read({
      ...header,
      title: "Reading",
      items: [
        { type: "link", url: "https://www.news.example/today" },
        { type: "feed", url: "https://blog.example/feed.xml", title: "Blog", site: "https://blog.example/" },
        { type: "feed", url: "https://www.quiet.example/rss" },
      ],
    });
    expect(listMarkdown(list, "feed")).toBe(
      [
        "# Reading",
        "",
        "- [news.example](https://www.news.example/today)",
        "- [Blog](https://blog.example/) · [feed](https://blog.example/feed.xml)",
        "- [quiet.example](https://www.quiet.example/rss)",
        "",
      ].join("\n"),
    );
  });

  it.each([
    ["https://user:secret@example.com/a", "https://example.com/a"],
    ["https://example.com/wiki/Tree_(data)", "https://example.com/wiki/Tree_%28data%29"],
    ["https://example.com/a<b>\\c", "https://example.com/a%3Cb%3E%5Cc"],
    ["https://example.com/a b", "https://example.com/a%20b"],
  ])("writes the address %s as %s", (address, written) => {
    expect(markdownAddress(address)).toBe(written);
  });
});

describe("reading a list's text", () => {
  it.each([
    [{ ...header, title: "x", items: [] }, "empty"],
    [{ ...header, app: "notes", title: "x", items: [{ type: "link", url: "https://a.example/" }] }, "other_app"],
    [{ ...header, kind: "album", title: "x", items: [{ type: "link", url: "https://a.example/" }] }, "needs_newer_app"],
    [{ ...header, version: "2.0", title: "x", items: [{ type: "link", url: "https://a.example/" }] }, "needs_newer_app"],
    [{ ...header, version: "1.00", title: "x", items: [{ type: "link", url: "https://a.example/" }] }, "not_a_list"],
    [{ ...header, title: "   ", items: [{ type: "link", url: "https://a.example/" }] }, "not_a_list"],
  ])("refuses %j as %s", (document, reason) => {
    const reading = readSharedList(JSON.stringify(document));
    expect(reading.state === "refused" && reading.reason).toBe(reason);
  });

  it("merges a repeated link into the first, counts what it drops, and keeps section names", () => {
    const list = read({
      ...header,
      title: "t",
      sections: [
        { name: "One", items: [{ type: "link", url: "https://a.example/x" }, 7, { type: "link", url: "ftp://a.example/" }] },
        { name: "Two", items: [{ type: "link", url: "https://www.a.example/x/" }, { type: "link" }] },
      ],
    });
    expect(list.links.map((l) => [l.url, l.sections])).toEqual([["https://a.example/x", ["One", "Two"]]]);
    expect([list.repeated, list.not_web, list.invalid, list.skipped_items]).toEqual([1, 1, 1, 1]);
  });
});

describe("gathering a shared list", () => {
  it.each([
    ["https://example.com/?apiKey=1", true],
    ["https://example.com/?X-Amz-Signature=abc", true],
    ["https://example.com/?access_token=abc", true],
    ["https://example.com/?sessionId=4", true],
    ["https://example.com/?monkey=1&keyboard=2", false],
    ["https://example.com/key/path", false],
  ])("%s may hold a key: %s", (address, marked) => {
    expect(mayHoldKey(address)).toBe(marked);
  });

  const section = (kind: "collection" | "tag" | "links", name: string): DraftSection => ({
    name,
    origin: kind === "collection" ? { kind, id: 1 } : kind === "tag" ? { kind, name } : { kind },
    items: [],
  });
  it.each([
    [[], "Untitled"],
    [[section("links", "")], "Untitled"],
    [[section("links", ""), section("collection", "Travel")], "Travel"],
    [[section("tag", "food"), section("collection", "Travel"), section("collection", "Work")], "food +2"],
    [[section("collection", "x".repeat(130))], "x".repeat(120)],
  ])("sections %j are titled %s", (sections, title) => {
    expect(followedTitle(sections, (name, count) => `${name} +${count}`, "Untitled")).toBe(title);
  });

  it.each([
    ["notes", "Tessaly Notes"],
    ["photo-album", "Tessaly Photoalbum"],
    ["a".repeat(30), `Tessaly A${"a".repeat(23)}`],
  ])("the app %s is named %s", (app, name) => {
    expect(otherAppName(app)).toBe(name);
  });
});
