// Browser tests of the link-check page: a run from the intro through stop and continue to its
// result groups and their actions on the demo store, and the program's states and failures on a
// scripted bridge.
import { equal, expect, openPage, screenshotPath } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const DAY = 86_400_000;
const NOW = Date.now();
const at = (days) => new Date(NOW - days * DAY).toISOString();
let nextId = 1;
const demoBookmark = (url, extra = {}) => {
  const id = nextId++;
  return {
    id, url, title: `Page ${id}`, description: null, image_url: null, favicon_url: null, site_name: null,
    domain: new URL(url).hostname, notes: null, is_favorite: false, collection_id: null, created_at: at(id),
    updated_at: at(id), tags: [], revision: 1, triaged_at: at(id), deleted_at: null, source: "import", reading_at: null,
    reading_progress: 0, read_at: null, offline_at: null, ...extra,
  };
};
const site = (n) => `https://site${n}.example/page`;
// The demo's run checks one bookmark per step: slow enough that a run of 17 is still going when
// the test presses Stop on a busy machine, quick enough to finish well within a wait.
const LINK_STEP = 300;

// The demo draws each outcome from a hash of the address: these sites are gone (7, 12, 23, 34 with 404,
// 15 with 410), moved (1, 9), failed (17 a timeout, 3 a 503) or open (6 and the rest below).
const GONE = [7, 12, 23, 34, 15];
const OPEN = [6, 11, 19, 22, 33, 73];
function linksLibrary() {
  nextId = 1;
  const bookmarks = [
    ...GONE.map((n) => demoBookmark(site(n))),
    demoBookmark(site(1)),
    demoBookmark(site(9)),
    // Where site 9 moved to is saved already.
    demoBookmark("https://site9.example/moved/page"),
    demoBookmark(site(17)),
    demoBookmark(site(3)),
    ...OPEN.map((n) => demoBookmark(site(n))),
    demoBookmark("http://127.0.0.1:8080/admin"),
  ];
  return { "tessalytack.demo.v4": JSON.stringify({ bookmarks, collections: [] }), "tessalytack.demo.linkStep": String(LINK_STEP) };
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).bookmarks);
const runState = (page, state) => page.waitForFunction((s) => document.querySelector("[data-testid=links-page]")?.dataset.state === s, state);

async function openLinks(page) {
  await page.locator("[data-card]").first().waitFor();
  await page.click("[data-testid=more-button]");
  await page.getByRole("menuitem", { name: /Check links/ }).click();
  await page.locator("[data-testid=links-run]").waitFor();
}

export function linksTests(test) {
  test("link check: intro, a run stopped and continued, the result groups, replacing and trashing", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: linksLibrary() });
    try {
      await openLinks(page);
      const intro = page.locator("[data-testid=links-intro]");
      await intro.waitFor();
      expect((await intro.innerText()).includes("Bookmarks to check: 17."), "intro count");
      await page.click("[data-testid=links-start]");
      await runState(page, "running");
      await page.locator("[data-testid=links-eta]", { hasText: "Almost done" }).waitFor();
      expect((await page.locator("[data-testid=links-running]").innerText()).startsWith("Checking: "), "running text");
      await page.click("[data-testid=links-stop]");
      await runState(page, "stopped");
      expect((await page.locator("[data-testid=links-run]").innerText()).startsWith("The check was stopped at"), "stopped text");
      await page.click("[data-testid=links-continue]");
      await page.locator("[data-testid=links-summary]", { hasText: "today at" }).waitFor({ timeout: 10_000 });

      const summary = await page.locator("[data-testid=links-summary]").innerText();
      expect(/^Checked: 17 today at .+ · open: \d+ · on this computer or network, not opened: 1$/.test(summary), `summary: ${summary}`);
      const gone = page.locator("[data-testid=links-group-gone]");
      equal(await gone.locator("[data-testid=links-entry]").count(), 3, "first three shown");
      await gone.locator("[data-testid=links-show-more]", { hasText: "Show more: 2" }).click();
      equal(await gone.locator("[data-testid=links-entry]").count(), 5, "all gone ones");
      const moved = page.locator("[data-testid=links-group-moved]");
      equal(await moved.locator("[data-testid=links-already-saved]").count(), 1, "the moved one whose new address is saved");
      equal(await page.locator("[data-testid=links-group-failed] [data-testid=links-entry]").allInnerTexts().then((l) => l.map((x) => x.split("\n")[1])),
        ["site17.example/page · no answer in time", "site3.example/page · answered 503"], "failed reasons");
      await page.screenshot({ path: screenshotPath("links.png") });

      await moved.locator("[data-testid=links-replace-all]").click();
      await page.locator("[data-testid=notice]", { hasText: "Address replaced: now on site1.example" }).waitFor();
      const after = await stored(page);
      equal(after.filter((b) => b.url === "https://site1.example/moved/page").length, 1, "site 1 has its new address");
      equal(after.filter((b) => b.url.startsWith("https://site9.example/")).length, 2, "site 9 left as it was");

      await gone.locator("[data-testid=links-trash-all]").click();
      await page.locator("[data-testid=notice]", { hasText: "Moved to Trash: 5 bookmarks" }).waitFor();
      await gone.waitFor({ state: "detached" });
      equal((await stored(page)).filter((b) => b.deleted_at !== null).length, 5, "gone ones in the trash");

      await page.locator("[data-testid=links-check-failed]").click();
      await runState(page, "running");
      await page.locator("[data-testid=links-finished]").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("link check in the program: before any check it says so, a finished run reaches the page, and the link count follows", async ({ url }) => {
    const counts = (links) => ({ value: { total: 3, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links, reading: 0, reading_unread: 0, offline: 0, feed: 0 } });
    const gone = (id) => ({ bookmark: bookmark(id), status: 404, reason: null, target: null, conflict: false, checked_at: at(0) });
    // A fresh library as the program reports it: every bookmark unchecked, nothing finished.
    const never = { state: "idle", done: 0, total: 0, eta_seconds: null, finished_at: null, library: 3, open: 0, local: 0, unchecked: 3, gone: [], moved: [], failed: [] };
    const after = { ...never, finished_at: at(0), open: 1, unchecked: 0, gone: [gone(1), gone(2)] };
    const bridge = listProgram([{ items: [bookmark(1), bookmark(2), bookmark(3)], total: 3, next: null, since_counts: null }], {
      get_counts: [counts(0), counts(2)],
      get_link_check: [{ value: never }, { value: after }],
      start_link_check: [{ value: null }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      await openLinks(page);
      const intro = page.locator("[data-testid=links-intro]");
      await intro.waitFor();
      equal(await intro.locator("[data-testid=links-never-checked]").innerText(), "No check has run yet, so nothing is known about your links.", "no verdict before a check");
      const run = await page.locator("[data-testid=links-run]").innerText();
      expect(!run.includes("Every link opens") && !run.includes("Checked: 0"), run);
      await page.click("[data-testid=links-start]");
      await runState(page, "running");
      await page.evaluate(() => window.__emit("link-check", { state: "running", done: 3, total: 3, eta_seconds: null, written: true, error: null }));
      // Every link counted once; the second try of those that did not answer is still going on.
      equal(await page.locator("[data-testid=links-running]").innerText(), "All 3 links checked once. Trying again those that didn’t answer…", "the retries");
      // The run's end: its last progress, then the report read again.
      await page.evaluate(() => window.__emit("link-check", { state: "idle", done: 3, total: 3, eta_seconds: null, written: true, error: null }));
      await page.locator("[data-testid=links-group-gone]").waitFor();
      equal(await page.locator("[data-testid=links-running]").count(), 0, "no longer checking");
      await page.locator("[data-testid=row-links]", { hasText: "2" }).waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
    // Results that the count has not caught up with (a run that ended while the page was closed)
    // bring the count along when the page shows them.
    const stale = listProgram([{ items: [bookmark(1), bookmark(2), bookmark(3)], total: 3, next: null, since_counts: null }], {
      get_counts: [counts(0), counts(2)],
      get_link_check: [{ value: after }],
    });
    const again = await openPage(url, { bridge: stale });
    try {
      await openLinks(again.page);
      await again.page.locator("[data-testid=links-group-gone]").waitFor();
      await again.page.locator("[data-testid=row-links]", { hasText: "2" }).waitFor();
      equal(again.problems, [], "page problems");
    } finally {
      await again.close();
    }
  });

  test("link check in the program: offline, the estimate in minutes, a write failure, and a replace that skips saved addresses", async ({ url }) => {
    const result = (id, target, conflict) => ({ bookmark: bookmark(id), status: 301, reason: null, target, conflict, checked_at: at(0) });
    const report = (state, extra = {}) => ({
      state, done: 40, total: 100, eta_seconds: null, finished_at: null, library: 100, open: 50, local: 0, unchecked: 60,
      gone: [], moved: [result(1, "https://example.com/new1", false), result(2, "https://example.com/new2", false), result(3, "https://example.com/3", true)],
      failed: [], ...extra,
    });
    const timedOut = { bookmark: bookmark(4), status: null, reason: "timeout", target: null, conflict: false, checked_at: at(0) };
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_counts: [{ value: { total: 100, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 3, reading: 0, reading_unread: 0, offline: 0, feed: 0 } }],
      get_link_check: [{ value: report("offline", { failed: [timedOut] }) }, { value: report("running", { failed: [timedOut] }) }],
      start_link_check: [{ value: null }],
      replace_addresses: [{ value: { replaced: 1, skipped: 1, address: "https://example.com/new1", command: 4 } }],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.click("[data-testid=row-links]");
      await runState(page, "offline");
      equal(await page.locator("[data-testid=links-run] [role=alert] span").innerText(), "The check paused: this computer seems to be offline.", "offline");
      await page.click("[data-testid=links-retry]");
      await runState(page, "running");
      const [start] = await page.evaluate(() => window.__calls.filter((c) => c.command === "start_link_check"));
      equal(start.args, { ids: null, resume: true }, "try again resumes");
      // A start during a run would be a silent no-op, so no start control may be used then.
      expect(await page.locator("[data-testid=links-check-failed]").isDisabled(), "check again waits for the run");
      const starts = "[data-testid=links-start], [data-testid=links-check-again], [data-testid=links-continue], [data-testid=links-retry]";
      equal(await page.locator(starts).count(), 0, "no other start control during a run");
      await page.evaluate(() => window.__emit("link-check", { state: "running", done: 41, total: 100, eta_seconds: 150, written: false, error: null }));
      equal(await page.locator("[data-testid=links-eta]").innerText(), "About 3 min left", "estimate");
      await page.evaluate(() => window.__emit("link-check", { state: "running", done: 42, total: 100, eta_seconds: 149, written: false, error: "disk I/O error" }));
      await page.locator("[data-testid=notice][role=alert]", { hasText: "The check couldn't save its results: disk I/O error" }).waitFor();

      await page.click("[data-testid=links-replace-all]");
      await page.locator("[data-testid=notice]", { hasText: "Addresses replaced: 1 · skipped, already saved: 1" }).waitFor();
      const [replace] = await page.evaluate(() => window.__calls.filter((c) => c.command === "replace_addresses"));
      equal(replace.args, { ids: [1, 2] }, "the already saved one is not sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
