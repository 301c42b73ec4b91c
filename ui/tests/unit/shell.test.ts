import { afterEach, describe, expect, it, vi } from "vitest";
import { EMPTY_FILTERS } from "../../src/ipc/query";
import type { OpenFailure, PreviewRefreshProgress } from "../../src/ipc/records";
import { afterFirstAsk } from "../../src/lib/soon";
import { failureReport } from "../../src/shell/FailurePanel";
import { seasonOf, themeFor } from "../../src/shell/boot";
import * as nav from "../../src/shell/navigation";
import { isNewerRun } from "../../src/shell/previewRefresh";

const start = () => nav.initialNav("bookmarks", "dense", "newest", nav.ALL_FEEDS);

describe("navigation", () => {
  it("navigate resets the section and the tag and site, and keeps the search", () => {
    let s = nav.changeFilters(start(), { search: "rust", tag: "dev", domain: "x.org", onlyFavorites: true });
    s = nav.navigate(s, { collectionId: 3 });
    expect(s.filters).toEqual({ ...EMPTY_FILTERS, search: "rust", collectionId: 3 });
    expect(s.page).toBe("library");
  });

  it("from saved-from-feeds to the feeds and back shows empty filters", () => {
    let s = nav.navigate(nav.changeFilters(start(), { search: "x" }), { onlyFeed: true });
    expect(s.mode).toBe("feeds");
    s = nav.openFeeds(s, null);
    s = nav.switchMode(s, "bookmarks");
    expect(s.filters).toEqual(EMPTY_FILTERS);
    expect(s.page).toBe("library");
  });

  it("switching to the feeds and back restores the place unless it was settings", () => {
    let s = nav.navigate(start(), { onlyReading: true });
    s = nav.openPage(s, "duplicates");
    s = nav.switchMode(nav.switchMode(s, "feeds"), "bookmarks");
    expect([s.page, s.filters.onlyReading]).toEqual(["duplicates", true]);
    s = nav.switchMode(nav.switchMode(nav.openSettings(s), "feeds"), "bookmarks");
    expect(s.page).toBe("library");
    expect(nav.switchMode(s, "bookmarks")).toBe(s);
  });

  it("inbox sorting saves the filters and gives them back; an empty inbox changes nothing", () => {
    const before = nav.navigate(start(), { collectionId: 2 });
    expect(nav.openTriage(before, 0)).toBe(before);
    const sorting = nav.openTriage({ ...before, editing: 5 }, 3);
    expect([sorting.filters.onlyInbox, sorting.editing, sorting.triage]).toEqual([true, null, before.filters]);
    expect(nav.finishTriage(sorting).filters).toEqual(before.filters);
  });

  it("names the section and its count field", () => {
    const name = (id: number) => (id === 4 ? "Travel" : undefined);
    expect(nav.sectionOf({ ...EMPTY_FILTERS, onlyTrash: true, onlyReading: true }, name)).toMatchObject({ key: "nav.trash", count: "trash" });
    expect(nav.sectionOf({ ...EMPTY_FILTERS, collectionId: 4 }, name)).toMatchObject({ key: null, name: "Travel" });
    expect(nav.sectionOf(EMPTY_FILTERS, name)).toMatchObject({ key: "nav.all", count: "total" });
    expect(nav.isNarrowed({ ...EMPTY_FILTERS, search: "  " })).toBe(false);
    expect(nav.isNarrowed({ ...EMPTY_FILTERS, domain: "x.org" })).toBe(true);
  });
});

describe("boot", () => {
  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("theme %s with a dark system %s is %s", (pref, dark, theme) => {
    expect(themeFor(pref, dark)).toBe(theme);
  });

  it.each([
    [0, "winter"], [1, "winter"], [2, "spring"], [4, "spring"], [5, "summer"], [7, "summer"], [8, "autumn"], [10, "autumn"], [11, "winter"],
  ])("month %d is %s", (month, season) => {
    expect(seasonOf(new Date(2026, month, 15))).toBe(season);
  });
});

describe("the failure report", () => {
  const failure: OpenFailure = { code: "DB_LOCKED", detail: "locked", database: "/d/tessalytack.db", folder: "/d", backup: null, schema: null, supported: 15, version: "0.1.0" };
  it("has five lines without backup and schema, seven with both", () => {
    expect(failureReport(failure, "en").split("\n")).toHaveLength(5);
    expect(failureReport({ ...failure, backup: "/b/c.db", schema: 16 }, "de").split("\n").slice(4)).toEqual([
      "Backup: /b/c.db",
      "Schema: 16 (supported 15)",
      "Language: de",
    ]);
  });
});

describe("work asked for by a stream of events", () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, number[], number[]]>([
    ["a burst runs once, 150 ms after its first ask", [0, 0, 10, 140], [150]],
    ["a steady stream cannot put it off", [0, 100, 200, 300, 400], [150, 350, 550]],
    ["an ask after the run starts the next wait", [0, 150, 160], [150, 300]],
  ])("%s", (_, asks, runs) => {
    vi.useFakeTimers({ now: 0 });
    const ran: number[] = [];
    const soon = afterFirstAsk(() => ran.push(Date.now()), 150);
    for (const t of asks) {
      vi.advanceTimersByTime(t - Date.now());
      soon.ask();
    }
    vi.advanceTimersByTime(1000);
    expect(ran).toEqual(runs);
  });
});

describe("the preview refresh the page shows", () => {
  const at = (started_at: string | null, state: PreviewRefreshProgress["state"], done: number, total = 6): PreviewRefreshProgress => ({
    started_at, state, done, total, updated: 0, unchanged: 0, failed: 0, check_ids: [],
  });
  const first = "2026-03-02T12:00:00.000Z";
  const second = "2026-03-02T12:05:00.000Z";

  it("keeps the newest state when answers and events cross", () => {
    const cases: [string, PreviewRefreshProgress, PreviewRefreshProgress | null, boolean][] = [
      ["anything over nothing", at(null, "idle", 0, 0), null, true],
      ["a run over no run", at(first, "running", 0), at(null, "idle", 0, 0), true],
      ["no run over a run", at(null, "idle", 0, 0), at(first, "running", 2), false],
      ["a start answer after a later progress", at(first, "running", 0), at(first, "running", 2), false],
      ["progress over progress", at(first, "running", 3), at(first, "running", 2), true],
      ["the same progress again", at(first, "running", 2), at(first, "running", 2), true],
      ["more accepted into the run", at(first, "running", 2, 9), at(first, "running", 2), true],
      ["running after the run ended", at(first, "running", 5), at(first, "stopped", 4), false],
      ["the end over running", at(first, "done", 6), at(first, "running", 5), true],
      ["a later run over an ended one", at(second, "running", 0), at(first, "done", 6), true],
      ["an earlier run's end after a later run started", at(first, "done", 6), at(second, "running", 1), false],
    ];
    for (const [what, next, current, wanted] of cases) expect(isNewerRun(next, current), what).toBe(wanted);
  });
});
