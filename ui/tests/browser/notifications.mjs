// Browser tests of the notification centre's items beyond the inbox and the browser connection:
// the import offer, new posts of the feeds set to notify and feeds that stopped updating, on the
// demo store; the link result of a preview refresh, on a scripted bridge.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const HOUR = 3_600_000;
const feed = (uid, title, destination) => ({
  uid, url: `https://${uid}.example/feed.xml`, site_url: `https://${uid}.example/`, title, feed_title: title, destination, per_day: 1, last_hours: 1,
});
const post = (id, feedUid, hoursAgo) => {
  const at = new Date(Date.now() - hoursAgo * HOUR).toISOString();
  return {
    id, feed_uid: feedUid, url: `https://${feedUid}.example/p/${id}`, title: `Post ${id}`, author: null, excerpt: `About ${id}`,
    picture: null, paragraphs: [], published_at: at, fetched_at: at, read_at: null, bookmark_id: null,
  };
};
const kinds = (page) => page.locator("[data-testid=notification]").evaluateAll((items) => items.map((i) => i.dataset.kind));
const item = (page, kind) => page.locator(`[data-testid=notification][data-kind=${kind}]`);
const bellSays = (page, label) =>
  page.waitForFunction((l) => document.querySelector("[data-testid=bell]")?.getAttribute("aria-label") === l, label);

export function notificationTests(test) {
  test("the notification centre: the import offer, new posts of notifying feeds, and a feed that stopped updating", async ({ url }) => {
    // The demo's failing scenario has its second sample feed failing for nine days.
    const feeds = [feed("demo-kitchen-letters", "Kitchen Letters", "notify"), feed("alpha", "Alpha", "notify"), feed("beta", "Beta", "feeds")];
    const items = [post(1, "demo-kitchen-letters", 3), post(2, "alpha", 1), post(3, "alpha", 2), post(4, "beta", 1)];
    const storage = {
      "tessalytack.importBanner": "show",
      "tessalytack.demo.feeds": "failing",
      "tessalytack.demo.feeds.v1": JSON.stringify({ feeds, items, fetched_at: null }),
    };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      const bell = page.locator("[data-testid=bell]");
      await bellSays(page, "4 new notifications");
      await bell.click();
      equal(await kinds(page), ["inbox", "offer", "feeds", "problem"], "items in order");
      equal(await item(page, "offer").locator("p").first().innerText(), "Bring in your browser’s bookmarks", "offer title");
      // The newest post first: Alpha's is an hour old, Kitchen Letters' three; Beta does not notify.
      const posts = await item(page, "feeds").innerText();
      expect(posts.includes("3 new posts") && posts.includes("From Alpha and Kitchen Letters"), `new posts: ${posts}`);
      const failing = await item(page, "problem").innerText();
      expect(failing.includes("Kitchen Letters has stopped updating"), `failing: ${failing}`);

      await item(page, "offer").getByRole("button", { name: "Import bookmarks" }).click();
      await page.locator("[data-testid=import-dialog]").waitFor();
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=import-dialog]").waitFor({ state: "detached" });
      await bell.click();
      await item(page, "offer").getByRole("button", { name: "Not now" }).click();
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=notification]").length === 3);
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.importBanner")), "done", "offer ended");

      // Two feeds with news open all feeds; the failing one opens on its own.
      await item(page, "feeds").getByRole("button", { name: "Read them" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=feeds-heading]")?.textContent === "All feeds");
      await bell.click();
      await item(page, "problem").getByRole("button", { name: "Show the feed" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=feeds-heading]")?.textContent === "Kitchen Letters");
      await bell.click();
      await item(page, "problem").getByRole("button", { name: "Unfollow" }).click();
      await page.getByText("Unfollowed Kitchen Letters").waitFor();
      await page.waitForFunction(() => !document.querySelector("[data-testid=notification][data-kind=problem]"));
      const left = await item(page, "feeds").innerText();
      expect(left.includes("2 new posts") && left.includes("From Alpha"), `new posts after unfollowing: ${left}`);
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the notification centre: a refresh's pages handed to a link check come back as its link result, without the general notice", async ({ url }) => {
    const run = { started_at: "2026-03-01T10:00:00Z", state: "done", done: 3, total: 3, updated: 1, unchanged: 0, failed: 2, check_ids: [1, 2] };
    const result = (id) => ({ bookmark: bookmark(id), status: 404, reason: "status", target: null, conflict: false, checked_at: "2026-03-01T10:01:00Z" });
    const report = { state: "idle", done: 2, total: 2, eta_seconds: null, finished_at: "2026-03-01T10:01:00Z", library: 3, open: 1, local: 0, unchecked: 0, gone: [result(1), result(7)], moved: [], failed: [] };
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_link_check: [{ value: report }],
      get_counts: [{ value: { total: 3, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 2, reading: 0, reading_unread: 0, offline: 0, feed: 0 } }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "get_preview_refresh"));
      await page.evaluate((r) => window.__emit("preview-refresh", r), run);
      // The check that starts next, with no more bookmarks than were handed over, is the refresh's.
      for (const [state, total] of [["running", 2], ["idle", 2]])
        await page.evaluate(([s, t]) => window.__emit("link-check", { state: s, done: t, total: t, eta_seconds: null, written: false, error: null }), [state, total]);
      await bellSays(page, "2 new notifications");
      await page.locator("[data-testid=bell]").click();
      const links = page.locator("[data-testid=notification]").nth(1);
      const shown = await links.innerText();
      // Bookmark 7 was gone already; only the refresh's own count.
      expect(shown.includes("The link check is done. Links to look at: 1") && shown.includes("Gone: 1 · Moved: 0"), `link result: ${shown}`);
      equal(await page.locator("[data-testid=notice]").count(), 0, "no general notice of the finished check");
      await links.getByRole("button", { name: "Show the links" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.page === "links");
      await page.locator("[data-testid=bell]").click();
      await page.locator("[data-testid=notification]").nth(1).getByRole("button", { name: "Hide" }).click();
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=notification]").length === 1);
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
