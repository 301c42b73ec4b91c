// Browser tests of what a new user meets first: edits that must not vanish, a saved link that must
// not be saved twice, keys that act on what is shown as current, focus that stays in dialogs and
// comes back, and the bars and labels of the library pane.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const collection = (id, name) => ({ id, name, color: null, icon: null, count: null, created_at: "2026-01-01T00:00:00.000Z", position: id, parent_id: null });
// A demo library of four bookmarks, the first two in "Design".
const library = () => ({
  "tessalytack.demo.v4": JSON.stringify({
    bookmarks: [1, 2, 3, 4].map((id) => bookmark(id, { collection_id: id <= 2 ? 1 : null })),
    collections: [collection(1, "Design"), collection(2, "Later")],
  }),
});
const cards = (page) => page.locator("[data-card]");

export function firstUseTests(test) {
  test("unsaved edits stay while the editor's bookmark is hidden by another section or a search", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: library() });
    try {
      await cards(page).first().click();
      await page.keyboard.press("e");
      const notes = page.locator("[data-testid=editor-notes]");
      await notes.waitFor();
      await page.waitForFunction(() => document.activeElement?.dataset.testid === "editor-notes");
      await notes.fill("a note not saved yet");
      for (const leave of [
        () => page.click("[data-testid=row-trash]"),
        () => page.click("[data-testid=row-all]").then(() => page.fill("[data-search-field]", "nothing like it")),
      ]) {
        await leave();
        await page.waitForFunction(() => !document.querySelector('[data-card="1"]'));
        equal(await notes.inputValue(), "a note not saved yet", "the editor keeps its text");
      }
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("unsaved edits wait in the editor while another page, mode or bookmark is shown; cancel lets them go", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: library() });
    try {
      const notes = page.locator("[data-testid=editor-notes]");
      const edit = async (id) => {
        await page.locator(`[data-card="${id}"] [data-testid=card-menu-button]`).click();
        await page.getByRole("menuitem", { name: "Edit" }).click();
        await notes.waitFor();
      };
      await cards(page).first().waitFor();
      await edit(1);
      await notes.fill("typed, not saved");
      await page.locator("[data-testid=editor-title]").fill("A new title");
      const leaves = [
        ["Settings", () => page.click("[data-testid=row-settings]"), () => page.click("[data-testid=row-all]")],
        ["the feeds", () => page.click("[data-testid=mode-feeds]"), () => page.click("[data-testid=mode-bookmarks]")],
        ["another bookmark", () => edit(2), () => edit(1)],
      ];
      for (const [where, leave, back] of leaves) {
        await leave();
        await back();
        await page.waitForFunction(() => document.querySelector("[data-testid=editor-notes]")?.value === "typed, not saved");
        equal(await page.locator("[data-testid=editor-title]").inputValue(), "A new title", `title after ${where}`);
      }
      await page.getByRole("button", { name: "Cancel" }).click();
      await edit(1);
      equal([await notes.inputValue(), await page.locator("[data-testid=editor-title]").inputValue()], ["", "Bookmark 1"], "after cancel");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the add dialog opens a link that is saved already, final slash or not, instead of saving it again", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: library() });
    try {
      await cards(page).first().waitFor();
      await page.keyboard.press("Control+n");
      await page.fill("[data-testid=add-link]", "https://example.com/3/");
      await page.locator("[data-testid=add-note]").getByText("Already in your library").waitFor();
      equal(await page.locator("[data-testid=add-save]").innerText(), "Show", "the button says what it does");
      await page.click("[data-testid=add-save]");
      await page.locator("[data-testid=editor-title]").waitFor();
      equal(await page.locator("[data-testid=editor-title]").inputValue(), "Bookmark 3", "the saved bookmark is open");
      equal(await page.locator("[data-testid=add-dialog]").count(), 0, "dialog closed");
      equal(await page.locator("[data-testid=row-all]").innerText(), "All\n4", "nothing added");

      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a link saved before the dialog's look has answered is shown as saved, not sent to the program again", async ({ url }) => {
    // The program keeps an address and the same one with a final "/" apart; the page holds them the same.
    const shown = { items: [1, 2, 3].map((id) => bookmark(id)), total: 3, next: null, since_counts: null };
    // Saved at once, before the dialog's own look starts, and once that look is under way.
    for (const pause of [0, 300]) {
      const bridge = listProgram([], {
        get_bookmarks: [{ value: shown }, { value: shown, delay: 600 }],
        add_bookmark: [{ value: { bookmark: bookmark(9, { url: "https://example.com/2/" }), restored: false, existing: false } }],
      });
      const { page, problems, close } = await openPage(url, { bridge });
      try {
        await cards(page).first().waitFor();
        await page.keyboard.press("Control+n");
        await page.fill("[data-testid=add-link]", "https://example.com/2/");
        if (pause > 0) await page.waitForTimeout(pause);
        await page.click("[data-testid=add-save]");
        await page.locator("[data-testid=add-note]").getByText("Already in your library").waitFor();
        equal(await page.locator("[data-testid=add-save]").innerText(), "Show", `the button then shows it (saved after ${pause} ms)`);
        equal(await page.evaluate(() => window.__calls.filter((c) => c.command === "add_bookmark").length), 0, "add_bookmark calls");
        equal(problems, [], "page problems");
      } finally {
        await close();
      }
    }
  });

  test("arrow keys move the selection with the focus, so Delete trashes the bookmark shown as current", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: library() });
    try {
      await page.click("[data-testid=view-list]");
      await cards(page).first().click();
      await page.keyboard.press("ArrowDown");
      // The focus follows on the next frame.
      await page.waitForFunction(() => document.activeElement?.closest("[data-card]")?.dataset.card === "2");
      equal(await page.locator("[data-card][aria-selected=true]").evaluateAll((e) => e.map((c) => c.dataset.card)), ["2"], "selection moved");
      await page.keyboard.press("Shift+ArrowDown");
      equal(await page.locator("[data-testid=selected-count]").innerText(), "Selected: 2", "Shift extends");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Delete");
      await page.waitForFunction(() => !document.querySelector('[data-card="2"]'));
      equal(await cards(page).evaluateAll((e) => e.map((c) => c.dataset.card)), ["1", "3", "4"], "only the current one trashed");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("Enter in a card's menu chooses the entry that has the focus, not the one Enter is the hint of", async ({ url }) => {
    // Enter is the hint of opening in the browser only while links open there.
    const { page, problems, close } = await openPage(url, { storage: { ...library(), "tessalytack.openLinks": "browser" } });
    try {
      await cards(page).first().click();
      await page.keyboard.press("Shift+F10");
      const menu = page.locator("[data-testid=card-menu]");
      await menu.waitFor();
      equal(await menu.getByRole("menuitem").first().innerText(), "Open in browser\nEnter", "the first entry and its hint");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      equal(await page.evaluate(() => document.activeElement?.textContent), "EditE", "the focused entry");
      await page.keyboard.press("Enter");
      await page.locator("[data-testid=editor]").waitFor();
      equal(await menu.count(), 0, "menu closed");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("dialogs keep the focus and give it back; the editor and quick view give it back to the card", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: library() });
    try {
      await cards(page).first().click();
      await page.keyboard.press("Control+n");
      await page.locator("[data-testid=add-dialog]").waitFor();
      for (let i = 0; i < 25; i++) await page.keyboard.press(i % 7 === 6 ? "Shift+Tab" : "Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[data-testid=add-dialog]")), "the focus stays in the dialog");
      await page.keyboard.press("Escape");
      equal(await page.locator("[data-testid=add-dialog]").count(), 0, "Escape closes it");
      await page.waitForFunction(() => document.activeElement?.closest("[data-card]")?.dataset.card === "1");

      const cases = [
        ["e", "[data-testid=editor]"],
        [" ", "[data-testid=quick-view]"],
      ];
      for (const [key, shown] of cases) {
        await page.keyboard.press(key);
        await page.locator(shown).waitFor();
        await page.keyboard.press("Escape");
        await page.waitForFunction((s) => !document.querySelector(s), shown);
        await page.waitForFunction(() => document.activeElement?.closest("[data-card]")?.dataset.card === "1");
      }
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("Left and Right in the collections tree stay in the tree", async ({ url }) => {
    const { page, close } = await openPage(url, { storage: library() });
    try {
      await cards(page).first().waitFor();
      await page.locator('[data-collection-row="1"]').focus();
      for (const key of ["ArrowRight", "ArrowLeft", "ArrowDown", "ArrowRight"]) {
        await page.keyboard.press(key);
        expect(await page.evaluate(() => !!document.activeElement?.closest("[data-collection-row]")), `${key} kept the focus in the tree`);
      }
      equal(await page.locator("[data-card][aria-selected=true]").count(), 0, "no card chosen");
    } finally {
      await close();
    }
  });

  test("Escape closes the docked editor at every window width", async ({ url }) => {
    for (const width of [900, 1100, 1280]) {
      const { page, close } = await openPage(url, { storage: library(), viewport: { width, height: 760 } });
      try {
        await cards(page).first().click();
        await page.keyboard.press("e");
        await page.locator("[data-testid=editor]").waitFor();
        await page.keyboard.press("Escape");
        await page.waitForFunction(() => !document.querySelector("[data-testid=editor]"));
      } finally {
        await close();
      }
    }
  });

  test("undoing a restore names the bookmark; the trash counts days left without a warning colour", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: library() });
    try {
      await cards(page).first().click();
      await page.keyboard.press("Delete");
      await page.click("[data-testid=row-trash]");
      const days = page.locator("[data-testid=days-left]").first();
      equal(await days.innerText(), "30 days left", "days left");
      const colour = (selector) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).color, selector);
      const danger = await page.evaluate(() => {
        const probe = Object.assign(document.createElement("span"), { className: "text-danger" });
        document.body.append(probe);
        return getComputedStyle(probe).color;
      });
      expect((await colour("[data-testid=days-left]")) !== danger, "not in the danger colour");
      await cards(page).first().locator("[data-testid=card-menu-button]").click();
      await page.getByRole("menuitem", { name: "Restore" }).click();
      await page.locator("[data-testid=notice]").getByRole("button", { name: /Undo/ }).click();
      await page.locator("[data-testid=notice]").getByText("Back in Trash: “Bookmark 1”").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("dragging cards selects no text and names the collection it is over", async ({ url }) => {
    const { page, close } = await openPage(url, { storage: library() });
    try {
      const card = cards(page).nth(2);
      await card.click();
      const from = await card.boundingBox();
      const to = await page.locator('[data-collection-row="1"]').boundingBox();
      await page.mouse.move(from.x + 30, from.y + 30);
      await page.mouse.down();
      await page.mouse.move(from.x + 60, from.y + 60, { steps: 4 });
      await page.mouse.move(to.x + 20, to.y + to.height / 2, { steps: 6 });
      equal(await page.locator("[data-testid=drag-ghost]").innerText(), "Selected: 1→ Design", "drag label");
      equal(await page.evaluate(() => window.getSelection()?.toString()), "", "no text selected");
      await page.mouse.up();
    } finally {
      await close();
    }
  });

  test("the selection bar keeps to one line with every control whole at the default width, and notices neither cover it nor take its clicks", async ({ url }) => {
    const items = [1, 2, 3].map((id) => bookmark(id));
    const bridge = listProgram([{ items, total: 3, next: null, since_counts: null }], {
      // Unanswered, so that the loaded bookmarks decide the star action.
      all_favorite: [{ error: { code: "internal", message: "not asked here" } }],
      get_bookmark_ids: [{ value: [1, 2, 3] }],
      bulk_update: [{ value: { count: 2, changed: 2, command: 7, collection: null } }],
    });
    const { page, problems, close } = await openPage(url, { bridge, viewport: { width: 1200, height: 800 } });
    try {
      await cards(page).first().click();
      await cards(page).nth(1).click({ modifiers: ["Shift"] });
      const bar = page.locator("[data-testid=selection-bar]");
      // One line at the usual width, every control whole.
      const line = await bar.evaluate((b) => {
        const box = b.getBoundingClientRect();
        const cut = [...b.querySelectorAll("button, select, input")].filter((c) => {
          const r = c.getBoundingClientRect();
          return r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom;
        });
        return { fits: b.scrollWidth <= b.clientWidth, cut: cut.map((c) => c.textContent), height: box.height };
      });
      expect(line.fits && line.cut.length === 0 && line.height < 56, `one line, every control whole: ${JSON.stringify(line)}`);
      const favourite = bar.getByRole("button", { name: "Add to Favorites", exact: true });
      const before = await favourite.boundingBox();
      await favourite.click();
      const notice = page.locator("[data-testid=notice]");
      await notice.waitFor();
      const [n, b] = [await notice.boundingBox(), await bar.boundingBox()];
      expect(n.y + n.height <= b.y, `the notice ends above the bar (${n.y + n.height} > ${b.y})`);
      const changed = [1, 2].map((id) => ({ kind: "updated", id, revision: 2, bookmark: bookmark(id, { revision: 2, is_favorite: true }) }));
      await page.evaluate((events) => window.__emit("bookmarks-changed", events), changed);
      const after = await bar.getByRole("button", { name: "Remove from Favorites" }).boundingBox();
      equal([after.x, after.width], [before.x, before.width], "the changed label keeps its place");
      await bar.getByRole("button", { name: "Clear selection" }).click();
      equal(await bar.count(), 0, "the bar took the click");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inside the program, controls whose command is not served are not offered", async ({ url }) => {
    const items = [1, 2].map((id) => bookmark(id, { triaged_at: null }));
    const counts = { total: 2, favorites: 0, inbox: 2, inbox_newest: items[0].created_at, inbox_imported: 0, trash: 0, duplicates: 0, links: 0, reading: 0, reading_unread: 0, offline: 0, feed: 0 };
    const bridge = listProgram([{ items, total: 2, next: null, since_counts: null }], { get_counts: [{ value: counts }] });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      await cards(page).first().click();
      await page.locator('[data-card="1"] [data-testid=card-menu-button]').click();
      const entries = await page.locator("[data-testid=card-menu] [role=menuitem]").allInnerTexts();
      // Refreshing one preview and saving offline are served: the card menu offers them.
      expect(entries.some((e) => e.startsWith("Save offline")), `card menu lacks Save offline: ${entries}`);
      expect(entries.some((e) => e.startsWith("Refresh preview")), `card menu lacks Refresh preview: ${entries}`);
      await page.keyboard.press("Escape");
      // Refreshing the chosen bookmarks' previews is served: the selection bar offers it.
      equal(await page.locator("[data-testid=selection-refresh]").count(), 1, "refresh in the selection bar");
      // Export is served: its controls are offered.
      equal(await page.locator("[data-testid=selection-export]").count(), 1, "export in the selection bar");
      await page.click("[data-testid=more-button]");
      const more = await page.locator("[data-testid=more-menu] [role=menuitem]").allInnerTexts();
      expect(more.some((e) => e.startsWith("Export as HTML")), `More menu: ${more}`);
      await page.keyboard.press("Escape");
      // The capture status is served: the browser connection row is offered.
      equal(await page.locator("[data-testid=row-capture]").count(), 1, "the browser connection row");
      await page.click("[data-testid=row-inbox]");
      await page.locator("[data-testid=inbox-pill]").waitFor();
      // Every command of inbox sorting is served: it is offered.
      equal(await page.locator("[data-testid=inbox-sort]").count(), 1, "inbox sorting");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("Settings has a General group: theme, start at login, close to the tray, and Quit", async ({ url }) => {
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_autostart: [{ value: true }],
      get_app_settings: [{ value: { close_to_tray: false } }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      await page.click("[data-testid=row-settings]");
      await page.getByRole("button", { name: "General" }).click();
      await page.selectOption("[data-testid=settings-theme]", "dark");
      equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark", "theme applied");
      const autostart = page.locator("[data-testid=settings-autostart]");
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-autostart]")?.checked === true);
      await autostart.click();
      const tray = page.locator("[data-testid=settings-tray]");
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-tray]")?.disabled === false);
      equal(await tray.isChecked(), false, "close to tray as the program says");
      await tray.click();
      await page.getByRole("button", { name: "Quit", exact: true }).click();
      const sent = await page.evaluate(() =>
        window.__calls.filter((c) => ["set_autostart", "set_close_to_tray", "quit_app"].includes(c.command)).map((c) => [c.command, c.args]),
      );
      equal(sent, [["set_autostart", { enabled: false }], ["set_close_to_tray", { enabled: true }], ["quit_app", {}]], "commands sent");
      await page.reload();
      await page.click("[data-testid=row-settings]");
      await page.locator("[data-testid=settings-theme]").waitFor();
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.settingsGroups")), "general", "the open group is remembered");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("dense cards show the whole site name, end long tags with an ellipsis, and mark the selection", async ({ url }) => {
    const tagged = bookmark(1, { site_name: "fieldnotes.example", tags: ["photography", "architecture", "long-exposure"] });
    const storage = { "tessalytack.demo.v4": JSON.stringify({ bookmarks: [tagged, bookmark(2)], collections: [] }), "tessalytack.view": "dense" };
    const { page, close } = await openPage(url, { storage });
    try {
      const card = page.locator('[data-card="1"]');
      await card.waitFor();
      const site = await card.getByRole("button", { name: "fieldnotes.example" }).evaluate((e) => [e.scrollWidth, e.clientWidth]);
      expect(site[0] <= site[1], `the site name is cut: ${site}`);
      const tags = await card.locator("[data-tag-filter]").evaluateAll((all) => {
        const box = all[0].parentElement.getBoundingClientRect();
        return all.map((e) => {
          const r = e.getBoundingClientRect();
          const whole = e.scrollWidth <= e.clientWidth;
          return { tag: e.textContent, ok: r.right <= box.right + 0.5 && (whole || getComputedStyle(e).textOverflow === "ellipsis") };
        });
      });
      equal(tags.filter((tag) => !tag.ok), [], "tags cut without an ellipsis");
      equal(await card.locator("[data-testid=card-check]").count(), 0, "no mark before it is chosen");
      await card.click();
      await card.locator("[data-testid=card-check]").waitFor();
    } finally {
      await close();
    }
  });
}

