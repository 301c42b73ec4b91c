import { describe, expect, it, vi } from "vitest";
import { execFileSync } from "node:child_process";
import { mcpSetup, shellQuoted } from "../../src/demo/settings";
import { createDemo, LIBRARY_KEY } from "../../src/demo/store";
import { CommandError } from "../../src/ipc/errors";
import type { ChangeEvent } from "../../src/ipc/records";

class MemoryStorage {
  private readonly values = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.values.size;
  }
  clear() {
    this.values.clear();
  }
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  key(index: number) {
    return [...this.values.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.values.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("quota");
    this.values.set(key, value);
  }
}

function demo(entries: Record<string, string> = {}) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(entries)) storage.setItem(k, v);
  const d = createDemo(storage as unknown as Storage);
  const events: ChangeEvent[] = [];
  d.api.onBookmarkChanged((e) => events.push(e));
  return { ...d, storage, events };
}

describe("demo store", () => {
  it("starts with the samples, in Russian for a Russian interface", async () => {
    const en = demo();
    const page = await en.api.getBookmarks({});
    expect(page.items.map((b) => b.id)).toEqual([6, 5, 4, 3, 2, 1]);
    expect((await en.api.getCounts())).toMatchObject({ total: 6, inbox: 2, reading: 3, favorites: 2 });
    expect((await en.api.getCollections()).map((c) => c.name)).toEqual(["Reading", "Recipes", "Work", "Travel"]);
    const ru = demo({ "tessalytack.language": "ru" });
    expect((await ru.api.getCollections())[0]?.name).toBe("Чтение");
    expect(page.items.find((b) => b.id === 1)?.image_url).toMatch(/^data:image\/svg\+xml/);
  });

  it.each([
    ["not a link", "invalid_request", "invalid_url", "Not a valid link"],
    ["ftp://example.com/x", "invalid_request", "unsupported_url", "Only HTTP and HTTPS links are supported"],
  ])("refuses to add %s", async (url, code, detail, message) => {
    const failure = await demo().api.addBookmark({ url }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect([(failure as CommandError).code, (failure as CommandError).detail, (failure as CommandError).message]).toEqual([code, detail, message]);
  });

  it("adding an address that is in the trash restores it into the inbox as created", async () => {
    const d = demo();
    await d.api.trashBookmark(2);
    const result = await d.api.addBookmark({ url: "https://bread.example.com/sourdough-starter" });
    expect([result.restored, result.existing, result.bookmark.id, result.bookmark.triaged_at]).toEqual([true, false, 2, null]);
    expect(d.events.map((e) => e.kind)).toEqual(["updated", "created"]);
    const again = await d.api.addBookmark({ url: "https://bread.example.com/sourdough-starter" });
    expect([again.existing, (await d.api.getCounts()).total]).toEqual([true, 6]);
  });

  it("a new bookmark gets its imitated preview once, later", async () => {
    vi.useFakeTimers();
    try {
      const d = demo();
      const { bookmark } = await d.api.addBookmark({ url: "https://new.example.com/a" });
      expect([bookmark.title, bookmark.source, bookmark.revision]).toEqual(["new.example.com", "app", 1]);
      await vi.advanceTimersByTimeAsync(600);
      expect(d.events.map((e) => [e.kind, e.revision])).toEqual([["created", 1], ["updated", 2]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("two quick changes give revisions 2 and 3; undo after a later edit is a conflict", async () => {
    const d = demo();
    const first = await d.api.updateBookmark(3, { title: "One" });
    await d.api.updateBookmark(3, { is_favorite: true });
    expect(d.events.map((e) => e.revision)).toEqual([2, 3]);
    expect(await d.api.undo(first.command)).toMatchObject({ outcome: "conflict", action: "update" });
    expect((await d.api.getBookmarks({}, { id: 3 })).items[0]?.title).toBe("One");
    expect(await d.api.undo()).toMatchObject({ outcome: "undone" });
    expect((await d.api.getBookmarks({}, { id: 3 })).items[0]?.is_favorite).toBe(false);
    expect(await d.api.undo(first.command)).toMatchObject({ outcome: "undone", title: "One" });
    expect(await d.api.undo()).toMatchObject({ outcome: "nothing" });
  });

  it("undo reports a bookmark deleted for good and a collection that is gone", async () => {
    const d = demo();
    const trashed = await d.api.trashBookmark(1);
    await d.api.deleteForever(1);
    expect(await d.api.undo(trashed.command)).toMatchObject({ outcome: "gone" });
    const moved = await d.api.updateBookmark(2, { collection_id: null });
    await d.api.deleteCollection(2);
    expect(await d.api.undo(moved.command)).toMatchObject({ outcome: "no_collection" });
  });

  it("an edit that changes nothing is not recorded", async () => {
    const d = demo();
    const change = await d.api.updateBookmark(4, { title: "Night trains across Europe" });
    expect(change.command).toBeNull();
  });

  it.each([
    ["an empty name", "   ", "invalid_request", "empty_collection_name"],
    ["a taken name in another case", "reading", "conflict", "collection_name_taken"],
  ])("refuses a collection with %s", async (_, name, code, detail) => {
    const failure = (await demo().api.createCollection(name).catch((e: unknown) => e)) as CommandError;
    expect([failure.code, failure.detail]).toEqual([code, detail]);
  });

  it("keeps collections at most three levels deep and never inside themselves", async () => {
    const d = demo();
    const a = await d.api.createCollection("A");
    const b = await d.api.createCollection("B", a.id);
    const c = await d.api.createCollection("C", b.id);
    const deep = (await d.api.createCollection("D", c.id).catch((e: unknown) => e)) as CommandError;
    expect(deep.detail).toBe("collection_too_deep");
    const inside = (await d.api.moveCollection(a.id, c.id, null).catch((e: unknown) => e)) as CommandError;
    expect(inside.detail).toBe("collection_inside_itself");
    const tooDeep = (await d.api.moveCollection(a.id, 1, null).catch((e: unknown) => e)) as CommandError;
    expect(tooDeep.detail).toBe("collection_too_deep");
    expect((await d.api.getCollections()).map((x) => x.name).slice(-3)).toEqual(["A", "B", "C"]);
  });

  it("keeps the library in local storage, and a failed write reaches the caller", async () => {
    const d = demo();
    await d.api.updateBookmark(1, { notes: "kept" });
    const again = demo({ [LIBRARY_KEY]: d.storage.getItem(LIBRARY_KEY) ?? "" });
    expect((await again.api.getBookmarks({}, { id: 1 })).items[0]?.notes).toBe("kept");
    d.storage.failWrites = true;
    await expect(d.api.updateBookmark(1, { notes: "lost" })).rejects.toBeInstanceOf(CommandError);
    const foreign = demo({ [LIBRARY_KEY]: "{\"bookmarks\": 3}" });
    expect((await foreign.api.getCounts()).total).toBe(6);
  });

  it("answers the desktop facts and the capture scenario, and the fixed library status", async () => {
    const d = demo({ "tessalytack.demo.desktop": "{\"linux\": true}", "tessalytack.demo.capture": "failing" });
    expect(await d.desktopApi.getDesktop()).toMatchObject({ linux: true, right: ["minimize", "maximize", "close"] });
    expect(await d.desktopApi.getCaptureStatus()).toMatchObject({ state: "failing", problem: "channel" });
    expect(await d.api.getLibraryStatus()).toEqual({ state: "ready", damaged: false, moved_aside: null });
    await expect(d.api.getVersion()).resolves.toBe("demo");
    await expect(d.api.setSortLanguage("en")).resolves.toBe(false);
  });
});

describe("demo starter library", () => {
  const names = ["Development", " ", "Reading", "Extra"];
  const links = [
    { url: "https://a.example/", title: "First", description: "One" },
    { url: "ftp://b.example/", title: "Not web", description: "" },
    { url: "https://c.example/", title: "Last", description: " " },
  ];

  it("is made once, for a library that was never given anything, newest first in the given order", async () => {
    const d = demo({ [LIBRARY_KEY]: JSON.stringify({ bookmarks: [], collections: [] }) });
    const made = (await d.api.createStarterLibrary(names, links)) as { collections: { name: string; color: string }[]; links: { title: string }[] };
    expect(made.collections.map((c) => [c.name, c.color])).toEqual([["Development", "blue"], ["Reading", "green"]]);
    expect(made.links.map((b) => b.title)).toEqual(["Last", "First"]);
    const page = await d.api.getBookmarks({});
    expect(page.items.map((b) => b.title)).toEqual(["First", "Last"]);
    expect(page.items.every((b) => b.triaged_at === null && b.source === "app")).toBe(true);
    expect(await d.api.getStarterLinks()).toHaveLength(2);
    expect(await d.api.createStarterLibrary(names, links)).toEqual({ collections: [], links: [] });
  });

  it("leaves the samples alone", async () => {
    const d = demo();
    expect(await d.api.createStarterLibrary(names, links)).toEqual({ collections: [], links: [] });
  });
});

describe("demo store: pages and feeds", () => {
  it("looks at pages by their address: a feed, a blog naming two, a followed site", async () => {
    const d = demo();
    expect(await d.api.previewLink("https://news.example.org/rss")).toMatchObject({
      is_feed: true,
      feeds: [{ url: "https://news.example.org/rss", kind: "rss" }],
      subscribed_uid: null,
    });
    const blog = await d.api.previewLink("https://blog.example.com/post");
    expect(blog.feeds.map((f) => f.url)).toEqual(["https://blog.example.com/feed.xml", "https://blog.example.com/comments/feed.xml"]);
    const site = await d.api.previewLink("https://fieldnotes.example.org/");
    expect(site.feeds.map((f) => f.url)).toEqual(["https://fieldnotes.example.org/feed.xml"]);
    expect((await d.api.previewLink("https://fieldnotes.example.org/feed.xml")).subscribed_uid).toBe("demo-field-notes");
    await expect(d.api.previewFeed("https://example.com/broken.xml")).rejects.toBeInstanceOf(CommandError);
  });

  it.each([
    ["nothing", "invalid_url", "Not a valid link"],
    ["ftp://example.com/feed", "unsupported_url", "Only HTTP and HTTPS feeds are followed"],
    ["http://192.168.1.4/feed.xml", "unsupported_url", "Feeds on this computer or the local network are not followed"],
  ])("refuses to follow %s", async (url, detail, message) => {
    const failure = (await demo().api.subscribeFeed(url, null, "feeds").catch((e: unknown) => e)) as CommandError;
    expect([failure.code, failure.detail, failure.message]).toEqual(["invalid_request", detail, message]);
  });

  it("following stores the feed, tells the feed listeners, and is kept over a reload", async () => {
    vi.useFakeTimers();
    try {
      const d = demo({ "tessalytack.demo.feeds": "empty" });
      const heard: unknown[] = [];
      d.api.onFeedsChanged((p) => heard.push(p));
      d.api.onFeedsRefresh((p) => heard.push(p));
      const feed = await d.api.subscribeFeed("https://blog.example.com/feed.xml", null, "inbox");
      expect(feed).toMatchObject({ url: "https://blog.example.com/feed.xml", destination: "inbox", health: { state: "ok" } });
      await vi.advanceTimersByTimeAsync(500);
      expect(heard).toEqual([{ feeds: [feed] }, { running: true, done: 0, total: 1 }, { running: false, done: 1, total: 1 }]);
      const again = createDemo(d.storage as unknown as Storage);
      expect((await again.api.listFeeds()).map((f) => f.uid)).toEqual([feed.uid]);
      expect((await again.api.previewLink("https://blog.example.com/feed.xml")).subscribed_uid).toBe(feed.uid);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("demo store: settings and maintenance", () => {
  it("keeps the feed interval as set, 0 for only on refresh, 60 when missing, and refuses others", async () => {
    const d = demo();
    expect((await d.api.getAppSettings()) as object).toMatchObject({ feeds_refresh_minutes: 60 });
    await d.api.setFeedsRefreshMinutes(0);
    expect((await d.api.getAppSettings()) as object).toMatchObject({ feeds_refresh_minutes: 0 });
    for (const wrong of [4, 1441, 30.5])
      await expect(d.api.setFeedsRefreshMinutes(wrong)).rejects.toMatchObject({ code: "invalid_request" });
    expect(d.storage.getItem("tessalytack.demo.feedsRefreshMinutes")).toBe("0");
  });

  it("offline, a preview refresh of ten bookmarks ends as offline after five failures, counting none of them", async () => {
    vi.useFakeTimers();
    try {
      const d = demo({ "tessalytack.demo.seed": "10", "tessalytack.demo.offline": "1" });
      const runs: { state: string; done: number; failed: number }[] = [];
      d.api.onPreviewRefresh((run) => runs.push(run as (typeof runs)[number]));
      await d.api.startPreviewRefresh({ scope: "all" });
      await vi.advanceTimersByTimeAsync(120 * 10);
      expect(runs.at(-1)).toMatchObject({ state: "offline", done: 0, failed: 0, total: 10 });
      expect(runs.filter((run) => run.state !== "running")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("demo assistant set-up", () => {
  // A POSIX shell reads each quoted path back as the one word it was, whatever it holds.
  it.each([
    "/usr/lib/tessalytack/tessalytack-mcp",
    "/home/a/it's mine/tessalytack-mcp",
    "/home/a/$HOME/`id`/tessalytack-mcp",
    '/home/a/"quoted"\\back/tessalytack-mcp',
    "/home/a/''/tessalytack-mcp",
  ])("quotes %s for the shell", (path) => {
    const setup = mcpSetup(path);
    expect(execFileSync("sh", ["-c", `printf '%s' ${shellQuoted(path)}`], { encoding: "utf8" })).toBe(path);
    expect(setup.claude_code).toBe(`claude mcp add --scope user tessaly-tack -- ${shellQuoted(path)}`);
    expect(setup.codex).toBe(`codex mcp add tessaly-tack -- ${shellQuoted(path)}`);
    expect(JSON.parse(setup.json)).toEqual({ mcpServers: { "tessaly-tack": { command: path } } });
  });
});

describe("demo backup destinations", () => {
  const views = async (scenario?: string) => {
    const d = demo(scenario ? { "tessalytack.demo.backupFolder": scenario } : {});
    return (await d.transport.call("get_backup_folders", {})) as { kind: string; unreachable: boolean; problem: string | null }[];
  };

  it("starts with the destinations each scenario names", async () => {
    const cases: [string | undefined, string[], (string | null)[]][] = [
      [undefined, ["folder", "folder", "bucket"], [null, null, null]],
      ["not-a-scenario", ["folder", "folder", "bucket"], [null, null, null]],
      ["none", [], []],
      ["many", ["folder", "folder", "folder", "folder"], [null, null, null, null]],
      ["unreachable", ["folder", "folder"], [null, "unreachable"]],
      ["bucket_local", ["folder", "folder", "bucket"], [null, null, "unreachable"]],
      ["bucket_wrong_keys", ["folder", "folder", "bucket"], [null, null, "wrong_keys"]],
      ["bucket_no_bucket", ["folder", "folder", "bucket"], [null, null, "no_bucket"]],
      ["bucket_offline", ["folder", "folder", "bucket"], [null, null, "offline"]],
      ["bucket_refused", ["folder", "folder", "bucket"], [null, null, "refused"]],
    ];
    for (const [scenario, kinds, problems] of cases) {
      const list = await views(scenario);
      expect(list.map((d) => d.kind), String(scenario)).toEqual(kinds);
      expect(list.map((d) => (d.unreachable ? (d.problem ?? "unreachable") : null)), String(scenario)).toEqual(problems);
    }
  });

  it("restores a sealed archive only with its passphrase, and keeps no secret in storage", async () => {
    vi.useFakeTimers();
    try {
      const d = demo();
      const settings = { endpoint: "https://s3.example.com", region: "", bucket: "with-key", prefix: "tessaly-tack/", path_style: true, key_id: "demo", plain_http_ok: false };
      const call = async (command: string, args: Record<string, unknown>) => {
        const answer = d.transport.call(command, args).then((value) => ({ value }), (error: unknown) => ({ error }));
        await vi.advanceTimersByTimeAsync(1000);
        return answer;
      };
      const bucket = { given: settings, secret: "demo-secret" };
      const [newest] = ((await call("list_archives", { bucket })) as { value: { key: string; sealed: boolean }[] }).value;
      expect(newest?.sealed).toBe(true);
      const wrong = (await call("restore_archive", { bucket, key: newest!.key, passphrase: "guess" })) as { error: CommandError };
      expect([wrong.error.code, wrong.error.detail]).toEqual(["invalid_request", "wrong_passphrase"]);
      const right = (await call("restore_archive", { bucket, key: newest!.key, passphrase: "correct horse" })) as { value: { outcome: string } };
      expect(right.value.outcome).toBe("restored");
      const offline = (await call("test_backup_bucket", { settings: { ...settings, endpoint: "https://offline.example" }, secret: "x" })) as { error: CommandError };
      expect(offline.error.detail).toBe("bucket_offline");
      await call("add_backup_bucket", { settings, secret: "demo-secret", passphrase: "correct horse" });
      const kept = [...Array(d.storage.length).keys()].map((i) => d.storage.getItem(d.storage.key(i)!)).join("\n");
      expect(kept).not.toContain("demo-secret");
      expect(kept).not.toContain("correct horse");
    } finally {
      vi.useRealTimers();
    }
  });
});
