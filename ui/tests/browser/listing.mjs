// Browser tests of what surrounds the list: empty states, stand-ins while loading, counts kept
// current, the link check's reloads and the starter library.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const calls = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name), command);
const emptyTitle = (page) => page.locator("[data-testid=empty-state]").getAttribute("data-empty");

export function listingTests(test) {
  test("empty states: the title names the section and query, and each way out works", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.click("[data-testid=row-favorites]");
      await page.fill("[data-search-field]", "zzz");
      await page.getByText("Nothing in Favorites for “zzz”").waitFor();
      await page.click("[data-testid=empty-searchEverywhere]");
      await page.getByText("Nothing found for “zzz”").waitFor();
      equal(await page.locator("[data-testid=section-title]").innerText(), "Bookmarks", "section after search everywhere");
      equal(await page.inputValue("[data-search-field]"), "zzz", "search kept");
      await page.click("[data-testid=empty-resetSearch]");
      await page.locator("[data-card]").first().waitFor();
      equal(await page.inputValue("[data-search-field]"), "", "search cleared");

      const cases = [
        ["[data-testid=row-trash]", "empty.trash", []],
        ["[data-testid=collection-4]", "empty.emptyCollection", ["add"]],
      ];
      await page.evaluate(() => localStorage.setItem("tessalytack.demo.v4", JSON.stringify({ bookmarks: [], collections: [{ id: 4, name: "Later", color: null, icon: null, count: 0, created_at: "2026-01-01T00:00:00Z", position: 0, parent_id: null }], starter_links: [] })));
      await page.reload();
      for (const [row, title, buttons] of cases) {
        await page.click(row);
        await page.waitForFunction((t) => document.querySelector("[data-testid=empty-state]")?.dataset.empty === t, title);
        const shown = await page.locator("[data-testid=empty-state] button").evaluateAll((els) => els.map((e) => e.dataset.testid));
        equal(shown, buttons.map((b) => `empty-${b}`), `${title} buttons`);
      }
      await page.click("[data-testid=empty-add]");
      await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.surface === "add");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a slow first page shows eight stand-ins until it arrives", async ({ url }) => {
    const page1 = { items: [bookmark(1)], total: 1, next: null, since_counts: null };
    const bridge = listProgram([page1]);
    bridge.get_bookmarks = [{ value: page1, delay: 900 }];
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator("[data-placeholder]").first().waitFor();
      equal(await page.locator("[data-placeholder]").count(), 8, "stand-ins");
      await page.locator('[data-card="1"]').waitFor();
      equal(await page.locator("[data-placeholder]").count(), 0, "stand-ins gone");
    } finally {
      await close();
    }
  });

  test("changes beyond the loaded pages: one count query and one catalog reload for a burst, and the next page shows them", async ({ url }) => {
    const items = Array.from({ length: 100 }, (_, i) => bookmark(i + 1));
    const first = { items, total: 150, next: { at: items[99].created_at, id: 100 }, since_counts: [0, 0, 150] };
    const second = { items: Array.from({ length: 50 }, (_, i) => bookmark(i + 101)), total: null, next: null, since_counts: null };
    const bridge = listProgram([first, { items: [bookmark(1)], total: 149, next: null, since_counts: [0, 0, 149] }, second]);
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator('[data-card="1"]').waitFor();
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "get_collections"));
      const catalog = (await calls(page, "get_collections")).length;
      const later = (id) => bookmark(id, { revision: 2, title: `Newer ${id}`, is_favorite: true });
      await page.evaluate((events) => events.forEach((e) => window.__emit("bookmark-changed", e)), [
        { kind: "updated", id: 140, revision: 2, bookmark: later(140) },
        { kind: "deleted", id: 141, revision: 2, bookmark: null },
        { kind: "updated", id: 142, revision: 2, bookmark: later(142) },
      ]);
      await page.waitForFunction(() => window.__calls.filter((c) => c.command === "get_bookmarks").length === 2);
      await page.waitForTimeout(400);
      const asked = (await calls(page, "get_bookmarks")).map((c) => c.args.query);
      equal(asked.length, 2, "one count query for three events");
      equal([asked[1].limit, asked[1].after ?? null, Array.isArray(asked[1].since)], [1, null, true], "count query");
      equal((await calls(page, "get_collections")).length, catalog + 1, "one catalog reload for the burst");

      // The next page was read before the changes: their newer copies show, the deleted one stays out.
      const toEnd = () => page.evaluate(() => document.querySelector("[data-testid=card-list]").scrollTo({ top: 1e7 }));
      await toEnd();
      await page.locator('[data-card="101"]').waitFor({ state: "attached" });
      await toEnd();
      await page.locator('[data-card="150"]').waitFor({ state: "attached" });
      equal(await page.locator('[data-card="140"] [data-card-title]').innerText(), "Newer 140", "newer copy");
      equal(await page.locator('[data-card="141"]').count(), 0, "deleted stays out");
    } finally {
      await close();
    }
  });

  test("a failed catalog load shows its reason over the list, and retry reloads list and catalog", async ({ url }) => {
    const busy = { code: "database_busy", message: "database is locked" };
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_tags: [{ error: busy }, { value: [] }],
    });
    const { page, close } = await openPage(url, { bridge });
    try {
      const banner = page.locator("[data-testid=list-error]");
      await banner.waitFor();
      await page.locator('[data-card="1"]').waitFor();
      const pages = (await calls(page, "get_bookmarks")).length;
      await banner.getByRole("button", { name: "Try again" }).click();
      await banner.waitFor({ state: "detached" });
      equal([(await calls(page, "get_tags")).length, (await calls(page, "get_bookmarks")).length], [2, pages + 1], "both asked again");
    } finally {
      await close();
    }
  });

  test("a link check that ends on its own reloads the catalog and says how many links need a look", async ({ url }) => {
    const counts = { total: 1, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 3, reading: 0, reading_unread: 0, offline: 0, feed: 0 };
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], { get_counts: [{ value: counts }] });
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator('[data-card="1"]').waitFor();
      const before = (await calls(page, "get_collections")).length;
      const emit = (payload) => page.evaluate((p) => window.__emit("link-check", p), payload);
      await emit({ state: "running", done: 1, total: 5, eta_seconds: 1, written: true, error: null });
      await emit({ state: "running", done: 2, total: 5, eta_seconds: 1, written: true, error: null });
      await page.waitForTimeout(300);
      equal((await calls(page, "get_collections")).length, before, "no reload before 2 s");
      await page.waitForFunction((n) => window.__calls.filter((c) => c.command === "get_collections").length === n + 1, before, { timeout: 4000 });
      await emit({ state: "idle", done: 5, total: 5, eta_seconds: null, written: true, error: null });
      const notice = page.locator("[data-testid=notice]");
      await notice.getByText("The link check is done. Links to look at: 3").waitFor();
      await notice.getByRole("button", { name: "Show" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.page === "links");
      expect((await calls(page, "get_collections")).length >= before + 2, "reloaded when the check stopped");
    } finally {
      await close();
    }
  });

  test("a library that was never given anything gets the starter library in the interface language", async ({ url }) => {
    const storage = { "tessalytack.demo.v4": JSON.stringify({ bookmarks: [], collections: [] }) };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.waitForFunction(() => document.querySelectorAll("[data-card]").length === 5);
      for (const name of ["Development", "Design", "Articles"]) await page.getByTestId("sidebar").getByText(name, { exact: true }).first().waitFor();
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.importBanner")), "show", "import offer");
      await page.reload();
      await page.waitForFunction(() => document.querySelectorAll("[data-card]").length === 5);
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("toolbar extras: the More menu, sub-collection chips with their switch, and the inbox pill", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.click("[data-testid=more-button]");
      const menu = page.locator("[data-testid=more-menu]");
      equal(await menu.locator("[role=menuitem]").allInnerTexts(), ["Import a file…", "Export as HTML", "Export as JSON", "Export as CSV", "Shared list…", "Find duplicates\n0", "Check links\n0"], "entries");
      await menu.getByText("Export as HTML").click();
      await page.locator("[data-testid=notice]").getByText(/^6 bookmarks saved to tessaly-tack-.*\.html$/).waitFor();
      await page.click("[data-testid=more-button]");
      await menu.getByText("Check links").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.page === "links");

      await page.click("[data-testid=row-inbox]");
      const pill = page.locator("[data-testid=inbox-pill]");
      await pill.getByText("2 links wait in the Inbox").waitFor();
      equal(await pill.locator("span[aria-hidden] > span").count(), 2, "thumbnails of the waiting links");

      await page.click("[data-testid=collection-1]");
      await page.locator("[data-testid=collection-1]").click({ button: "right" });
      await page.getByRole("menuitem", { name: "New collection inside" }).click();
      const dialog = page.locator("[data-testid=collection-dialog]");
      await dialog.locator("input").fill("Inner");
      await dialog.getByRole("button", { name: "Create" }).click();
      const chip = page.locator("[data-testid=sub-collections] button");
      await chip.getByText("Inner").waitFor();
      await page.check("[data-testid=only-collection]");
      await page.waitForFunction(() => document.querySelector("[data-testid=only-collection]")?.checked);
      await chip.getByText("Inner").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=section-title]")?.textContent === "Inner");
      equal(await page.locator("[data-testid=sub-collections]").count(), 0, "no chips without sub-collections");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("selection by pointer: the rubber band, dragging onto the sidebar, hidden ids and a new collection", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.click("[data-testid=view-list]");
      const cards = page.locator("[data-card]");
      const ids = await cards.evaluateAll((els) => els.map((e) => Number(e.dataset.card)));
      const box = async (id) => page.locator(`[data-card="${id}"]`).boundingBox();
      const last = await box(ids[5]);
      const band = async (from, to, modifier) => {
        if (modifier) await page.keyboard.down(modifier);
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(to.x, to.y, { steps: 4 });
        await page.mouse.up();
        if (modifier) await page.keyboard.up(modifier);
      };
      const below = { x: last.x + 200, y: last.y + last.height + 30 };
      const fifth = await box(ids[4]);
      await band(below, { x: below.x + 50, y: fifth.y + 20 });
      equal(await page.locator("[data-testid=selected-count]").innerText(), "Selected: 2", "band over two rows");
      const first = await box(ids[0]);
      await page.evaluate(() => document.querySelector("[data-testid=card-list]").scrollTo({ top: 1e6 }));
      await band(below, { x: below.x + 50, y: below.y + 5 }, "Control");
      equal(await page.locator("[data-testid=selected-count]").innerText(), "Selected: 2", "a short band with Ctrl keeps the selection");
      await page.mouse.click(below.x, below.y);
      equal(await page.locator("[data-testid=selection-bar]").count(), 0, "a press on empty space clears");

      await page.locator(`[data-card="${ids[0]}"]`).click({ position: { x: first.width - 200, y: 30 } });
      await page.locator(`[data-card="${ids[1]}"]`).click({ position: { x: first.width - 200, y: 30 }, modifiers: ["Control"] });
      equal(await page.locator("[data-testid=selected-count]").innerText(), "Selected: 2", "two chosen by clicks");
      const reading = await page.locator("[data-testid=row-reading]").boundingBox();
      await page.mouse.move(first.x + first.width - 200, first.y + 30);
      await page.mouse.down();
      await page.mouse.move(reading.x + 20, reading.y + reading.height / 2, { steps: 6 });
      const ghost = page.locator("[data-testid=drag-ghost]");
      await ghost.waitFor();
      equal(await ghost.innerText(), "Selected: 2→ Add to Reading", "ghost names the target");
      await page.mouse.up();
      await page.locator("[data-testid=notice]").getByText("Added to Reading: 2 bookmarks").waitFor();
      equal(await page.locator("[data-testid=drag-ghost]").count(), 0, "ghost gone");

      await page.fill("[data-search-field]", (await page.locator(`[data-card="${ids[0]}"] [data-card-title]`).innerText()).slice(0, 12));
      await page.locator("[data-testid=selection-hidden]").getByText("1 of 2 selected are hidden by the search or filters").waitFor();
      await page.fill("[data-search-field]", "");

      await page.selectOption("[data-testid=selection-move]", "new");
      const field = page.locator("[data-testid=new-collection-field] input");
      await field.waitFor();
      equal(await page.locator("[data-testid=new-collection-count]").innerText(), "2", "how many it takes");
      await page.locator("[data-testid=new-collection-field]").getByText("Enter to create · Esc to cancel").waitFor();
      // Enter with no name leaves without creating anything.
      await field.fill("  ");
      await field.press("Enter");
      await field.waitFor({ state: "detached" });
      await page.selectOption("[data-testid=selection-move]", "new");
      await field.waitFor();
      await field.fill("Picked");
      await field.press("Enter");
      await page.locator("[data-testid=notice]").getByText("Moved to “Picked”: 2 bookmarks").waitFor();
      await page.getByTestId("collection-tree").getByText("Picked").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("keys and pointer: Tab starts in the page, a card is one Tab stop with arrows inside, dragging a card drags it", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      const cards = page.locator("[data-card]");
      await cards.first().waitFor();
      const active = () => page.evaluate(() => {
        const e = document.activeElement;
        return { window: e?.hasAttribute("data-window-button") ?? false, card: e?.closest("[data-card]")?.getAttribute("data-card") ?? null, self: e?.hasAttribute("data-card") ?? false };
      });
      await page.keyboard.press("Tab");
      equal((await active()).window, false, "the first Tab stop is in the page, not a window button");
      // Walk the Tab order once round: each card shows up as one stop at most.
      const stops = await page.evaluate(() =>
        [...document.querySelectorAll("a[href], button, input, select, textarea, [tabindex]")]
          .filter((e) => e.tabIndex >= 0 && !e.disabled && e.closest("[data-card]"))
          .map((e) => e.closest("[data-card]").getAttribute("data-card")),
      );
      equal(stops.length, new Set(stops).size, `one Tab stop per card (${stops})`);
      equal(await page.locator("[data-window-button]").evaluateAll((buttons) => buttons.filter((b) => b.tabIndex >= 0).length), 0, "window buttons take no Tab stop");

      // Inside a card, Left and Right walk its own controls.
      const id = await cards.first().getAttribute("data-card");
      await page.locator(`[data-card="${id}"] [data-control]`).first().focus();
      const before = await page.evaluate(() => document.activeElement?.outerHTML);
      await page.keyboard.press("ArrowRight");
      const after = await active();
      equal(after.card, id, "still in the same card");
      expect(after.self === false && (await page.evaluate(() => document.activeElement?.outerHTML)) !== before, "on the next control of the card");

      // A press on a card that is not selected, moved, drags that card instead of selecting text.
      await page.click("[data-testid=view-list]");
      const second = await cards.nth(1).boundingBox();
      const reading = await page.locator("[data-testid=row-reading]").boundingBox();
      await page.mouse.move(second.x + second.width - 200, second.y + 30);
      await page.mouse.down();
      await page.mouse.move(reading.x + 20, reading.y + reading.height / 2, { steps: 6 });
      const ghost = page.locator("[data-testid=drag-ghost]");
      await ghost.waitFor();
      equal(await ghost.innerText(), "Selected: 1→ Add to Reading", "ghost names the one card");
      equal(await page.evaluate(() => window.getSelection()?.toString() ?? ""), "", "no text selected");
      await page.mouse.up();
      await page.locator("[data-testid=notice]").getByText("Added to Reading").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("quick view walks the selection from its anchor; saving offline marks the card, and the program offers it", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      const ids = await page.locator("[data-card]").evaluateAll((els) => els.map((e) => Number(e.dataset.card)));
      const sheet = page.locator("[data-testid=quick-view]");
      await page.locator(`[data-card="${ids[1]}"]`).focus();
      await page.keyboard.press(" ");
      equal(await sheet.getAttribute("data-bookmark"), String(ids[1]), "Space on a card shows it");
      await sheet.locator("[data-testid=reader-article] [data-testid=reader-body] p").first().waitFor();
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });

      await page.locator(`[data-card="${ids[0]}"] [data-cover], [data-card="${ids[0]}"] img`).first().click();
      await page.locator(`[data-card="${ids[2]}"] [data-cover], [data-card="${ids[2]}"] img`).first().click({ modifiers: ["Control"] });
      await page.click("[data-testid=selection-read]");
      equal([await sheet.getAttribute("data-bookmark"), await page.locator("[data-testid=quick-view-position]").innerText()], [String(ids[2]), "2 of 2"], "starts at the last selected");
      await page.keyboard.press("ArrowLeft");
      equal(await sheet.getAttribute("data-bookmark"), String(ids[0]), "previous in list order");
      await page.click("[data-testid=quick-view-offline]");
      await page.locator("[data-testid=notice]").getByText("Saved offline").waitFor();
      await page.keyboard.press("Escape");
      await page.locator(`[data-card="${ids[0]}"] [data-testid=offline-mark]`).waitFor();
      await page.locator(`[data-card="${ids[0]}"]`).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Remove offline copy" }).click();
      await page.locator("[data-testid=notice]").getByText("Offline copy removed").waitFor();
      await page.locator(`[data-card="${ids[0]}"] [data-testid=card-save-offline]`).waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }

    // Inside the program, which serves the reader fetch and the offline copies, the card offers saving offline.
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }]);
    const program = await openPage(url, { bridge, onlyServed: true });
    try {
      await program.page.locator('[data-card="1"]').waitFor();
      equal(await program.page.locator('[data-card="1"] [data-testid=card-save-offline]').count(), 1, "the save-offline button");
    } finally {
      await program.close();
    }
  });
}
