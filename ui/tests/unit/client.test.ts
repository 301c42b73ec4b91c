import { describe, expect, it, vi } from "vitest";
import { buildApi, buildDesktopApi, type Api, type Transport } from "../../src/ipc/api";
import { callCommand, callShell, listenEvent, type Bridge } from "../../src/ipc/bridge";
import { CommandError, toCommandError } from "../../src/ipc/errors";
import { fnv1a, pictureCandidates, tvimgUrl } from "../../src/ipc/images";
import { OpenRequestSlot, followOpenRequests } from "../../src/ipc/openRequests";
import { toQueryRecord } from "../../src/ipc/query";
import { RevisionBook } from "../../src/ipc/revisions";
import type { Bookmark, ChangeEvent } from "../../src/ipc/records";

describe("toCommandError", () => {
  it.each([
    ["an error record", { code: "conflict", message: "Name taken", detail: "collection_name_taken" }, ["conflict", "Name taken", "collection_name_taken"]],
    ["a record without detail", { code: "not_found", message: "gone" }, ["not_found", "gone", undefined]],
    ["a plain text from the shell", "Command nope not found", ["internal", "Command nope not found", undefined]],
    ["an error of the page", new TypeError("boom"), ["internal", "boom", undefined]],
    ["a record whose code is not a text", { code: 3, message: "x" }, ["internal", "x", undefined]],
    ["a number", 42, ["internal", "42", undefined]],
    ["null", null, ["internal", "null", undefined]],
  ])("maps %s", (_, value, [code, message, detail]) => {
    const error = toCommandError(value);
    expect(error).toBeInstanceOf(CommandError);
    expect([error.code, error.message, error.detail]).toEqual([code, message, detail]);
    expect(error.name).toBe("CommandError");
    expect(String(error)).toBe(message);
  });

  it("returns a CommandError unchanged", () => {
    const error = new CommandError("disk_full", "full");
    expect(toCommandError(error)).toBe(error);
  });
});

function fakeBridge(overrides: Partial<Bridge> = {}): Bridge {
  return {
    invoke: vi.fn(async () => null),
    shell: vi.fn(async () => null),
    listen: vi.fn(() => () => {}),
    ...overrides,
  };
}

describe("callCommand", () => {
  it("sends an empty object when there are no arguments and resolves the result", async () => {
    const bridge = fakeBridge({ invoke: vi.fn(async () => ({ ok: 1 })) });
    await expect(callCommand("get_counts", undefined, bridge)).resolves.toEqual({ ok: 1 });
    expect(bridge.invoke).toHaveBeenCalledWith("get_counts", {});
  });

  it.each([
    [{ code: "conflict", message: "taken", detail: "collection_name_taken" }, "conflict"],
    ["invalid args `id` for command `x`: missing", "internal"],
  ])("turns a rejection into a CommandError (%#)", async (rejection, code) => {
    const bridge = fakeBridge({ invoke: vi.fn(async () => Promise.reject(rejection)) });
    const failure = await callCommand("rename_collection", { id: 1 }, bridge).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).code).toBe(code);
  });

  it("maps a refused shell operation the same way", async () => {
    const bridge = fakeBridge({ shell: vi.fn(async () => Promise.reject("operation not granted")) });
    const failure = (await callShell("window.fly", {}, bridge).catch((e: unknown) => e)) as CommandError;
    expect([failure.code, failure.message]).toEqual(["internal", "operation not granted"]);
  });
});

describe("listenEvent", () => {
  it("drops a payload that arrives after unsubscribing, even if the shell still delivers it", () => {
    let deliver: (payload: unknown) => void = () => {};
    const removed = vi.fn();
    const bridge = fakeBridge({
      listen: vi.fn((_event: string, handler: (payload: unknown) => void) => {
        deliver = handler;
        return () => removed();
      }),
    });
    const seen: unknown[] = [];
    const unlisten = listenEvent("bookmark-changed", (p) => seen.push(p), bridge);
    deliver(1);
    unlisten();
    unlisten();
    deliver(2);
    expect(seen).toEqual([1]);
    expect(removed).toHaveBeenCalledTimes(1);
  });
});

describe("query mapping", () => {
  it.each([
    ["empty filters", {}, {}, { only_collection: false, only_favorites: false, only_inbox: false, only_trash: false, only_reading: false, only_offline: false, only_feed: false }],
    [
      "trimmed search, collection, tag and domain",
      { search: "  rust  ", collectionId: 4, onlyCollection: true, tag: "dev", domain: "example.com", read: false },
      { sort: "title", limit: 50 },
      { search: "rust", collection_id: 4, only_collection: true, tag: "dev", domain: "example.com", only_favorites: false, only_inbox: false, only_trash: false, only_reading: false, read: false, only_offline: false, only_feed: false, sort: "title", limit: 50 },
    ],
    [
      "blank texts become absent and extra wins",
      { search: "   ", tag: "", domain: "", onlyFavorites: true, read: null },
      { only_favorites: false, after: { at: "t", id: 3 } },
      { only_collection: false, only_favorites: false, only_inbox: false, only_trash: false, only_reading: false, only_offline: false, only_feed: false, after: { at: "t", id: 3 } },
    ],
  ])("%s", (_, filter, extra, record) => {
    expect(toQueryRecord(filter, extra)).toEqual(record);
  });
});

describe("pictures", () => {
  it.each([
    ["", "811c9dc5"],
    ["a", "e40c292c"],
    ["foobar", "bf9cf968"],
    ["https://example.com/ü.png", fnv1a("https://example.com/\u00fc.png")],
  ])("FNV-1a of %j is %s", (text, hash) => {
    expect(fnv1a(text)).toBe(hash);
  });

  it("encodes the path as one component and versions it by the web address", () => {
    expect(tvimgUrl("b/12/image", "a")).toBe("tvimg://localhost/b%2F12%2Fimage?v=e40c292c");
  });

  const web = "https://example.com/p.png";
  const scheme = (path: string, address = web) => `tvimg://localhost/${encodeURIComponent(path)}?v=${fnv1a(address)}`;
  it.each([
    ["bookmark picture inside", { kind: "bookmarkImage", id: 5, webAddress: web, insideProgram: true }, [scheme("b/5/image"), web]],
    ["outside the program", { kind: "bookmarkImage", id: 5, webAddress: web, insideProgram: false }, [web]],
    ["invalid id", { kind: "bookmarkImage", id: 0, webAddress: web, insideProgram: true }, [web]],
    ["data address", { kind: "bookmarkImage", id: 5, webAddress: "data:image/png;base64,AA", insideProgram: true }, ["data:image/png;base64,AA"]],
    ["web first while online", { kind: "bookmarkImage", id: 5, webAddress: web, insideProgram: true, webFirst: true, online: true }, [web, scheme("b/5/image")]],
    ["icon without the icon service", { kind: "bookmarkIcon", id: 5, webAddress: web, insideProgram: true, iconService: false }, [scheme("b/5/icon")]],
    ["post thumbnail over http is raised", { kind: "postThumb", id: 8, webAddress: "http://example.com/p.png", insideProgram: true }, [scheme("p/8/thumb"), web]],
    ["feed icon with another scheme is dropped", { kind: "feedIcon", id: "uid-1", webAddress: "ftp://example.com/i.png", insideProgram: true }, []],
    ["unsafe inline picture is dropped", { kind: "feedIcon", id: "uid-1", webAddress: "data:text/html,<b>", insideProgram: true }, []],
  ] as const)("%s", (_, request, candidates) => {
    expect(pictureCandidates(request)).toEqual(candidates);
  });
});

function recorder() {
  const sent: [string, Record<string, unknown>][] = [];
  const transport: Transport = {
    call: async (command, args) => {
      sent.push([command, args]);
      return null;
    },
    listen: () => Object.assign(() => {}, { ready: Promise.resolve() }),
    version: async () => "1.2.3",
  };
  return { sent, api: buildApi(transport), desktop: buildDesktopApi(transport) };
}

describe("the API object", () => {
  it.each([
    ["plain rule", (a) => a.renameCollection(3, "Work"), ["rename_collection", { id: 3, name: "Work" }]],
    ["getBookmarks lays extra over the query", (a) => a.getBookmarks({ onlyTrash: true }, { limit: 5 }), ["get_bookmarks", { query: expect.objectContaining({ only_trash: true, limit: 5 }) }]],
    ["getBookmarkIds with sort", (a) => a.getBookmarkIds({}, "site"), ["get_bookmark_ids", { query: expect.objectContaining({ sort: "site" }) }]],
    ["addBookmark fills the defaults", (a) => a.addBookmark({ url: "https://x.org", title: "" }), ["add_bookmark", { url: "https://x.org", title: null, collectionId: null, tags: [], description: null, imageUrl: null }]],
    ["updateBookmark keeps the collection", (a) => a.updateBookmark(2, { title: "T" }), ["update_bookmark", { id: 2, patch: { title: "T", notes: undefined, is_favorite: undefined, tags: undefined, collection: { action: "keep" } } }]],
    ["updateBookmark clears it", (a) => a.updateBookmark(2, { collection_id: null }), ["update_bookmark", { id: 2, patch: expect.objectContaining({ collection: { action: "clear" } }) }]],
    ["updateBookmark sets it", (a) => a.updateBookmark(2, { collection_id: 9 }), ["update_bookmark", { id: 2, patch: expect.objectContaining({ collection: { action: "set", id: 9 } }) }]],
    ["undo without a command", (a) => a.undo(), ["undo", { command: null }]],
    ["createCollection at the top", (a) => a.createCollection("New"), ["create_collection", { name: "New", parent: null }]],
    ["importHtmlBookmarks", (a) => a.importHtmlBookmarks("<dl>"), ["import_html_bookmarks", { htmlContent: "<dl>", toInbox: false }]],
    ["exportLibrary", (a) => a.exportLibrary("csv"), ["export_library", { format: "csv", columns: null, ids: null }]],
    ["preview refresh by ids", (a) => a.startPreviewRefresh({ ids: [1] }), ["start_preview_refresh", { ids: [1], scope: null }]],
    ["preview refresh by scope", (a) => a.startPreviewRefresh({ scope: "missing" }), ["start_preview_refresh", { scope: "missing", ids: null }]],
    ["enableSync", (a) => a.enableSync(), ["enable_sync", { name: null }]],
    ["openUrl", (a) => a.openUrl("https://x.org"), ["open_url_external", { url: "https://x.org" }]],
    ["camelCase argument keys", (a) => a.markFeedRead("f1", "2026"), ["mark_feed_read", { feedUid: "f1", upTo: "2026" }]],
  ] as [string, (a: Api) => Promise<unknown>, unknown][])("%s", async (_, call, expected) => {
    const r = recorder();
    await call(r.api);
    expect(r.sent).toEqual([expected]);
  });

  it("resolves deleteCollection to true and asks the shell for the version", async () => {
    const r = recorder();
    await expect(r.api.deleteCollection(4)).resolves.toBe(true);
    await expect(r.api.getVersion()).resolves.toBe("1.2.3");
    expect("openUrlExternal" in r.api).toBe(false);
  });

  it("builds the desktop-only calls the same way", async () => {
    const r = recorder();
    await r.desktop.revealBackup("copy.db");
    await r.desktop.setTrayLabels({ open: "o", quit: "q", tooltip: "t" });
    expect(r.sent).toEqual([
      ["reveal_backup", { fileName: "copy.db" }],
      ["set_tray_labels", { labels: { open: "o", quit: "q", tooltip: "t" } }],
    ]);
  });
});

describe("open requests", () => {
  it("takes what waits once the subscription stands, and drops a request while one is handled", async () => {
    const dropped = vi.fn();
    const slot = new OpenRequestSlot(dropped);
    const handled: unknown[] = [];
    slot.attach((request) => handled.push(request));
    let fire: () => void = () => {};
    const take = vi.fn(async () => ({ kind: "tvin-url", url: "https://x.org/a.tvin" }));
    followOpenRequests(
      (_event, handler) => {
        fire = handler;
        return Object.assign(() => {}, { ready: Promise.resolve() });
      },
      take,
      slot,
    );
    await vi.waitFor(() => expect(handled).toHaveLength(1));
    fire();
    await vi.waitFor(() => expect(dropped).toHaveBeenCalledTimes(1));
    slot.release();
    fire();
    await vi.waitFor(() => expect(handled).toHaveLength(2));
  });
});

describe("revisions", () => {
  const bookmark = (revision: number, offline: string | null = null) =>
    ({ id: 1, revision, offline_at: offline }) as Bookmark;
  const event = (revision: number, offline: string | null = null): ChangeEvent => ({
    kind: "updated",
    id: 1,
    revision,
    bookmark: bookmark(revision, offline),
  });

  it("ignores an older revision and a repeat unless its offline copy differs", () => {
    const book = new RevisionBook();
    expect(book.accept(event(5))).toBe(true);
    expect(book.accept(event(3))).toBe(false);
    expect(book.accept(event(5), bookmark(5))).toBe(false);
    expect(book.accept(event(5, "2026-01-01"), bookmark(5))).toBe(true);
    expect(book.accept(event(6))).toBe(true);
  });
});
