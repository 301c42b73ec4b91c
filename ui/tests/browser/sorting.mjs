// Browser tests of the views that work through the library one decision at a time: sorting the
// inbox, on the demo store with a library of its own.
import { equal, expect, openPage, screenshotPath } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const COUNTS = { total: 0, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 0, reading: 0, reading_unread: 0, offline: 0, feed: 0 };
const calls = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name), command);

const DAY = 86_400_000;
const NOW = Date.now();
const at = (days) => new Date(NOW - days * DAY).toISOString();
const demoBookmark = (id, extra = {}) => ({
  id, url: `https://news.example/${id}`, title: `Story ${id}`, description: null, image_url: null, favicon_url: null,
  site_name: null, domain: "news.example", notes: null, is_favorite: false, collection_id: null, created_at: at(id),
  updated_at: at(id), tags: [], revision: 1, triaged_at: null, deleted_at: null, source: "firefox", reading_at: null,
  reading_progress: 0, read_at: null, offline_at: null, ...extra,
});
const collection = (id, name) => ({ id, name, color: null, icon: null, count: null, created_at: at(30), position: id, parent_id: null });

/** A demo library: `inbox` bookmarks to sort, and two filed ones of the same site in "Work" to suggest it. */
export function sortingLibrary(inbox) {
  const bookmarks = Array.from({ length: inbox }, (_, i) => demoBookmark(i + 1));
  bookmarks.push(
    demoBookmark(101, { collection_id: 2, triaged_at: at(20), created_at: at(20) }),
    demoBookmark(102, { collection_id: 2, triaged_at: at(21), created_at: at(21) }),
  );
  return {
    "tessalytack.demo.v4": JSON.stringify({ bookmarks, collections: [collection(1, "Reading"), collection(2, "Work"), collection(3, "Travel")] }),
  };
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).bookmarks);
const storedOne = async (page, id) => (await stored(page)).find((b) => b.id === id);
const currentId = (page) => page.locator("[data-testid=sorting-card]").getAttribute("data-id");

async function startSorting(page) {
  await page.locator("[data-card]").first().waitFor();
  await page.click("[data-testid=row-inbox]");
  await page.click("[data-testid=inbox-sort]");
  await page.locator("[data-testid=sorting-card]").waitFor();
  // Opening an address would leave the loopback page; the test only notes it.
  await page.evaluate(() => {
    window.__opened = [];
    window.open = (address) => void window.__opened.push(address);
  });
}

/** Waits until the card shows another bookmark than `id`. */
const movedPast = (page, id) =>
  page.waitForFunction((was) => document.querySelector("[data-testid=sorting-card]")?.dataset.id !== String(was), id);

export function sortingTests(test) {
  test("inbox sorting: each key acts on the current bookmark, and none acts while typing in a field", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: sortingLibrary(9) });
    try {
      await startSorting(page);
      equal(await page.locator("[data-testid=sorting-progress]").innerText(), "1 of 9", "progress");
      equal(await page.locator("[data-testid=sorting-suggested]").count(), 1, "a suggestion is shown");
      expect((await page.locator("[data-testid=sorting-shortcuts] li").first().innerText()).includes("Work"), "the suggestion is shortcut 1");
      expect((await page.locator("[data-testid=sorting-origin]").innerText()).startsWith("Saved from Firefox"), "origin line");
      await page.screenshot({ path: screenshotPath("sorting.png") });
      const cases = [
        // key, moves on, what the library holds afterwards
        ["ArrowRight", true, (b) => b.triaged_at !== null && b.collection_id === null && b.deleted_at === null],
        ["Enter", true, (b) => b.triaged_at !== null && b.collection_id === null],
        ["ArrowLeft", true, (b) => b.deleted_at !== null],
        ["1", true, (b) => b.collection_id === 2],
        ["Numpad2", true, (b) => b.collection_id === 1],
        ["3", true, (b) => b.collection_id === 3],
        ["f", false, (b) => b.is_favorite === true],
      ];
      for (const [key, movesOn, holds] of cases) {
        const id = Number(await currentId(page));
        await page.keyboard.press(key);
        if (movesOn) await movedPast(page, id);
        else await page.waitForFunction((b) => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).bookmarks.find((x) => x.id === b).revision > 1, id);
        expect(holds(await storedOne(page, id)), `${key}: the library holds the step`);
        equal(Number(await currentId(page)) === id, !movesOn, `${key}: moves on`);
      }
      // Pressing a number with no collection behind it does nothing.
      const id = Number(await currentId(page));
      await page.keyboard.press("9");
      await page.waitForTimeout(200);
      equal(Number(await currentId(page)), id, "9 with three collections");
      // T opens the tag field; keys typed there are text, and Enter adds the tag without moving on.
      const favourite = (await storedOne(page, id)).is_favorite;
      await page.keyboard.press("t");
      const field = page.locator("[data-testid=sorting-tag-field]");
      await field.waitFor();
      await page.keyboard.type("later");
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("f");
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Enter");
      await page.locator("[data-testid=notice]", { hasText: "Tagged “later”" }).waitFor();
      const tagged = await storedOne(page, id);
      equal(tagged.tags, ["later"], "tag added, the letters typed are the tag");
      equal([tagged.deleted_at, tagged.is_favorite], [null, favourite], "nothing acted while typing");
      equal(Number(await currentId(page)), id, "tagging stays");
      // Space opens the address; E opens the editor, whose fields take the keys.
      await page.keyboard.press(" ");
      equal(await page.evaluate(() => window.__opened), [`https://news.example/${id}`], "Space opens");
      await page.keyboard.press("e");
      await page.locator("[data-testid=editor]").waitFor();
      await page.keyboard.press("ArrowLeft");
      await page.waitForTimeout(150);
      equal((await storedOne(page, id)).deleted_at, null, "no trash while the editor is open");
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=editor]").waitFor({ state: "detached" });
      equal(Number(await currentId(page)), id, "Escape closes the editor and stays");
      await page.keyboard.press("e");
      await page.locator("[data-testid=editor-save]").click();
      await movedPast(page, id);
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inbox sorting: an undone trash is back in the queue, and the end returns to the library with Enter", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: sortingLibrary(2) });
    try {
      await startSorting(page);
      const first = Number(await currentId(page));
      await page.keyboard.press("ArrowLeft");
      await movedPast(page, first);
      await page.keyboard.press("z");
      await page.locator("[data-testid=notice]", { hasText: `Back in the queue: “Story ${first}”` }).waitFor();
      equal(Number(await currentId(page)), first, "the trashed bookmark is current again");
      equal((await storedOne(page, first)).deleted_at, null, "back from the trash");
      equal(await page.locator("[data-testid=sorting-progress]").innerText(), "1 of 2", "progress after the undo");
      for (let i = 0; i < 2; i++) {
        const id = Number(await currentId(page));
        await page.keyboard.press("ArrowRight");
        if (i < 1) await movedPast(page, id);
      }
      await page.locator("[data-testid=sorting-done]").waitFor();
      equal((await stored(page)).filter((b) => b.triaged_at === null).length, 0, "the inbox is empty");
      equal(await page.locator("[data-testid=sorting-progress]").innerText(), "2 of 2", "progress at the end");
      await page.keyboard.press("Enter");
      await page.locator("[data-testid=sorting-view]").waitFor({ state: "detached" });
      equal(await page.locator("[data-testid=app]").getAttribute("data-page"), "library", "back in the library");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inbox sorting in the program: a failed step says why and retries; a bookmark arriving meanwhile joins the queue", async ({ url }) => {
    const inbox = [1, 2].map((id) => bookmark(id, { triaged_at: null, source: "chrome" }));
    const kept = { ...inbox[0], triaged_at: inbox[0].created_at, revision: 2 };
    const bridge = listProgram([{ items: inbox, total: 2, next: null, since_counts: null }], {
      get_counts: [{ value: { ...COUNTS, total: 2, inbox: 2 } }],
      suggest_collection: [{ value: null }],
      get_starter_links: [{ value: [] }],
      update_bookmark: [
        { error: { code: "disk_full", message: "database or disk is full" }, delay: 300 },
        { value: { bookmark: kept, command: 7 } },
      ],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      await startSorting(page);
      equal(Number(await currentId(page)), 1, "first");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      const alert = page.locator("[data-testid=notice][role=alert]");
      await alert.waitFor();
      equal(await alert.innerText().then((t) => t.split("\n")[0]), "Couldn't keep it: the disk is full", "the reason");
      await page.waitForTimeout(200);
      equal((await calls(page, "update_bookmark")).length, 1, "the step waiting behind the failed one is dropped");
      equal(Number(await currentId(page)), 1, "still on the bookmark");
      await alert.getByRole("button", { name: "Try again" }).click();
      await movedPast(page, 1);
      equal((await calls(page, "update_bookmark")).map((c) => c.args.id), [1, 1], "the retry is the same step");

      await page.evaluate((b) => window.__emit("bookmark-changed", { kind: "created", id: b.id, revision: 1, bookmark: b }), bookmark(3, { triaged_at: null }));
      await page.locator("[data-testid=sorting-fresh]").waitFor();
      equal(await page.locator("[data-testid=sorting-fresh]").innerText(), "New while sorting: 1", "fresh count");
      equal(await page.locator("[data-testid=sorting-progress]").innerText(), "2 of 3", "the queue grew");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
