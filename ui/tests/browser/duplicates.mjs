// Browser tests of the duplicates page: the merge preview, merging, saying a group is not one,
// and a group that changed meanwhile.
import { equal, expect, openPage, screenshotPath } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const DAY = 86_400_000;
const NOW = Date.now();
const at = (days) => new Date(NOW - days * DAY).toISOString();
const demoBookmark = (id, url, days, extra = {}) => ({
  id, url, title: `Guide ${id}`, description: null, image_url: null, favicon_url: null, site_name: null,
  domain: new URL(url).hostname.replace(/^www\./, ""), notes: null, is_favorite: false, collection_id: null,
  created_at: at(days), updated_at: at(days), tags: [], revision: 1, triaged_at: at(days), deleted_at: null,
  source: "import", reading_at: null, reading_progress: 0, read_at: null, offline_at: null, ...extra,
});
const collection = (id, name) => ({ id, name, color: null, icon: null, count: null, created_at: at(30), position: id, parent_id: null });

/** Two groups: three addresses of one guide (11 the tidiest), and two of a shop item. */
export function duplicatesLibrary() {
  const bookmarks = [
    demoBookmark(11, "https://docs.example/guide", 5, { tags: ["a"], notes: "first" }),
    demoBookmark(12, "https://www.docs.example/guide/", 9, { tags: ["b", "a"], notes: " first ", is_favorite: true, collection_id: 3 }),
    demoBookmark(13, "http://docs.example/guide//", 7, { tags: ["c"], notes: "third", collection_id: 1 }),
    demoBookmark(21, "https://shop.example/item", 2),
    demoBookmark(22, "https://shop.example/item/", 3),
    demoBookmark(31, "https://alone.example/", 1),
  ];
  return {
    "tessalytack.demo.v4": JSON.stringify({ bookmarks, collections: [collection(1, "Reading"), collection(2, "Work"), collection(3, "Travel")] }),
  };
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).bookmarks);
const group = (page, key) => page.locator(`[data-testid=duplicate-group][data-key="${key}"]`);
const day = (page, days) =>
  page.evaluate((iso) => new Date(iso).toLocaleDateString("en", { day: "numeric", month: "long" }), at(days));

async function openDuplicates(page) {
  await page.locator("[data-card]").first().waitFor();
  await page.click("[data-testid=row-duplicates]");
  await page.locator("[data-testid=duplicate-group]").first().waitFor();
}

export function duplicatesTests(test) {
  test("duplicates: the preview follows the merge rule for the chosen main, and the merge writes it", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: duplicatesLibrary() });
    try {
      await openDuplicates(page);
      equal(await page.locator("[data-testid=duplicates-count]").innerText(), "Groups: 2", "groups");
      const guide = group(page, "docs.example/guide");
      equal(await guide.locator("input[type=radio]:checked").evaluate((r) => r.closest("label").dataset.id), "11", "proposed main");
      const nineDays = await day(page, 9);
      // Main 11: its tags, then the others' oldest first (12 before 13); the collection of the oldest other
      // that has one; the notes told apart after trimming; the earliest save.
      equal(
        await guide.locator("[data-testid=duplicates-after]").innerText(),
        `After merging: tags #a #b #c · notes: 2 · ★ · Travel · saved ${nineDays} · to Trash: 2`,
        "preview with the proposed main",
      );
      await guide.locator("label[data-id='13'] input").check();
      equal(
        await guide.locator("[data-testid=duplicates-after]").innerText(),
        `After merging: tags #c #b #a · notes: 2 · ★ · Reading · saved ${nineDays} · to Trash: 2`,
        "preview with a chosen main",
      );
      await page.screenshot({ path: screenshotPath("duplicates.png") });
      await guide.locator("[data-testid=duplicates-merge]").click();
      await page.locator("[data-testid=notice]", { hasText: "Merged into “Guide 13”: 3 bookmarks" }).waitFor();
      await guide.waitFor({ state: "detached" });
      const after = await stored(page);
      const kept = after.find((b) => b.id === 13);
      equal(
        [kept.tags, kept.notes, kept.is_favorite, kept.collection_id, kept.created_at, kept.deleted_at],
        [["c", "b", "a"], "third\n\nfirst", true, 1, at(9), null],
        "the merged bookmark",
      );
      equal(after.filter((b) => [11, 12].includes(b.id)).map((b) => b.deleted_at !== null), [true, true], "the others in the trash");
      await page.locator("[data-testid=notice]").getByRole("button", { name: /Undo/ }).click();
      await guide.waitFor();
      equal((await stored(page)).filter((b) => b.deleted_at !== null).length, 0, "undone");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("duplicates: not duplicates hides a group until undone, and merging all asks first", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: duplicatesLibrary() });
    try {
      await openDuplicates(page);
      const shop = group(page, "shop.example/item");
      await shop.locator("[data-testid=duplicates-dismiss]").click();
      await shop.waitFor({ state: "detached" });
      const notice = page.locator("[data-testid=notice]");
      equal((await notice.innerText()).split("\n")[0], "Not shown as duplicates any more: shop.example/item", "notice");
      await notice.getByRole("button", { name: /Undo/ }).click();
      await shop.waitFor();

      await page.click("[data-testid=duplicates-merge-all]");
      const confirm = page.locator("[data-testid=duplicates-confirm]");
      await confirm.waitFor();
      expect((await confirm.innerText()).includes("Bookmarks now: 5. After merging: 2. To Trash: 3."), "confirmation counts");
      await confirm.locator("[data-testid=duplicates-confirm-merge]").click();
      await page.locator("[data-testid=notice]", { hasText: "Groups merged: 2 · to Trash: 3" }).waitFor();
      await page.locator("[data-testid=duplicates-empty]").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("duplicates in the program: a group that changed meanwhile says so and shows how it stands", async ({ url }) => {
    const members = [bookmark(1, { url: "https://a.example/x" }), bookmark(2, { url: "https://a.example/x/" }), bookmark(3, { url: "http://a.example/x" })];
    const groupOf = (bookmarks) => ({ key: "a.example/x", main: 1, bookmarks });
    const bridge = listProgram([{ items: members, total: 3, next: null, since_counts: null }], {
      get_counts: [{ value: { total: 3, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 1, links: 0, reading: 0, reading_unread: 0, offline: 0, feed: 0 } }],
      get_duplicates: [{ value: [groupOf(members)] }, { value: [groupOf(members.slice(0, 2))] }],
      merge_duplicates: [{ error: { code: "not_found", message: "Query returned no rows" } }],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      await openDuplicates(page);
      const g = group(page, "a.example/x");
      await g.locator("[data-testid=duplicates-merge]").click();
      const alert = page.locator("[data-testid=notice][role=alert]");
      await alert.waitFor();
      equal((await alert.innerText()).split("\n")[0], "This group changed in the meantime. Here it is as it stands now; nothing was merged.", "changed");
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=duplicate-group] input[type=radio]").length === 2);
      const [call] = await page.evaluate(() => window.__calls.filter((c) => c.command === "merge_duplicates"));
      equal(call.args.groups, [{ main: 1, others: [2, 3] }], "what was asked");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
