// Browser tests of the sidebar's collection tree: broken parent chains, the depth rule in the
// move menu, Alt+arrows, dragging, the style picker and a refused move.
import { equal, expect, openPage } from "./harness.mjs";
import { listProgram } from "./library.mjs";

const collection = (id, name, parent_id = null, extra = {}) => ({
  id, name, parent_id, color: null, icon: null, count: 0, created_at: "2026-01-01T00:00:00Z", position: id, ...extra,
});
const demoWith = (collections) => ({ "tessalytack.demo.v4": JSON.stringify({ bookmarks: [], collections }) });
const order = (page) =>
  page.locator("[data-collection-row]").evaluateAll((rows) => rows.map((r) => `${r.dataset.depth}:${r.querySelector("[data-collection-name]").textContent}`));
const menuEntries = (page) =>
  page.locator("[data-testid=move-menu] [role=menuitem]").evaluateAll((items) => items.map((i) => `${i.textContent}${i.disabled ? " (refused)" : ""}`));
const row = (page, id) => page.locator(`[data-collection-row="${id}"]`);

export function collectionTests(test) {
  test("collections: a row's menu mark is drawn whenever its button shows, under the pointer or with the focus", async ({ url }) => {
    const storage = demoWith([collection(1, "Work"), collection(2, "Home")]);
    const { page, problems, close } = await openPage(url, { storage });
    // Whether the button can be seen, and whether its mark is drawn.
    const state = (id) =>
      page.evaluate((id) => {
        const button = document.querySelector(`[data-collection-row="${id}"] button`);
        return `${getComputedStyle(button).opacity === "1" ? "shown" : "hidden"}, ${button.querySelector("svg") ? "drawn" : "not drawn"}`;
      }, id);
    try {
      await row(page, 2).waitFor();
      equal(await state(1), "hidden, not drawn", "at rest");
      const box = await row(page, 1).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-collection-row="1"] button')).opacity === "1");
      equal(await state(1), "shown, drawn", "under the pointer");
      equal(await state(2), "hidden, not drawn", "the other row");
      const other = await row(page, 2).boundingBox();
      await page.mouse.move(other.x + other.width / 2, other.y + other.height / 2);
      await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-collection-row="1"] button')).opacity !== "1");
      equal([await state(1), await state(2)], ["hidden, not drawn", "shown, drawn"], "the pointer moved on");
      await page.mouse.move(0, 0);
      await row(page, 1).locator("button").focus();
      equal(await state(1), "shown, drawn", "with the focus");
      await row(page, 1).focus();
      equal(await state(1), "hidden, not drawn", "the focus moved on");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("collections: broken parent chains show at the top level, and the move menu keeps to three levels", async ({ url }) => {
    const storage = demoWith([
      collection(1, "Work"), collection(2, "Clients", 1), collection(3, "Acme", 2),
      collection(4, "Loop A", 5), collection(5, "Loop B", 4), collection(6, "Orphan", 99), collection(7, "Home"),
    ]);
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await row(page, 1).waitFor();
      equal(await order(page), ["0:Work", "1:Clients", "2:Acme", "0:Home", "0:Loop A", "0:Loop B", "0:Orphan"], "tree");

      await row(page, 1).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Move to" }).click();
      equal(await menuEntries(page), ["Top level", "Home (refused)", "Loop A (refused)", "Loop B (refused)", "Orphan (refused)"], "a three-level subtree");
      await page.keyboard.press("Escape");

      await row(page, 7).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Move to" }).click();
      equal(await menuEntries(page), ["Top level", "Work", "Clients", "Acme (refused)", "Loop A", "Loop B", "Orphan"], "a leaf");
      await page.getByRole("menuitem", { name: "Clients" }).click();
      await page.waitForFunction(() => document.querySelector('[data-collection-row="7"]')?.dataset.depth === "2");
      equal(await order(page), ["0:Work", "1:Clients", "2:Acme", "2:Home", "0:Loop A", "0:Loop B", "0:Orphan"], "moved by menu");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("collections: Alt+arrows and dragging move a collection, and each move is announced", async ({ url }) => {
    const storage = demoWith([collection(1, "A"), collection(2, "B"), collection(3, "C")]);
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await row(page, 3).waitFor();
      await row(page, 3).focus();
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(() => document.querySelectorAll("[data-collection-row]")[1]?.dataset.collectionRow === "3");
      equal(await page.evaluate(() => document.activeElement?.dataset.collectionRow), "3", "focus stays on the moved row");
      await page.getByText("Moved “C” to the top level, 2 of 3").waitFor({ state: "attached" });
      await page.keyboard.press("Alt+ArrowRight");
      await page.waitForFunction(() => document.querySelector('[data-collection-row="3"]')?.dataset.depth === "1");
      await page.getByText("Moved “C” into “A”, 1 of 1").waitFor({ state: "attached" });
      await page.keyboard.press("Alt+ArrowRight");
      await page.keyboard.press("Alt+ArrowLeft");
      await page.waitForFunction(() => document.querySelector('[data-collection-row="3"]')?.dataset.depth === "0");
      equal(await order(page), ["0:A", "0:C", "0:B"], "out of its parent, right after it");

      // Drag B into the middle of A.
      const from = await row(page, 2).boundingBox();
      const to = await row(page, 1).boundingBox();
      await page.mouse.move(from.x + 30, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(to.x + 30, to.y + to.height / 2, { steps: 6 });
      equal(await page.locator("[data-testid=drag-ghost]").innerText(), "B\nInto “A”", "drop hint");
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('[data-collection-row="2"]')?.dataset.depth === "1");
      equal(await order(page), ["0:A", "1:B", "0:C"], "dropped into A");

      // Escape cancels a drag.
      const c = await row(page, 3).boundingBox();
      await page.mouse.move(c.x + 30, c.y + c.height / 2);
      await page.mouse.down();
      await page.mouse.move(to.x + 30, to.y + 2, { steps: 4 });
      await page.keyboard.press("Escape");
      await page.mouse.up();
      equal(await page.locator("[data-testid=drag-ghost]").count(), 0, "ghost gone");
      equal(await order(page), ["0:A", "1:B", "0:C"], "nothing moved");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("collections: a refused move puts the tree back with the reason; the style picker sends each choice", async ({ url }) => {
    const busy = { code: "database_busy", message: "database is locked" };
    const bridge = listProgram([{ items: [], total: 0, next: null, since_counts: null }], {
      get_collections: [{ value: [collection(1, "A"), collection(2, "B")] }],
      move_collection: [{ error: busy, delay: 1000 }],
      set_collection_style: [{ value: null }],
    });
    const { page, close } = await openPage(url, { bridge });
    try {
      await row(page, 2).waitFor();
      await row(page, 2).focus();
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(() => document.querySelector("[data-collection-row]")?.dataset.collectionRow === "2");
      await page.getByText("Another program is using the library. Try again in a few seconds.").waitFor();
      equal(await order(page), ["0:A", "0:B"], "back as it was");
      equal(
        await page.evaluate(() => window.__calls.filter((c) => c.command === "move_collection").map((c) => c.args)),
        [{ id: 2, parent: null, before: 1 }],
        "move sent",
      );

      await row(page, 1).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Icon and colour" }).click();
      const picker = page.locator("[data-testid=style-picker]");
      await picker.getByRole("radio", { name: "Green" }).click();
      await picker.locator('[data-icon-choice="rocket"]').click();
      await picker.locator("[data-testid=emoji-field]").fill("🍕 pizza 🌿");
      const styles = () => page.evaluate(() => window.__calls.filter((c) => c.command === "set_collection_style").map((c) => c.args));
      await page.waitForFunction(() => window.__calls.filter((c) => c.command === "set_collection_style").length === 3);
      const sent = await styles();
      equal(sent[0], { id: 1, color: "green", icon: null }, "colour keeps the icon");
      equal(sent.map((s) => s.icon), [null, "rocket", "🌿"], "icons, the last typed emoji");
      for (const key of ["Tab", "Tab", "Shift+Tab", "Tab", "Tab", "Tab"]) await page.keyboard.press(key);
      expect(await picker.evaluate((p) => p.contains(document.activeElement)), "Tab stays in the picker");
      await page.keyboard.press("Escape");
      equal(await picker.count(), 0, "closed");
      equal(await page.evaluate(() => document.activeElement?.dataset.collectionRow), "1", "focus back on the row");
      expect((await page.locator('[data-collection-row="1"] [data-icon]').count()) === 1, "an icon is drawn");
    } finally {
      await close();
    }
  });

  test("collections: create inside, then deleting the open collection names its child and returns to All", async ({ url }) => {
    const storage = demoWith([collection(1, "Work"), collection(2, "Home")]);
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await row(page, 1).waitFor();
      const all = await page.locator("[data-testid=section-title]").innerText();
      await row(page, 1).click({ button: "right" });
      await page.getByRole("menuitem", { name: "New collection inside" }).click();
      const dialog = page.locator("[data-testid=collection-dialog]");
      equal(await dialog.locator("h2").innerText(), "New collection in “Work”", "dialog title");
      await dialog.locator("input").fill("  Clients ");
      await dialog.getByRole("button", { name: "Create" }).click();
      await page.locator('[data-collection-row="3"][data-depth="1"]').waitFor();
      equal(await dialog.count(), 0, "dialog closed");

      await row(page, 1).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=section-title]")?.textContent === "Work");
      await row(page, 1).focus();
      await page.keyboard.press("Shift+F10");
      await page.getByRole("menuitem", { name: "Delete…" }).click();
      const confirm = page.locator("[data-testid=delete-collection]");
      expect((await confirm.innerText()).includes("“Clients” moves up a level, with everything inside it."), await confirm.innerText());
      await confirm.getByRole("button", { name: "Delete" }).click();
      await page.waitForFunction((title) => document.querySelector("[data-testid=section-title]")?.textContent === title, all);
      await page.waitForFunction(() => !document.querySelector('[data-collection-row="1"]'));
      equal((await order(page)).sort(), ["0:Clients", "0:Home"], "the child moved up");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("collections: the narrow strip shows the top level only, and dragging reorders it", async ({ url }) => {
    const storage = demoWith([collection(1, "A"), collection(2, "A1", 1), collection(3, "B"), collection(4, "C")]);
    const { page, problems, close } = await openPage(url, { storage, viewport: { width: 999, height: 700 } });
    try {
      const strip = page.locator("[data-strip-collection]");
      await strip.first().waitFor();
      const names = () => strip.evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label")));
      equal(await names(), ["A", "B", "C"], "top level only");
      const drag = async (id, targetId, fraction) => {
        const from = await page.locator(`[data-strip-collection="${id}"]`).boundingBox();
        const to = await page.locator(`[data-strip-collection="${targetId}"]`).boundingBox();
        await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
        await page.mouse.down();
        await page.mouse.move(to.x + to.width / 2, to.y + to.height * fraction, { steps: 6 });
        await page.mouse.up();
      };
      await drag(1, 3, 0.75);
      await page.waitForFunction(() => [...document.querySelectorAll("[data-strip-collection]")].map((b) => b.ariaLabel).join() === "B,A,C");
      await page.getByText("Moved “A” to the top level, 2 of 3").waitFor({ state: "attached" });
      await drag(4, 3, 0.25);
      await page.waitForFunction(() => [...document.querySelectorAll("[data-strip-collection]")].map((b) => b.ariaLabel).join() === "C,B,A");
      const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).collections.find((c) => c.id === 2).parent_id);
      equal(kept, 1, "the child stays with its parent");
      await page.locator('[data-strip-collection="3"]').click();
      await page.waitForFunction(() => document.querySelector('[data-strip-collection="3"]')?.getAttribute("aria-current") === "page");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("tags: the sidebar orders them by use then by number-aware name; settings lists cleaned names and reloads them", async ({ url }) => {
    const cleaned = (key, parts, now) => ({ key, at: "2026-01-01T00:00:00Z", action: "renamed", parts, now_named: now, bookmarks: 2 });
    const first = [cleaned("tag_cleanup/2", [{ text: "news", unseen: false }, { text: "U+200B", unseen: true }], "news")];
    const second = [...first, cleaned("tag_cleanup/1", [{ text: "U+00AD", unseen: true }], null)];
    const bridge = listProgram([{ items: [], total: 0, next: null, since_counts: null }], {
      get_tags: [{ value: [{ id: 1, name: "b", count: 1 }, { id: 2, name: "v10", count: 2 }, { id: 3, name: "v9", count: 2 }] }],
      get_cleaned_tags: [{ value: first }, { value: second }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      const chips = page.locator("[data-testid=sidebar] section button[aria-pressed]");
      await chips.first().waitFor();
      equal(await chips.allInnerTexts(), ["v9", "v10", "b"], "tag order");
      await page.click("[data-testid=row-settings]");
      await page.click("[data-testid=settings-group-storage] > button");
      const row = page.locator("[data-testid=cleaned-tags]");
      await row.waitFor();
      expect((await row.innerText()).includes("Tessaly Tack tidied 1 tag name"), await row.innerText());
      await row.getByRole("button", { name: "Show" }).click();
      equal(await row.locator("[data-cleaned-tag] code").allInnerTexts(), ["U+200B"], "invisible character marked");
      await page.evaluate(() => window.__emit("library-invalidated", null));
      await row.getByText("Tessaly Tack tidied 2 tag names").waitFor();
      equal((await row.locator('[data-cleaned-tag="tag_cleanup/1"]').innerText()).replace(/\s+/g, " "), "U+00AD → nothing left, removed", "emptied name");
      await row.getByRole("button", { name: "Hide" }).click();
      equal(await row.locator("[data-cleaned-tag]").count(), 0, "hidden");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("collections: a long tree draws only the rows in view, and the keyboard, dragging and a reader still reach every row", async ({ url }) => {
    // 100 top-level collections, each with two children: 300 rows.
    const many = [];
    for (let top = 1; top <= 298; top += 3)
      many.push(collection(top, `Top ${top}`), collection(top + 1, `Child ${top + 1}`, top), collection(top + 2, `Child ${top + 2}`, top));
    const { page, problems, close } = await openPage(url, { storage: demoWith(many) });
    const focused = () => page.evaluate(() => document.activeElement?.dataset.collectionRow ?? null);
    // Whether a row is drawn and lies inside the sidebar's view.
    const inView = (id) =>
      page.evaluate((id) => {
        const element = document.querySelector(`[data-collection-row="${id}"]`);
        const view = document.querySelector("[data-sidebar-scroll]").getBoundingClientRect();
        const box = element?.getBoundingClientRect();
        return !!box && box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
      }, id);
    try {
      await row(page, 1).waitFor();
      const drawn = await page.locator("[data-collection-row]").count();
      expect(drawn > 10 && drawn < 80, `${drawn} of 300 rows drawn`);
      equal(
        await page.locator('[data-collection-row="1"], [data-collection-row="3"]').evaluateAll((rows) =>
          rows.map((r) => [r.getAttribute("aria-level"), r.getAttribute("aria-posinset"), r.getAttribute("aria-setsize")]),
        ),
        [["1", "1", "100"], ["2", "2", "2"]],
        "each row's place in the whole tree",
      );

      await row(page, 1).focus();
      await page.keyboard.press("End");
      await page.waitForFunction(() => document.activeElement?.dataset.collectionRow === "300");
      expect(await inView(300), "the last row is brought into view");
      equal(
        await row(page, 300).evaluate((r) => [r.getAttribute("aria-level"), r.getAttribute("aria-posinset"), r.getAttribute("aria-setsize")]),
        ["2", "2", "2"],
        "the last row's place",
      );
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("ArrowUp");
      equal(await focused(), "298", "Up from the end");
      await page.keyboard.press("F2");
      await page.locator("[data-testid=rename-field]").fill("Last top");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector('[data-collection-row="298"] [data-collection-name]')?.textContent === "Last top");
      equal(await focused(), "298", "focus back on the renamed row");
      await page.keyboard.press("Home");
      await page.waitForFunction(() => document.activeElement?.dataset.collectionRow === "1");
      expect(await inView(1), "the first row is brought into view");
      expect((await row(page, 300).count()) === 0, "the far end is no longer drawn");

      // Scrolled to the end by the wheel, a row there is dragged into the one above it.
      const sidebar = await page.locator("[data-sidebar-scroll]").boundingBox();
      await page.mouse.move(sidebar.x + 60, sidebar.y + sidebar.height / 2);
      for (let i = 0; i < 40 && !(await inView(300)); i++) await page.mouse.wheel(0, 800);
      expect(await inView(300), "the wheel reaches the last row");
      const from = await row(page, 298).boundingBox();
      const to = await row(page, 295).boundingBox();
      await page.mouse.move(from.x + 30, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(to.x + 30, to.y + to.height / 2, { steps: 6 });
      equal(await page.locator("[data-testid=drag-ghost]").innerText(), "Last top\nInto “Top 295”", "drop hint");
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('[data-collection-row="298"]')?.dataset.depth === "1");
      equal(await row(page, 300).getAttribute("data-depth"), "2", "its children went with it");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
