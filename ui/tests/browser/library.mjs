// Browser tests of the library list: windowing, paging, live changes, selection and bulk changes.
import { equal, expect, openPage } from "./harness.mjs";

const at = (minutesAgo) => new Date(Date.UTC(2026, 0, 1) - minutesAgo * 60_000).toISOString();
export const bookmark = (id, extra = {}) => ({
  id, url: `https://example.com/${id}`, title: `Bookmark ${id}`, description: null, image_url: null,
  favicon_url: null, site_name: null, domain: "example.com", notes: null, is_favorite: false, collection_id: null,
  created_at: at(id), updated_at: at(id), tags: [], revision: 1, triaged_at: at(id), deleted_at: null,
  source: "import", reading_at: null, reading_progress: 0, read_at: null, offline_at: null, ...extra,
});
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => bookmark(from + i));
const COUNTS = { total: 200, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 0, reading: 0, reading_unread: 0, offline: 0, feed: 0 };
export const listProgram = (pages, extra = {}) => ({
  get_library_status: [{ value: { state: "ready", damaged: false, moved_aside: null } }],
  get_desktop: [{ value: { native_frame: false, linux: true, left: [], right: ["close"], tray: true, appimage: false } }],
  get_bookmarks: pages.map((value) => ({ value })),
  get_counts: [{ value: COUNTS }],
  get_collections: [{ value: [] }],
  get_tags: [{ value: [] }],
  get_capture_status: [{ value: { state: "none", browsers: [], last_capture: null, days_silent: null, problem: null, detail: null, protocol: 2, system: "linux" } }],
  "shell:window.isMaximized": [{ value: false }],
  ...extra,
});
const calls = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name), command);
const scrollList = (page, top) => page.evaluate((y) => document.querySelector("[data-testid=card-list]").scrollTo({ top: y }), top);
const selected = (page) => page.locator("[data-testid=selected-count]").innerText();

export function libraryTests(test) {
  test("a 10,000-bookmark library keeps only the visible cards in the page", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { "tessalytack.demo.seed": "10000" } });
    try {
      await page.locator("[data-card]").first().waitFor();
      const drawn = await page.locator("[data-card]").count();
      expect(drawn > 3 && drawn < 80, `drawn cards: ${drawn}`);
      await scrollList(page, 30_000);
      await page.waitForFunction(() => !document.querySelector('[data-card="1"]'));
      expect((await page.locator("[data-card]").count()) < 80, "still windowed after scrolling");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("loading more follows the cursor of the page before, and stops at its end", async ({ url }) => {
    const cursor = { at: at(100), id: 100 };
    const bridge = listProgram([
      { items: range(1, 100), total: 150, next: cursor, since_counts: null },
      { items: range(101, 150), total: null, next: null, since_counts: null },
    ]);
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator("[data-card]").first().waitFor();
      // Chosen before the next page arrives; the Shift click then reads the list with that page.
      await page.locator('[data-card="1"]').click();
      await scrollList(page, 1e7);
      await page.locator('[data-card="101"]').waitFor({ state: "attached" });
      await page.locator('[data-card="101"]').click({ modifiers: ["Shift"] });
      equal(await selected(page), "Selected: 101", "a range into the appended page");
      await scrollList(page, 1e7);
      await page.locator('[data-card="150"]').waitFor({ state: "attached" });
      const asked = (await calls(page, "get_bookmarks")).map((c) => c.args.query.after ?? null);
      equal(asked, [null, cursor], "cursors asked");
    } finally {
      await close();
    }
  });

  test("live changes: a new bookmark waits behind the chip while scrolled; older revisions change nothing", async ({ url }) => {
    const bridge = listProgram([{ items: range(1, 50), total: 50, next: null, since_counts: null }]);
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator('[data-card="1"]').waitFor();
      const emit = (payload) => page.evaluate((p) => window.__emit("bookmark-changed", p), payload);
      await emit({ kind: "updated", id: 1, revision: 1, bookmark: bookmark(1, { title: "Same revision" }) });
      await emit({ kind: "updated", id: 1, revision: 0, bookmark: bookmark(1, { title: "Older", revision: 0 }) });
      await emit({ kind: "updated", id: 2, revision: 3, bookmark: bookmark(2, { title: "Newer", revision: 3 }) });
      await page.getByText("Newer").waitFor();
      equal(await page.locator('[data-card="1"] [data-card-title]').innerText(), "Bookmark 1", "older events ignored");

      await scrollList(page, 1500);
      await page.waitForFunction(() => !document.querySelector('[data-card="1"]'));
      const fresh = bookmark(900, { created_at: at(-5), title: "Just saved" });
      await emit({ kind: "created", id: 900, revision: 1, bookmark: fresh });
      await page.locator("[data-testid=new-chip]").waitFor();
      equal(await page.locator("[data-testid=new-chip]").innerText(), "New bookmarks: 1", "chip");
      equal(await page.locator('[data-card="900"]').count(), 0, "held back");
      await page.click("[data-testid=new-chip]");
      await page.waitForFunction(() => document.querySelector("[data-card]")?.dataset.card === "900");
      equal(await page.evaluate(() => document.querySelector("[data-testid=card-list]").scrollTop), 0, "at the top");

      // Unscrolled, a creation goes straight to its place.
      await emit({ kind: "created", id: 901, revision: 1, bookmark: bookmark(901, { created_at: at(-9) }) });
      await page.waitForFunction(() => document.querySelector("[data-card]")?.dataset.card === "901");
      equal(await page.locator("[data-testid=new-chip]").count(), 0, "no chip at the top");
    } finally {
      await close();
    }
  });

  test("selection: click, Shift range, Ctrl+A, Escape, then Delete and Ctrl+Z", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      const cards = page.locator("[data-card]");
      await cards.first().waitFor();
      await cards.nth(1).click();
      await cards.nth(3).click({ modifiers: ["Shift"] });
      equal(await selected(page), "Selected: 3", "range");
      equal(await page.locator("[data-card][aria-selected=true]").count(), 3, "marked cards");
      await cards.nth(2).click({ modifiers: ["Control"] });
      equal(await selected(page), "Selected: 2", "toggle");
      await page.keyboard.press("Control+a");
      await page.waitForFunction(() => document.querySelector("[data-testid=selected-count]")?.textContent === "Selected: 6");
      await page.keyboard.press("Escape");
      equal(await page.locator("[data-testid=selected-count]").count(), 0, "cleared");

      const titles = await page.locator("[data-card-title]").allInnerTexts();
      await cards.nth(0).click();
      await cards.nth(1).click({ modifiers: ["Shift"] });
      await page.keyboard.press("Delete");
      await page.waitForFunction(() => document.querySelectorAll("[data-card]").length === 4);
      await page.getByText("Moved to Trash: 2 bookmarks").waitFor();
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => document.querySelectorAll("[data-card]").length === 6);
      equal(await page.locator("[data-card-title]").allInnerTexts(), titles, "back in their places");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the selection lets go of bookmarks deleted or trashed elsewhere and of those a replaced library lacks", async ({ url }) => {
    const older = (id) => bookmark(id, { revision: 5 });
    const replaced = [4, 5, 6].map((id) => bookmark(id, { title: `Restored ${id}` }));
    const bridge = listProgram(
      [
        { items: [1, 2, 3, 4, 5, 6].map(older), total: 6, next: null, since_counts: null },
        { items: replaced, total: 3, next: null, since_counts: null },
      ],
      { get_bookmark_ids: [{ value: [4, 5, 6] }] },
    );
    const { page, close } = await openPage(url, { bridge });
    try {
      const cards = page.locator("[data-card]");
      await page.locator('[data-card="1"]').waitFor();
      await cards.nth(0).click();
      await cards.nth(3).click({ modifiers: ["Shift"] });
      equal(await selected(page), "Selected: 4", "chosen");
      const emit = (event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
      await emit("bookmark-changed", { kind: "updated", id: 1, revision: 6, bookmark: bookmark(1, { revision: 6, deleted_at: at(0) }) });
      await emit("bookmark-changed", { kind: "deleted", id: 2, revision: 6, bookmark: null });
      // An older trash event for a bookmark changes neither the list nor the selection.
      await emit("bookmark-changed", { kind: "updated", id: 3, revision: 4, bookmark: bookmark(3, { revision: 4, deleted_at: at(0) }) });
      await page.waitForFunction(() => document.querySelector("[data-testid=selected-count]")?.textContent === "Selected: 2");
      equal(await page.locator('[data-card="3"]').count(), 1, "older event ignored");

      await emit("library-invalidated", null);
      await page.getByText("Restored 4").waitFor();
      await page.waitForFunction(() => document.querySelector("[data-testid=selected-count]")?.textContent === "Selected: 1");
      const order = (await page.evaluate(() => window.__calls.map((c) => c.command))).filter((c) =>
        ["set_sort_language", "get_bookmarks"].includes(c),
      );
      equal(order.slice(-2), ["set_sort_language", "get_bookmarks"], "the sort language goes before the list");
      // The replaced library numbers its revisions afresh.
      await emit("bookmark-changed", { kind: "updated", id: 5, revision: 2, bookmark: bookmark(5, { revision: 2, title: "Renamed 5" }) });
      await page.getByText("Renamed 5").waitFor();
    } finally {
      await close();
    }
  });

  test("a failed bulk change shows its reason, and retry sends the same ids", async ({ url }) => {
    const busy = { code: "database_busy", message: "database is locked" };
    const bridge = listProgram([{ items: range(1, 5), total: 5, next: null, since_counts: null }], {
      bulk_update: [{ error: busy, delay: 300 }, { value: { count: 2, changed: [2, 3], command: 4, collection: null } }],
    });
    const { page, close } = await openPage(url, { bridge });
    try {
      const cards = page.locator("[data-card]");
      await cards.first().waitFor();
      // Any notice will do (copying may be refused here); a bulk change takes it away when it starts.
      await page.locator('[data-card="1"] [data-testid=card-menu-button]').click();
      await page.getByRole("menuitem", { name: "Copy link" }).click();
      await page.locator("[data-testid=notice]").waitFor();
      await cards.nth(1).click();
      await cards.nth(2).click({ modifiers: ["Shift"] });
      await page.keyboard.press("Delete");
      equal(await page.locator("[data-testid=notice]").count(), 0, "the old notice is gone");
      const alert = page.locator("[data-testid=bulk-failure]");
      await alert.waitFor();
      expect(
        (await alert.innerText()).includes("Couldn't move to Trash: the library is busy. Nothing changed."),
        `alert text: ${await alert.innerText()}`,
      );
      equal(await selected(page), "Selected: 2", "selection kept");
      await alert.getByRole("button", { name: "Try again" }).click();
      await page.getByText("Moved to Trash: 2 bookmarks").waitFor();
      const sent = (await calls(page, "bulk_update")).map((c) => [c.args.ids, c.args.change]);
      equal(sent, [[[2, 3], { action: "trash" }], [[2, 3], { action: "trash" }]], "bulk calls");
      equal(await alert.count(), 0, "alert gone after success");
    } finally {
      await close();
    }
  });

  test("a bookmark opens where the settings say; the editor is a drawer in a narrower window, and focus goes back to the card", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      const card = page.locator("[data-card]").first();
      await card.waitFor();
      const id = await card.getAttribute("data-card");
      const address = await card.locator("[data-card-title]").getAttribute("href");
      await page.evaluate(() => {
        window.__opened = [];
        window.open = (target) => void window.__opened.push(target);
      });
      const menuEntry = async () => {
        await card.click({ button: "right" });
        const entry = await page.getByRole("menuitem", { name: /^Open in browser/ }).innerText();
        await page.keyboard.press("Escape");
        return entry;
      };
      const opened = () => page.evaluate(() => window.__opened.splice(0));

      // By default links open in reading mode: a double click, and Enter on the card.
      for (const follow of [() => card.dispatchEvent("dblclick"), () => card.click().then(() => page.keyboard.press("Enter"))]) {
        await follow();
        await page.waitForFunction((b) => document.querySelector("[data-testid=reading-mode]")?.dataset.bookmark === b, id);
        await page.click("[data-testid=reading-close]");
        await page.locator("[data-testid=reading-mode]").waitFor({ state: "detached" });
      }
      equal(await opened(), [], "nothing handed to the browser");
      equal(await menuEntry(), "Open in browser", "no Enter hint while links open in the reader");

      await page.evaluate(() => localStorage.setItem("tessalytack.openLinks", "browser"));
      await card.click();
      await page.keyboard.press("Enter");
      await card.locator("[data-card-title]").click();
      equal(await opened(), [address, address], "Enter and the title open the browser");
      equal(await page.locator("[data-testid=reading-mode]").count(), 0, "no reading mode");
      equal(await menuEntry(), "Open in browser\nEnter", "the Enter hint");

      // Below 1150 px the editor is a drawer; closing it puts the focus back on the card.
      for (const [width, drawer] of [[1000, 1], [1280, 0]]) {
        await page.setViewportSize({ width, height: 800 });
        await card.click({ button: "right" });
        await page.getByRole("menuitem", { name: "Edit" }).click();
        await page.locator("[data-testid=editor]").waitFor();
        equal(await page.locator("[data-testid=editor-drawer]").count(), drawer, `drawer at ${width} px`);
        await page.keyboard.press("Escape");
        await page.locator("[data-testid=editor]").waitFor({ state: "detached" });
        await page.waitForFunction((b) => document.activeElement?.closest("[data-card]")?.dataset.card === b, id);
      }
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the editor refuses an empty title with its text, splits tags at three commas, and saves", async ({ url }) => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const storage = {
      "tessalytack.demo.v4": JSON.stringify({ bookmarks: [bookmark(1, { notes: hostile, tags: ["web"] })], collections: [] }),
    };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.locator("[data-card]").first().click();
      await page.keyboard.press("e");
      const editor = page.locator("[data-testid=editor]");
      await editor.waitFor();
      equal(await page.locator("[data-testid=editor-notes]").inputValue(), hostile, "notes as text");
      equal(await editor.locator("img").count(), 0, "no injected element");
      await page.fill("[data-testid=editor-title]", "   ");
      await page.click("[data-testid=editor-save]");
      equal(await page.locator("[data-testid=title-required]").innerText(), "Enter a title.", "refusal");
      equal(await page.evaluate(() => document.activeElement?.dataset.testid), "editor-title", "title focused");

      await page.locator("#editor-tags").pressSequentially("Rust， Web、NEWS,");
      equal(await editor.locator("[data-tag]").evaluateAll((chips) => chips.map((c) => c.dataset.tag)), ["web", "rust", "news"], "tags");
      await page.fill("[data-testid=editor-title]", "  Renamed page ");
      await page.keyboard.press("Control+Enter");
      await page.getByText("Saved", { exact: true }).waitFor();
      // The change event reaches the list with the next frame's batch, not with the notice.
      await page.waitForFunction(() => document.querySelector("[data-card-title]")?.textContent?.trim() === "Renamed page");
      equal(await page.locator("[data-card-title]").innerText(), "Renamed page", "card title");
      equal(await editor.count(), 0, "editor closed");
      equal(await page.evaluate(() => window.__owned), undefined, "injected script ran");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  for (const view of ["grid", "list"]) {
    test(`a tag on a ${view} card narrows the list to its tag without touching the selection, and the # chip clears it`, async ({ url }) => {
      const hostile = '<img src=x onerror="window.__owned=1">';
      const bookmarks = [
        bookmark(1, { tags: ["rust", "web"] }),
        bookmark(2, { tags: ["web"] }),
        bookmark(3, { tags: ["rust"] }),
        bookmark(4, { tags: [hostile] }),
      ];
      const storage = { "tessalytack.view": view, "tessalytack.demo.v4": JSON.stringify({ bookmarks, collections: [] }) };
      const { page, problems, close } = await openPage(url, { storage });
      const shown = () => page.locator("[data-card]").evaluateAll((cards) => cards.map((c) => Number(c.dataset.card)).sort());
      const tagOn = (id, tag) => page.locator(`[data-card="${id}"] [data-tag-filter="${tag}"]`);
      try {
        await page.locator('[data-card="4"]').waitFor();
        equal(await page.locator('[data-card="4"] [data-tags]').innerText(), hostile, "hostile tag as text");
        equal(await page.locator("[data-tags] img").count(), 0, "no injected element");
        await page.locator('[data-card="3"]').click();
        equal(await selected(page), "Selected: 1", "chosen first");

        // Enter on a focused tag is the tag's, not the card's (which would open the bookmark).
        await tagOn(3, "rust").focus();
        await page.keyboard.press("Enter");
        equal(await page.locator("[data-testid=filter-chip-tag]").innerText(), "#rust", "tag chip by keyboard");
        await page.locator('[data-card="2"]').waitFor({ state: "detached" });
        equal(await shown(), [1, 3], "only the tag's bookmarks");
        equal(await selected(page), "Selected: 1", "selection kept");

        await page.click("[data-testid=filter-chip-tag]");
        await page.locator('[data-card="2"]').waitFor();
        equal(await shown(), [1, 2, 3, 4], "all again");
        equal(await page.locator('[data-card="3"]').getAttribute("aria-selected"), "true", "still chosen");

        await tagOn(1, "web").click();
        equal(await page.locator("[data-testid=filter-chip-tag]").innerText(), "#web", "tag chip");
        await page.locator('[data-card="3"]').waitFor({ state: "detached" });
        equal(await shown(), [1, 2], "only the second tag's bookmarks");
        equal(await selected(page), "Selected: 1", "selection kept by a click");
        equal(await page.locator('[data-card="1"]').getAttribute("aria-selected"), "false", "the tag's card not chosen");
        equal(await page.evaluate(() => window.__owned), undefined, "injected script ran");
        equal(problems, [], "page problems");
      } finally {
        await close();
      }
    });
  }

  test("date groups come with the program's counts; the trash shows days left and asks before emptying", async ({ url }) => {
    // Twenty minutes past midnight in Berlin, the day after the clocks went forward: yesterday had
    // 23 hours, and 1.2 days back is already two calendar days ago.
    const clock = { time: Date.parse("2026-03-30T00:20:00+02:00"), timezoneId: "Europe/Berlin" };
    const now = clock.time;
    const ago = (days) => new Date(now - days * 86_400_000).toISOString();
    const items = [
      bookmark(1, { created_at: ago(0.01) }),
      bookmark(2, { created_at: "2026-03-29T12:00:00+02:00" }),
      bookmark(4, { created_at: ago(1.2) }),
      bookmark(3, { created_at: ago(20) }),
    ];
    const bridge = listProgram([{ items, total: 30, next: null, since_counts: [4, 6, 9] }]);
    const { page, close } = await openPage(url, { bridge, clock, storage: { "tessalytack.view": "list" } });
    try {
      await page.locator('[data-card="3"]').waitFor();
      const headers = await page.locator("[data-group]").allInnerTexts();
      equal(headers.map((h) => h.replace(/\s+/g, " ")), ["Today 4", "Yesterday 2", "This week 3", "Earlier 21"], "headers");
      const since = (await calls(page, "get_bookmarks"))[0].args.query.since;
      // Local midnights of today, yesterday (still winter time) and six days ago.
      equal(since, ["2026-03-29T22:00:00.000Z", "2026-03-28T23:00:00.000Z", "2026-03-23T23:00:00.000Z"], "group starts");
    } finally {
      await close();
    }

    const trash = [bookmark(1, { deleted_at: ago(30) }), bookmark(2, { deleted_at: ago(2) })];
    const storage = { "tessalytack.demo.v4": JSON.stringify({ bookmarks: trash, collections: [] }) };
    const demo = await openPage(url, { storage, clock });
    try {
      await demo.page.click("[data-testid=row-trash]");
      await demo.page.locator('[data-card="1"]').waitFor();
      equal(await demo.page.locator('[data-card="1"] [data-testid=days-left]').innerText(), "Last day", "thirty days ago");
      equal(await demo.page.locator('[data-card="2"] [data-testid=days-left]').innerText(), "28 days left", "two days ago");
      equal(await demo.page.locator("[data-testid=sort]").count(), 0, "no sort in the trash");
      await demo.page.getByRole("button", { name: "Empty Trash" }).click();
      const confirm = demo.page.locator("[data-testid=confirm]");
      expect((await confirm.innerText()).includes("2 bookmarks will be deleted for good."), await confirm.innerText());
      await confirm.getByRole("button", { name: "Delete forever" }).click();
      await demo.page.getByText("Emptied Trash: 2 bookmarks").waitFor();
      await demo.page.locator("[data-testid=empty-state]").waitFor();
      equal(demo.problems, [], "page problems");
    } finally {
      await demo.close();
    }
  });

  test("the card menu moves a bookmark; a failed bulk tag shows its reason and retries the same ids", async ({ url }) => {
    const busy = { code: "database_busy", message: "database is locked" };
    const bridge = listProgram([{ items: range(1, 4), total: 4, next: null, since_counts: null }], {
      get_collections: [
        {
          value: [
            { id: 7, name: "Reading list", parent_id: null, color: null, icon: null, count: 0, created_at: at(0) },
            { id: 8, name: "Work", parent_id: null, color: null, icon: null, count: 0, created_at: at(0) },
          ],
        },
      ],
      update_bookmark: [{ value: { bookmark: bookmark(2, { collection_id: 7, revision: 2 }), command: 11 } }],
      bulk_update: [{ error: busy }, { value: { count: 2, changed: [1, 2], command: 12, collection: null } }],
    });
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator('[data-card="2"]').waitFor();
      await page.locator('[data-card="2"] [data-testid=card-menu-button]').click();
      await page.getByRole("menuitem", { name: "Move to", exact: true }).click();
      const find = page.getByRole("searchbox", { name: "Find a collection" });
      await find.waitFor();
      equal(await page.evaluate(() => document.activeElement?.matches("[data-menu-search]")), true, "typing goes to the search");
      await page.keyboard.type("READ");
      await page.getByRole("menuitem", { name: "Work" }).waitFor({ state: "detached" });
      await page.getByRole("menuitem", { name: "Reading list" }).click();
      await page.getByText("Moved to “Reading list”").waitFor();
      equal((await calls(page, "update_bookmark"))[0].args, { id: 2, patch: { collection: { action: "set", id: 7 } } }, "move sent");

      await page.locator('[data-card="1"]').click();
      await page.locator('[data-card="2"]').click({ modifiers: ["Shift"] });
      await page.fill("[data-testid=selection-tag]", "Later, soon");
      await page.press("[data-testid=selection-tag]", "Enter");
      const alert = page.locator("[data-testid=bulk-failure]");
      await alert.waitFor();
      expect((await alert.innerText()).includes("Couldn't add the tag “later”: the library is busy. Nothing changed."), await alert.innerText());
      await alert.getByRole("button", { name: "Try again" }).click();
      await page.getByText("Tagged “later”: 2 bookmarks").waitFor();
      const sent = (await calls(page, "bulk_update")).map((c) => [c.args.ids, c.args.change]);
      equal(sent, [[[1, 2], { action: "tag", name: "later" }], [[1, 2], { action: "tag", name: "later" }]], "same ids twice");
    } finally {
      await close();
    }
  });

  test("search typed through an input method applies only when the composition ends", async ({ url }) => {
    const bridge = listProgram([{ items: range(1, 3), total: 3, next: null, since_counts: null }]);
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator('[data-card="1"]').waitFor();
      const searched = () => page.evaluate(() => window.__calls.filter((c) => c.command === "get_bookmarks" && c.args.query.search).map((c) => c.args.query.search));
      await page.evaluate(() => {
        const field = document.querySelector("[data-search-field]");
        field.focus();
        field.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        setter.call(field, "にほ");
        field.dispatchEvent(new InputEvent("input", { bubbles: true, isComposing: true, data: "にほ" }));
      });
      await page.waitForTimeout(400);
      equal(await searched(), [], "nothing applied while composing");
      await page.evaluate(() => {
        const field = document.querySelector("[data-search-field]");
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        setter.call(field, "日本");
        field.dispatchEvent(new InputEvent("input", { bubbles: true, isComposing: true, data: "日本" }));
        field.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "日本" }));
      });
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "get_bookmarks" && c.args.query.search === "日本"));
      equal(await searched(), ["日本"], "applied once, at the end");
      await page.press("[data-search-field]", "Escape");
      equal(await page.inputValue("[data-search-field]"), "", "Escape clears the field");
    } finally {
      await close();
    }
  });

  test("typing a search asks once the typing pauses; the count says found of total, and chips clear site and tag", async ({ url }) => {
    const bridge = listProgram(
      [
        { items: range(1, 50), total: 50, next: null, since_counts: null },
        { items: range(1, 3), total: 3, next: null, since_counts: null },
      ],
      { get_tags: [{ value: [{ name: "go", count: 3 }] }] },
    );
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator('[data-card="1"]').waitFor();
      await page.evaluate(async () => {
        const field = document.querySelector("[data-search-field]");
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        for (const text of ["r", "ru", "rust"]) {
          setter.call(field, text);
          field.dispatchEvent(new InputEvent("input", { bubbles: true, data: text.at(-1) }));
          await new Promise((done) => setTimeout(done, 5));
        }
      });
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "get_bookmarks" && c.args.query.search));
      await page.waitForTimeout(300);
      const searched = await page.evaluate(() => window.__calls.filter((c) => c.command === "get_bookmarks" && c.args.query.search).map((c) => c.args.query.search));
      equal(searched, ["rust"], "one query for the typed word");
      await page.waitForFunction(() => document.querySelector("[data-testid=section-count]")?.textContent === "3 of 200");
      equal(await page.locator("[data-testid=section-count]").getAttribute("aria-live"), "polite", "announced");

      await page.locator('[data-card="1"]').getByRole("button", { name: "example.com" }).click();
      await page.getByRole("button", { name: "go", exact: true }).click();
      await page.locator("[data-testid=filter-chip-tag]").waitFor();
      equal(await page.locator("[data-testid=filter-chip-domain]").innerText(), "Site: example.com", "site chip");
      equal(await page.locator("[data-testid=filter-chip-tag]").innerText(), "#go", "tag chip");
      await page.click("[data-testid=filter-chip-domain]");
      await page.click("[data-testid=filter-chip-tag]");
      await page.locator("[data-testid=filter-chip-tag]").waitFor({ state: "detached" });
      const last = (await page.evaluate(() => window.__calls.filter((c) => c.command === "get_bookmarks"))).at(-1).args.query;
      equal([last.domain ?? null, last.tag ?? null, last.search], [null, null, "rust"], "filters cleared, search kept");
    } finally {
      await close();
    }
  });
}
