import { describe, expect, it } from "vitest";
import { countOpmlFeeds, readAddDate, readBookmarkFile } from "../../src/library/bookmarkFile";
import { listFileName, listId } from "../../src/library/listFileName";
import { readOpmlOutlines } from "../../src/library/opmlFile";
import {
  HEAD_CHARS,
  KIND_CAPS,
  recognise,
  type FileKind,
  type FileSource,
} from "../../src/views/transfer/recognition";

const ALL = new Set<FileKind>(["list", "opml", "bookmarks", "library"]);

/** A file held in memory that counts how often its whole text was read. */
function source(name: string, text: string, size = text.length) {
  const reads = { whole: 0 };
  const file: FileSource = {
    name,
    size,
    head: async () => text.slice(0, HEAD_CHARS),
    text: async (cap) => {
      reads.whole++;
      return size > cap ? null : text;
    },
  };
  return { file, reads };
}

const NETSCAPE = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n";
const padding = (n: number) => `"pad": "${"x".repeat(n)}", `;

describe("file recognition", () => {
  const cases: [string, string, string, FileKind | "unsupported"][] = [
    ["a list file", "shared.json", '{"format": "tessaly", "title": "x"}', "list"],
    ["a library export with a byte-order mark", "x.json", '\uFEFF  {"version": 1, "format": "tessaly-tack"}', "library"],
    ["a nested format member does not count", "x.json", '{"a": {"format": "tessaly"}, "b": 1}', "unsupported"],
    ["a format that is not a text", "x.json", '{"format": 3}', "unsupported"],
    ["a top-level array", "x.json", '[{"format": "tessaly"}]', "unsupported"],
    ["a malformed key ends the scan", "x.json", '{format: "tessaly"}', "unsupported"],
    ["OPML after an instruction and a comment", "feeds.xml", '<?xml version="1.0"?>\n<!-- mine -->\n<opml version="2.0">', "opml"],
    ["an opml-like word is not OPML", "feeds.xml", "<opmlx>", "unsupported"],
    ["the Netscape document type", "export.txt", NETSCAPE, "bookmarks"],
    ["a dt before an h3 inside a dl", "b.txt", "<dl><dt><h3>Work</h3><dl></dl></dl>", "bookmarks"],
    ["a dt before a link with a date", "b.txt", '<dl><dt><a href="https://a.example/" add_date="1">A</a></dl>', "bookmarks"],
    ["a dt before a link without a date", "b.txt", '<dl><dt><a href="https://a.example/">A</a></dl>', "unsupported"],
    ["a list by its extension", "mine.tvin", "not json at all", "list"],
    ["bookmarks by their extension", "page.HTM", "<p>hello</p>", "bookmarks"],
    ["a plain text file that says nothing", "notes.txt", "hello", "unsupported"],
  ];
  it.each(cases)("%s", async (_, name, text, expected) => {
    const found = await recognise(source(name, text).file, ALL);
    expect(found.state === "known" ? found.kind : found.state === "refused" ? found.reason : found).toBe(expected);
  });

  it("finds a format member that lies past the first 64 KiB, reading on only then", async () => {
    const text = `{${padding(HEAD_CHARS + 10)}"format": "tessaly-tack", "bookmarks": []}`;
    const { file, reads } = source("library.json", text);
    const found = await recognise(file, ALL);
    expect(found).toEqual({ state: "known", kind: "library", text });
    expect(reads.whole).toBe(1);
    const early = source("library.json", '{"format": "tessaly-tack"}');
    await recognise(early.file, ALL);
    expect(early.reads.whole).toBe(0);
  });

  it("refuses a file too big for its kind, or for every kind, without reading it whole", async () => {
    const cases: [string, string, number, object][] = [
      ["a 70 MB bookmarks file", NETSCAPE, 70 * 1_048_576, { reason: "tooBig", cap: KIND_CAPS.bookmarks }],
      ["a 3 MB list", '{"format": "tessaly"}', 3 * 1_048_576, { reason: "tooBig", cap: KIND_CAPS.list }],
      ["anything above the largest cap", "{", KIND_CAPS.library + 1, { reason: "tooBig", cap: KIND_CAPS.library }],
    ];
    for (const [label, text, size, refusal] of cases) {
      const { file, reads } = source("file.html", text, size);
      expect(await recognise(file, ALL), label).toMatchObject({ state: "refused", ...refusal });
      expect(reads.whole, label).toBe(0);
    }
  });

  it("refuses a kind the dialog does not take, and an unknown extension unread", async () => {
    expect(await recognise(source("f.opml", "<opml>").file, new Set(["bookmarks"]))).toMatchObject({ reason: "unsupported" });
    let asked = false;
    const picture: FileSource = { name: "cat.png", size: 10, head: async () => "\u0089PNG", text: async () => ((asked = true), "") };
    expect(await recognise(picture, ALL)).toMatchObject({ reason: "unsupported" });
    expect(asked).toBe(false);
  });
});

describe("the bookmarks file preview", () => {
  const NOW = Date.parse("2026-06-01T00:00:00Z");

  it.each([
    ["ten digits as seconds", "1700000000", "2023-11-14T22:13:20.000Z"],
    ["thirteen digits as milliseconds", "1700000000123", "2023-11-14T22:13:20.123Z"],
    ["sixteen digits as microseconds", "1700000000123456", "2023-11-14T22:13:20.123Z"],
    ["a date-time", "2024-02-03T04:05:06Z", "2024-02-03T04:05:06.000Z"],
    ["before 1990", "600000000", null],
    ["more than a day ahead", String(Math.floor(NOW / 1000) + 2 * 86_400), null],
    ["not a date", "soon", null],
  ])("reads an add_date of %s", (_, value, expected) => {
    expect(readAddDate(value, NOW)).toBe(expected);
  });

  it("keeps three folder levels as the path and makes the rest and the tags attribute tags", () => {
    const html = `${NETSCAPE}<DT><H3>A</H3><DL><p>
      <DT><H3>B</H3><DL><p><DT><H3>C</H3><DL><p><DT><H3>Deep  Folder</H3><DL><p>
        <DT><A HREF=" https://a.example/x " TAGS="Work,deep folder, news" ADD_DATE="1700000000">Tom &amp; Jerry&#39;s
        page</A>
      </DL><p></DL><p></DL><p>
      <DT><A HREF="https://a.example/y">Y</A>
    </DL><p></DL>`;
    const preview = readBookmarkFile(html, NOW);
    expect(preview.links).toEqual([
      { url: "https://a.example/x", title: "Tom & Jerry's page", path: ["A", "B", "C"], tags: ["deep folder", "work", "news"], createdAt: "2023-11-14T22:13:20.000Z" },
      { url: "https://a.example/y", title: "Y", path: ["A"], tags: [], createdAt: null },
    ]);
    expect(preview.folders).toBe(2);
  });

  it("leaves special folders out of the path as the browsers mark them", () => {
    const link = (url: string) => `<DT><A HREF="${url}">x</A>`;
    const unfiled = `<DL><DT><H3 PERSONAL_TOOLBAR_FOLDER="true">Bar</H3><DL>${link("https://a.example/1")}<DT><H3>Sub</H3><DL>${link("https://a.example/2")}</DL></DL>
      <DT><H3 UNFILED_BOOKMARKS_FOLDER="true">Other</H3><DL>${link("https://a.example/3")}</DL></DL>`;
    expect(readBookmarkFile(unfiled).links.map((l) => l.path)).toEqual([[], ["Sub"], []]);
    const toolbar = `<DL><DT><H3 PERSONAL_TOOLBAR_FOLDER="true">Bar</H3><DL>${link("https://a.example/1")}<DT><H3>Sub</H3><DL>${link("https://a.example/2")}</DL></DL>
      <DT><H3>Mine</H3><DL>${link("https://a.example/3")}</DL></DL>`;
    expect(readBookmarkFile(toolbar).links.map((l) => l.path)).toEqual([[], ["Sub"], []]);
  });

  it("skips addresses that are not web links, cannot be read or came before", () => {
    const hrefs = ["javascript:alert(1)", "http://", "https://ok.example/", "https://ok.example/", `https://a.example/${"x".repeat(8200)}`, "not a link"];
    const html = `<DL>${hrefs.map((h) => `<DT><A HREF="${h}">t</A>`).join("")}<DT><A NAME="anchor">no address</A></DL>`;
    const preview = readBookmarkFile(html);
    expect(preview.links.map((l) => l.url)).toEqual(["https://ok.example/"]);
    expect(preview.skipped.map((s) => s.reason)).toEqual(["not_web", "invalid", "repeated", "invalid", "invalid"]);
  });

  it("counts the feeds of an OPML file", () => {
    const opml = `<opml><body><outline text="Group"><outline type="rss" xmlUrl="https://a.example/feed" /><outline XMLURL='https://b.example/' text="b"/></outline><outline text="x"/></body></opml>`;
    expect(countOpmlFeeds(opml)).toBe(2);
  });
});

describe("the feeds of an OPML file", () => {
  it.each([
    ["a folder's feeds, flat and in order", `<opml><body><outline text="Group"><outline text="A" xmlUrl="https://a.example/feed"/><outline text="B" xmlUrl="https://b.example/"/></outline></body></opml>`,
      [{ url: "https://a.example/feed", feedTitle: "A", name: null }, { url: "https://b.example/", feedTitle: "B", name: null }]],
    ["the title before the text, unless it repeats the address", `<opml><outline title="Birds" text="b" xmlUrl="https://a.example/"/><outline title="https://c.example/" text="C" xmlUrl="https://c.example/"/></opml>`,
      [{ url: "https://a.example/", feedTitle: "Birds", name: null }, { url: "https://c.example/", feedTitle: "C", name: null }]],
    ["prefixed names, any case, entities, white space and the person's name", `<x:opml><x:OUTLINE XMLURL=' https://a.example/?a=1&amp;b=2 ' tessalyName="Mine" text="T&#233;"/></x:opml>`,
      [{ url: "https://a.example/?a=1&b=2", feedTitle: "Té", name: "Mine" }]],
    ["an empty address is no feed", `<opml><outline xmlUrl="" text="x"/><outline text="folder"/></opml>`, []],
    ["not OPML at all", `<html><body>hello</body></html>`, null],
  ])("%s", (_, text, expected) => {
    expect(readOpmlOutlines(text)).toEqual(expected);
  });
});

describe("a shared list's file name", () => {
  it.each([
    ["Reading for the Train", "reading-for-the-train.tvin", "reading-for-the-train"],
    ["!!!", "list.tvin", ""],
    ["Café au lait, 2024!", "café-au-lait-2024.tvin", "caf-au-lait-2024"],
    ["Чтение в поезде", "чтение-в-поезде.tvin", ""],
    ["x".repeat(70), `${"x".repeat(64)}.tvin`, "x".repeat(64)],
    [`${"a".repeat(63)} tail`, `${"a".repeat(63)}.tvin`, "a".repeat(63)],
  ])("%s", (title, name, id) => {
    expect([listFileName(title), listId(title)]).toEqual([name, id]);
  });
});
