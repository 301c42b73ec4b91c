// Browser tests of the feeds view on the demo store: the post list and the reader, the keys
// that walk, read and save posts, paging, and a long list that keeps only its visible rows.
import { equal, expect, openPage } from "./harness.mjs";
import { HOSTILE_MARKUP } from "./hostilePages.mjs";

const HOUR = 3_600_000;
const NOW = Date.parse("2026-03-10T15:00:00Z");
const CLOCK = { time: NOW, timezoneId: "UTC" };
const FEEDS_MODE = { "tessalytack.mode": "feeds" };

const feed = (uid, title) => ({
  uid, url: `https://${uid}.example/feed.xml`, site_url: `https://${uid}.example/`, title, feed_title: title,
  destination: "feeds", per_day: 1, last_hours: 1,
});
const post = (id, feedUid, hoursAgo, extra = {}) => {
  const at = new Date(NOW - hoursAgo * HOUR).toISOString();
  return {
    id, feed_uid: feedUid, url: `https://${feedUid}.example/p/${id}`, title: `Post ${id}`, author: null,
    excerpt: `About ${id}`, picture: null, paragraphs: [], published_at: at, fetched_at: at, read_at: null,
    bookmark_id: null, ...extra,
  };
};
/** A demo with the given feeds and posts, opened on the feeds view. */
const feedsStorage = (feeds, items, extra = {}) => ({
  ...FEEDS_MODE,
  "tessalytack.demo.feeds.v1": JSON.stringify({ feeds, items, fetched_at: null }),
  ...extra,
});

const row = (page, id) => page.locator(`[data-post="${id}"]`);
const isRead = (page, id) => row(page, id).evaluate((el) => el.hasAttribute("data-read"));
const noticeText = async (page, wanted) => {
  await page.waitForFunction((w) => document.querySelector("[data-testid=notice]")?.textContent?.startsWith(w), wanted);
};

export function feedsTests(test) {
  test("feeds: the old post moves out by its height (not with reduced motion), and the look panel restyles the reader", async ({ url }) => {
    const items = [post(1, "alpha", 1), post(2, "alpha", 2), post(3, "alpha", 3)];
    const { page, problems, close } = await openPage(url, { storage: feedsStorage([feed("alpha", "Alpha")], items), clock: CLOCK });
    try {
      await row(page, 1).click();
      await page.locator("[data-testid=reader-title]", { hasText: "Post 1" }).waitFor();
      await page.evaluate(() => {
        window.__moves = [];
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (frames, options) {
          if (this.hasAttribute("data-leaving")) window.__moves.push(frames.map((f) => f.transform));
          return animate.call(this, frames, options);
        };
      });
      const height = Math.round((await page.locator("[data-testid=post-reader]").boundingBox()).height);
      const moves = () => page.evaluate(() => window.__moves.splice(0));
      await page.keyboard.press("j");
      await page.locator("[data-testid=reader-title]", { hasText: "Post 2" }).waitFor();
      await page.keyboard.press("k");
      await page.locator("[data-testid=reader-title]", { hasText: "Post 1" }).waitFor();
      const shifts = (await moves()).map((frames) => Math.round(Number(/-?[\d.]+/.exec(frames[1])[0])));
      equal(shifts, [-height, height], "up to the next post, down to the previous one");
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.keyboard.press("j");
      await page.locator("[data-testid=reader-title]", { hasText: "Post 2" }).waitFor();
      equal(await moves(), [], "no move with reduced motion");
      await page.waitForFunction(() => !document.querySelector("[data-leaving]"), null, { polling: 50 });

      await page.click("[data-testid=post-reader] [data-testid=look-button]");
      await page.click("[data-testid=look-theme] [data-value=sepia]");
      await page.click("[data-testid=look-column] [data-value=narrow]");
      const look = await page.locator("[data-testid=post-reader]").evaluate((el) => ["--reader-read", "--reader-column"].map((v) => el.style.getPropertyValue(v)));
      equal(look, ["#efe1c6", "560px"], "the reader's look");
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.readerTheme")), "sepia", "kept with reading mode's look");
      // Escape closes the panel first, then goes back to the list as before.
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=look-panel]").waitFor({ state: "detached" });
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: posts by day; a post opened for less than a second stays unread, one read longer is marked", async ({ url }) => {
    const items = [post(1, "alpha", 1), post(2, "alpha", 2), post(3, "beta", 30), post(4, "beta", 80)];
    const storage = feedsStorage([feed("alpha", "Alpha"), feed("beta", "Beta")], items);
    const { page, problems, close } = await openPage(url, { storage, clock: CLOCK });
    try {
      await row(page, 1).waitFor();
      equal(await page.locator("[data-testid=feeds-heading]").innerText(), "All feeds", "heading");
      const days = await page.locator("[data-testid=post-list] h2").allInnerTexts();
      equal(days.map((d) => d.toLowerCase()), ["today", "yesterday", "saturday, march 7"], "day headings");
      // With the clock held, only the clock decides when a second has passed.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await row(page, 1).click();
      await page.locator("[data-testid=reader-title]", { hasText: "Post 1" }).waitFor();
      await page.clock.runFor(500);
      await page.keyboard.press("j");
      await page.locator("[data-testid=reader-title]", { hasText: "Post 2" }).waitFor();
      await page.clock.runFor(1500);
      await page.waitForFunction(() => document.querySelector('[data-post="2"]')?.hasAttribute("data-read"), null, { polling: 50 });
      equal(await isRead(page, 1), false, "post 1 (open half a second) read");
      await page.clock.resume();
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.feeds.v1")).items);
      equal(stored.filter((p) => p.read_at !== null).map((p) => p.id), [2], "posts stored as read");
      // K goes back; U marks the open post read by hand.
      await page.keyboard.press("k");
      await page.locator("[data-testid=reader-title]", { hasText: "Post 1" }).waitFor();
      await page.keyboard.press("u");
      await noticeText(page, "Marked as read");
      equal(await isRead(page, 1), true, "post 1 after U");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: S, R and F save as the notices say; a post without an address is refused", async ({ url }) => {
    const items = [post(1, "alpha", 1), post(2, "alpha", 2), post(3, "alpha", 3, { url: null, title: "Audio only" })];
    const storage = feedsStorage([feed("alpha", "Alpha")], items);
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await row(page, 1).click();
      await page.locator("[data-testid=reader-article], [data-testid=reader-title]").first().waitFor();
      const steps = [
        ["s", "Saved to Library"],
        ["s", "Already in your library"],
        ["r", "Added to Reading"],
        ["r", "Removed from Reading"],
        ["f", "Added to Favorites"],
        ["f", "Removed from Favorites"],
      ];
      for (const [key, wanted] of steps) {
        await page.keyboard.press(key);
        await noticeText(page, wanted);
      }
      const library = () =>
        page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).bookmarks.filter((b) => b.source === "feed"));
      const saved = await library();
      equal(saved.map((b) => [b.url, b.source, b.source_name, b.reading_at === null, b.is_favorite]), [
        ["https://alpha.example/p/1", "feed", "Alpha", true, false],
      ], "the one bookmark");
      // R on a post not saved yet saves it to Reading; its notice takes the new bookmark away again.
      await page.keyboard.press("j");
      await page.locator("[data-testid=reader-title]", { hasText: "Post 2" }).waitFor();
      await page.keyboard.press("r");
      await noticeText(page, "Added to Reading");
      equal((await library()).filter((b) => b.reading_at !== null).map((b) => b.url), ["https://alpha.example/p/2"], "in Reading");
      await page.locator("[data-testid=notice]").getByRole("button", { name: /Undo/ }).click();
      await noticeText(page, "Removed");
      equal((await library()).map((b) => b.url), ["https://alpha.example/p/1"], "after undo");
      await page.keyboard.press("j");
      await page.locator("[data-testid=reader-title]", { hasText: "Audio only" }).waitFor();
      await page.keyboard.press("s");
      await page.locator("[data-testid=notice][role=alert]", { hasText: "This post has no link to save" }).waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: J at the end of the loaded posts loads the next page and opens its first post", async ({ url }) => {
    const items = Array.from({ length: 60 }, (_, i) => post(i + 1, "alpha", i + 1));
    // The stored place opens the 50th post, the last of the first page.
    const place = JSON.stringify({ feed: "alpha", item: 50, today: false });
    const storage = feedsStorage([feed("alpha", "Alpha")], items, { "tessalytack.feeds.last": place });
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.locator("[data-testid=reader-title]", { hasText: "Post 50" }).waitFor();
      equal(await page.locator("[data-testid=feeds-heading]").innerText(), "Alpha", "heading");
      equal(await row(page, 51).count(), 0, "post 51 before J");
      await page.locator("[data-testid=feeds-heading]").click();
      await page.keyboard.press("j");
      await page.locator("[data-testid=reader-title]", { hasText: "Post 51" }).waitFor();
      await row(page, 51).waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: Shift+A does nothing in Today and marks every post read in all feeds", async ({ url }) => {
    const items = [post(1, "alpha", 1), post(2, "alpha", 2), post(3, "alpha", 40)];
    const storage = feedsStorage([feed("alpha", "Alpha")], items);
    const { page, problems, close } = await openPage(url, { storage, clock: CLOCK });
    try {
      await page.click("[data-testid=row-feeds-today]");
      await page.waitForFunction(() => document.querySelector("[data-testid=feeds-heading]")?.textContent === "Today");
      await page.waitForFunction(() => document.querySelectorAll("[data-post]").length === 2);
      equal(await page.locator("[data-testid=feeds-status]").innerText(), "2 new posts", "status line in Today");
      await page.keyboard.press("Shift+A");
      // A later key's notice shows that Shift+A was passed by, not merely slow.
      await row(page, 1).click();
      await page.keyboard.press("u");
      await noticeText(page, "Marked as read");
      const unread = () =>
        page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.feeds.v1")).items.filter((p) => p.read_at === null).length);
      equal(await unread(), 2, "unread posts after Shift+A in Today");
      await page.click("[data-testid=row-feeds-all]");
      await page.waitForFunction(() => document.querySelector("[data-testid=feeds-heading]")?.textContent === "All feeds");
      await page.locator("[data-testid=feeds-heading]").click();
      await page.keyboard.press("Shift+A");
      await noticeText(page, "Marked 2 posts as read");
      equal(await unread(), 0, "unread posts after Shift+A in all feeds");
      await page.keyboard.press("Shift+A");
      await noticeText(page, "Everything here is read already");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: a hostile post reaches the reader sanitised and runs nothing", async ({ url }) => {
    // On a closed loopback port, so that what the post refers to cannot reach beyond this machine.
    const html = `<p>Fine words</p><p>More <b>words</b> and <a href="#notes">notes</a></p><h2 id="notes">Notes</h2>${HOSTILE_MARKUP}`;
    const items = [post(1, "alpha", 1, { url: "http://127.0.0.1:9/p/1", html, title: '<img src=x onerror="window.__pwned=\'title\'">Title' })];
    // Without the page's policy: the sanitiser alone must keep the post from running anything.
    const { page, problems, close } = await openPage(url, { storage: feedsStorage([feed("alpha", "Alpha")], items), bypassCSP: true });
    try {
      await row(page, 1).click();
      const article = page.locator("[data-testid=reader-article]");
      await article.waitFor();
      equal((await article.locator("p").allInnerTexts()).slice(0, 2), ["Fine words", "More words and notes"], "the post's text");
      equal(await article.locator("a", { hasText: "notes" }).getAttribute("href"), "#user-content-notes", "in-page link");
      for (const link of await article.locator("a").all()) await link.click();
      const risky = await page.evaluate(() =>
        [...document.querySelectorAll("[data-testid=post-reader] *")].flatMap((el) =>
          [...el.attributes].filter((a) => /^on/i.test(a.name) || /^\s*(javascript|data:text)/i.test(a.value) || a.name === "srcdoc").map((a) => `${el.tagName} ${a.name}`),
        ),
      );
      equal(risky, [], "attributes that could run");
      const tags = "script, iframe, object, embed, svg, math, form, button, style, template, noscript";
      equal(await article.locator(tags).count(), 0, "elements from the post that could run or load");
      const sources = await article.locator("img").evaluateAll((imgs) => imgs.map((img) => img.getAttribute("src")));
      expect(sources.every((src) => src.startsWith("http://127.0.0.1:9/") || src.startsWith("data:image/gif")), `picture sources ${sources}`);
      expect((await page.locator("[data-testid=reader-title]").innerText()).startsWith("<img"), "title shown as text");
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      equal(await page.evaluate(() => window.__pwned ?? null), null, "the sentinel");
      // The post's pictures point at a closed port; that they fail to load is expected.
      equal(problems.filter((p) => !p.includes("Failed to load resource")), [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: a summary-only post loads its whole article from its page, and tells why when it cannot", async ({ url }) => {
    const items = [post(1, "alpha", 1, { excerpt: "Only the summary" }), post(2, "alpha", 2, { paragraphs: ["One", "Two"] })];
    const { page, problems, close } = await openPage(url, { storage: feedsStorage([feed("alpha", "Alpha")], items) });
    try {
      await row(page, 2).click();
      await page.locator("[data-testid=reader-article]", { hasText: "Two" }).waitFor();
      equal(await page.locator("[data-testid=reader-load-full]").count(), 0, "the offer for a feed that carries whole posts");
      await row(page, 1).click();
      const article = page.locator("[data-testid=reader-article]");
      await article.locator("p", { hasText: "Only the summary" }).waitFor();
      // The demo reads only pages it keeps in the library, so the first try fails.
      await page.locator("[data-testid=reader-load-full]").click();
      await page.locator("[data-testid=reader-full-failure]", { hasText: "The page could not be reached." }).waitFor();
      await page.keyboard.press("s");
      await noticeText(page, "Saved to Library");
      await page.locator("[data-testid=reader-load-full]").click();
      await page.locator("[data-testid=reader-article][data-full=true]").waitFor();
      // The demo's page repeats the saved title and description in a dozen paragraphs.
      expect((await article.locator("p", { hasText: "Post 1. Only the summary" }).count()) > 1, "the article read from the page");
      equal(await page.locator("[data-testid=reader-load-full]").count(), 0, "the offer once the article is shown");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: 10,000 posts scroll with only the visible rows in the document", async ({ url }) => {
    const items = Array.from({ length: 10_000 }, (_, i) => post(i + 1, "alpha", i / 10));
    const { page, problems, close } = await openPage(url, { storage: feedsStorage([feed("alpha", "Alpha")], items) });
    try {
      await page.locator("[data-testid=app]").waitFor();
      const shell = await page.evaluate(() => performance.now());
      await row(page, 1).waitFor();
      const firstPage = await page.evaluate(() => performance.now());
      // Told, not held to a figure: the time depends on the machine and its load.
      console.log(
        `        first page of posts on the demo store with 10,000 posts: ${Math.round(firstPage - shell)} ms after the ` +
          `window's frame (${Math.round(firstPage)} ms after navigation)`,
      );
      const scroller = page.locator("[data-testid=post-scroller]");
      const drawn = () => page.locator("[data-post]").count();
      let most = await drawn();
      // Scrolling to the end pages in more posts; the rows drawn stay those near the view.
      const lastDrawn = () => page.evaluate(() => Number([...document.querySelectorAll("[data-post]")].pop()?.dataset.post ?? 0));
      let lastLoaded = 0;
      while (lastLoaded <= 500) {
        await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
        await page.waitForFunction(
          (before) => Number([...document.querySelectorAll("[data-post]")].pop()?.dataset.post ?? 0) > before,
          lastLoaded,
        );
        lastLoaded = await lastDrawn();
        most = Math.max(most, await drawn());
      }
      expect(lastLoaded > 500, `posts paged in while scrolling (last drawn ${lastLoaded})`);
      expect(most <= 40, `rows in the document at most ${most}`);
      equal(await row(page, 1).count(), 0, "the first post after scrolling away");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
  test("feed menu: rename (and back to the feed's own name), the destination, and unfollowing the open feed", async ({ url }) => {
    const items = [post(1, "alpha", 1), post(2, "beta", 2)];
    const storage = feedsStorage([feed("alpha", "Alpha"), { ...feed("beta", null), feed_title: "Beta Weekly" }], items);
    const { page, problems, close } = await openPage(url, { storage });
    try {
      const rowName = (uid) => page.locator(`[data-feed-row="${uid}"] button`).first();
      await rowName("beta").waitFor();
      equal(await rowName("beta").innerText(), "Beta Weekly\n1", "row with the feed's own title and its unread count");
      const menu = async (uid, entry) => {
        await page.locator(`[data-feed-row="${uid}"]`).hover();
        await page.click(`[data-feed-menu="${uid}"]`);
        await page.locator("[data-testid=feed-menu]").getByRole("menuitem", { name: entry, exact: true }).click();
      };
      await menu("beta", "Rename…");
      const dialog = page.locator("[data-testid=feed-rename]");
      equal(await dialog.locator("input").inputValue(), "Beta Weekly", "name filled in");
      await dialog.locator("input").fill("  My Beta ");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      await page.waitForFunction(() => document.querySelector('[data-feed-row="beta"] button')?.textContent?.startsWith("My Beta"));
      await menu("beta", "Rename…");
      await dialog.locator("input").fill("");
      await dialog.getByRole("button", { name: "Save" }).click();
      await page.waitForFunction(() => document.querySelector('[data-feed-row="beta"] button')?.textContent?.startsWith("Beta Weekly"));
      await menu("alpha", "To the Inbox");
      await noticeText(page, "New posts of Alpha: To the Inbox");
      const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.feeds.v1")).feeds);
      equal((await stored()).map((f) => [f.uid, f.title, f.destination]), [["alpha", "Alpha", "inbox"], ["beta", null, "feeds"]], "stored feeds");
      // Unfollowing the feed that is open moves the view to all feeds.
      await rowName("alpha").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=feeds-heading]")?.textContent === "Alpha");
      await menu("alpha", "Unfollow…");
      const confirm = page.locator("[data-testid=feed-unfollow]");
      await confirm.getByRole("heading", { name: "Unfollow Alpha?" }).waitFor();
      await confirm.getByRole("button", { name: "Unfollow", exact: true }).click();
      await noticeText(page, "Unfollowed Alpha");
      await page.waitForFunction(() => document.querySelector("[data-testid=feeds-heading]")?.textContent === "All feeds");
      equal(await page.locator('[data-feed-row="alpha"]').count(), 0, "alpha's row");
      await page.waitForFunction(() => document.querySelectorAll("[data-post]").length === 1);
      equal((await stored()).map((f) => f.uid), ["beta"], "feeds left");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feeds: without feeds the view offers to follow a site, and a followed feed brings its row and posts", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { ...FEEDS_MODE, "tessalytack.demo.feeds": "empty" } });
    try {
      const none = page.locator("[data-testid=feeds-none]");
      await none.getByText("No feeds yet").waitFor();
      await none.getByRole("button", { name: "Follow a site" }).click();
      const dialog = page.locator("[data-testid=add-dialog]");
      await page.fill("[data-testid=add-link]", "news.example.org");
      await page.press("[data-testid=add-link]", "Enter");
      await page.waitForFunction(() => !document.querySelector("[data-testid=add-save]")?.disabled);
      await dialog.getByRole("button", { name: "Follow", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      await page.locator("[data-feed-row]").first().waitFor();
      await page.waitForFunction(() => document.querySelectorAll("[data-post]").length === 3);
      equal(await page.locator("[data-testid=row-feeds-all]").innerText(), "All\n3", "unread total on the All row");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
