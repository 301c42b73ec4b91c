#!/usr/bin/env node
// The browser suite: the built page in headless Chromium, on the demo store and on a fake bridge.
import { existsSync } from "node:fs";
import { CHROMIUM, DIST, equal, expect, lastShown, openPage, screenshotPath, serve } from "./harness.mjs";
import { addingTests } from "./adding.mjs";
import { collectionTests } from "./collections.mjs";
import { firstUseTests } from "./firstuse.mjs";
import { libraryTests } from "./library.mjs";
import { listingTests } from "./listing.mjs";
import { servingTests } from "./serving.mjs";
import { sortingTests } from "./sorting.mjs";
import { duplicatesTests } from "./duplicates.mjs";
import { linksTests } from "./links.mjs";
import { readingTests } from "./reading.mjs";
import { feedsTests } from "./feeds.mjs";
import { restoreTests, transferTests } from "./transfer.mjs";
import { settingsTests } from "./settings.mjs";
import { connectionTests } from "./connections.mjs";
import { backupTests } from "./backups.mjs";
import { listTests } from "./lists.mjs";
import { notificationTests } from "./notifications.mjs";
import { syncTests } from "./sync.mjs";

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

const failed = (code, extra = {}) => ({
  state: "failed",
  code,
  detail: "database is locked",
  database: "/home/a/.local/share/Tessaly/Tack/tessalytack.db",
  folder: "/home/a/.local/share/Tessaly/Tack",
  backup: null,
  schema: null,
  supported: 15,
  version: "0.1.0",
  ...extra,
});
const READY = { state: "ready", damaged: false, moved_aside: null };
const OPENING = { state: "opening" };
const DESKTOP = { native_frame: false, linux: true, left: [], right: ["minimize", "maximize", "close"], tray: true, appimage: false };
const EMPTY_PAGE = { items: [], total: 0, next: null, since_counts: null };
const program = (extra = {}) => ({
  get_desktop: [{ value: DESKTOP }],
  get_bookmarks: [{ value: EMPTY_PAGE }],
  get_counts: [{ value: { total: 0, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 0, reading: 0, reading_unread: 0, offline: 0, feed: 0 } }],
  get_collections: [{ value: [] }],
  get_tags: [{ value: [] }],
  get_capture_status: [{ value: { state: "none", browsers: [], last_capture: null, days_silent: null, problem: null, detail: null, protocol: 2, system: "linux" } }],
  "shell:window.isMaximized": [{ value: false }],
  ...extra,
});
const calls = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name), command);
const text = (page, selector) => page.locator(selector).innerText();

test("the demo library shows its samples and the sidebar counts", async ({ url }) => {
  const { page, problems, close } = await openPage(url);
  try {
    await page.locator("[data-card]").first().waitFor();
    equal(await page.locator("[data-card]").count(), 6, "cards");
    equal(await text(page, "[data-testid=section-title]"), "Bookmarks", "section");
    expect((await text(page, "[data-testid=row-inbox]")).includes("2"), "inbox badge shows 2");
    expect((await text(page, "[data-testid=window-bar]")).includes("Demo in the browser"), "demo label in the bar");
    equal(await page.evaluate(() => document.documentElement.lang), "en", "document language");
    equal(problems, [], "page problems");
  } finally {
    await close();
  }
});

test("navigation: sections, collections, tags and search narrow the list", async ({ url }) => {
  const { page, problems, close } = await openPage(url);
  try {
    const cards = page.locator("[data-card]");
    await cards.first().waitFor();
    const cases = [
      ["[data-testid=row-inbox]", "Inbox", 2],
      ["[data-testid=row-favorites]", "Favorites", 2],
      ["[data-testid=row-reading]", "Reading", 3],
      ["[data-testid=collection-2]", "Recipes", 1],
      ["[data-testid=row-all]", "Bookmarks", 6],
    ];
    for (const [row, title, count] of cases) {
      await page.click(row);
      await page.waitForFunction(
        ([t, n]) =>
          document.querySelector("[data-testid=section-title]")?.textContent === t &&
          document.querySelectorAll("[data-card]").length === n,
        [title, count],
      );
      equal(await page.locator(row).getAttribute("aria-current"), "page", `${title} row is current`);
    }
    await page.getByTestId("sidebar").getByRole("button", { name: "baking", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll("[data-card]").length === 1);
    await page.fill("[data-search-field]", "nothing-like-this");
    await page.getByText("Nothing found for “nothing-like-this”").waitFor();
    equal(problems, [], "page problems");
  } finally {
    await close();
  }
});

test("shortcuts switch modes, are ignored while typing, and Ctrl+K lands in the search field", async ({ url }) => {
  const { page, problems, close } = await openPage(url);
  try {
    const app = page.locator("[data-testid=app]");
    await page.locator("[data-card]").first().waitFor();
    await page.keyboard.press("Control+2");
    await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.page === "feeds");
    equal(await app.getAttribute("data-mode"), "feeds", "Ctrl+2 mode");
    await page.keyboard.press("Control+1");
    await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.mode === "bookmarks");
    await page.focus("[data-search-field]");
    await page.keyboard.press("Control+2");
    await page.waitForTimeout(100);
    equal(await app.getAttribute("data-mode"), "bookmarks", "Ctrl+2 while typing");
    await page.locator("[data-testid=mode-feeds]").click();
    await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.page === "feeds");
    await page.keyboard.press("Control+k");
    await page.waitForFunction(() => document.activeElement?.hasAttribute("data-search-field"));
    equal(await app.getAttribute("data-page"), "library", "Ctrl+K page");
    await page.locator("[data-testid=row-all]").click();
    await page.keyboard.press("Control+z");
    equal(await page.locator("[data-testid=notice]").innerText(), "Nothing to undo", "undo notice");
    await page.keyboard.press("Control+n");
    await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.surface === "add");
    equal(problems, [], "page problems");
  } finally {
    await close();
  }
});

test("light and dark themes: every palette token switches, the thumb token only in dark", async ({ url }) => {
  for (const [scheme, stored] of [["light", undefined], ["dark", undefined], ["light", "dark"]]) {
    const storage = stored ? { "tessalytack.theme": stored } : undefined;
    const { page, problems, close } = await openPage(url, { colorScheme: scheme, storage });
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      const theme = await page.evaluate(() => document.documentElement.dataset.theme);
      equal(theme, stored ?? scheme, "data-theme");
      if (!stored) await page.screenshot({ path: screenshotPath(`library-${theme}.png`) });
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  }
  const { page, close } = await openPage(url);
  try {
    await page.locator("[data-card]").first().waitFor();
    const read = () =>
      page.evaluate(() => {
        const names = [];
        for (const sheet of document.styleSheets)
          for (const rule of sheet.cssRules)
            if (rule.selectorText?.includes('data-theme="dark"') && !rule.selectorText.includes("data-season"))
              for (const name of rule.style) if (name.startsWith("--zq-")) names.push(name);
        const style = getComputedStyle(document.documentElement);
        return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name).trim()]));
      });
    const light = await read();
    await page.evaluate(() => (document.documentElement.dataset.theme = "dark"));
    const dark = await read();
    const unchanged = Object.keys(dark).filter((name) => name !== "--zq-thumb" && light[name] === dark[name]);
    expect(Object.keys(dark).length > 80, "dark palette is read");
    equal(unchanged, [], "tokens that did not change");
    equal(light["--zq-thumb"], "", "thumb token in light");
    expect(dark["--zq-thumb"] !== "", "thumb token in dark");
  } finally {
    await close();
  }
});

test("library text is shown as text, never as markup", async ({ url }) => {
  const hostile = '<img src=x onerror="window.__owned=1">Title & <b>bold</b>';
  const bookmark = {
    id: 1, url: "https://example.com/a", title: hostile, description: "<script>window.__owned=2</script>",
    image_url: null, favicon_url: null, site_name: null, domain: "example.com", notes: "<i>n</i>",
    is_favorite: false, collection_id: null, created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z",
    tags: ["<u>t</u>"], revision: 1, triaged_at: "2026-01-01T00:00:00Z", deleted_at: null, source: "import",
    reading_at: null, reading_progress: 0, read_at: null, offline_at: null,
  };
  const storage = { "tessalytack.demo.v4": JSON.stringify({ bookmarks: [bookmark], collections: [] }) };
  const { page, close } = await openPage(url, { storage });
  try {
    await page.locator("[data-card]").first().waitFor();
    equal(await page.locator("[data-card-title]").innerText(), hostile, "title text");
    equal(await page.locator("[data-card] img, [data-card] b, [data-card] script").count(), 0, "injected elements");
    equal(await page.evaluate(() => window.__owned), undefined, "injected script ran");
  } finally {
    await close();
  }
});

test("the gate's failure panels: DB_LOCKED offers retry, a newer schema does not", async ({ url }) => {
  {
    const bridge = program({ get_library_status: [{ value: failed("DB_LOCKED") }, { value: READY }] });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      const panel = page.locator("[data-testid=failure-panel]");
      await panel.waitFor();
      equal(await page.locator("h1").innerText(), "The library is in use by another program", "heading");
      equal(await text(page, "[data-testid=failure-file]"), "tessalytack.db · DB_LOCKED", "file line");
      const report = await page.locator("[data-testid=failure-report]").textContent();
      equal(report.split("\n"), [
        "Tessaly Tack 0.1.0",
        "Code: DB_LOCKED",
        "Detail: database is locked",
        "Library: /home/a/.local/share/Tessaly/Tack/tessalytack.db",
        "Language: en",
      ], "report");
      equal(await page.evaluate(() => document.activeElement?.textContent), "Try again", "focused button");
      await page.click("text=Open the data folder");
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "reveal_library_place"));
      equal((await calls(page, "reveal_library_place"))[0].args, { place: "data" }, "revealed place");
      await page.getByRole("button", { name: "Try again" }).click();
      await page.locator("[data-testid=app]").waitFor();
      equal((await calls(page, "retry_library")).length, 1, "retry sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  }
  {
    const newer = failed("DB_NEWER_SCHEMA", { schema: 17, detail: "schema 17", backup: null });
    const { page, close } = await openPage(url, { bridge: program({ get_library_status: [{ value: newer }] }) });
    try {
      await page.locator("[data-testid=failure-panel]").waitFor();
      equal(await page.getByRole("button", { name: "Try again" }).count(), 0, "retry button");
      const body = await page.locator("[data-testid=failure-panel] p").first().innerText();
      expect(body.includes("schema 17; this version supports up to 15"), `schema numbers in ${body}`);
      const report = await page.locator("[data-testid=failure-report]").textContent();
      expect(report.includes("Schema: 17 (supported 15)"), "schema line");
      equal(await page.evaluate(() => document.activeElement?.textContent), "Open the data folder", "focus");
      await page.screenshot({ path: screenshotPath("gate-newer-schema.png") });
    } finally {
      await close();
    }
  }
  {
    const migration = failed("MIGRATION_FAILED", { backup: "/b/before-update.db", schema: 14 });
    const { page, close } = await openPage(url, { bridge: program({ get_library_status: [{ value: migration }] }) });
    try {
      await page.locator("[data-testid=failure-panel]").waitFor();
      const body = await page.locator("[data-testid=failure-panel] p").first().innerText();
      expect(body.includes(" Copy made before the update: /b/before-update.db."), "backup note");
      await page.click("text=Open the backups folder");
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "reveal_library_place"));
      equal((await calls(page, "reveal_library_place"))[0].args, { place: "backups" }, "revealed place");
    } finally {
      await close();
    }
  }
});

test("the opening text shows only when opening takes longer than 300 ms", async ({ url }) => {
  for (const [readyAfter, shown] of [[100, false], [900, true]]) {
    const bridge = program({ get_library_status: [{ value: OPENING }] });
    const events = [{ after: "get_library_status", event: "library-status", payload: READY, delay: readyAfter }];
    const { page, close } = await openPage(url, { bridge, events, watchText: "Opening the library…" });
    try {
      await page.locator("[data-testid=app]").waitFor();
      equal(await page.evaluate(() => window.__sawText), shown, `opening text with ready after ${readyAfter} ms`);
      const asked = (await calls(page, "get_library_status")).length;
      expect(asked >= (shown ? 3 : 1), `status asked again every 250 ms (${asked} times)`);
    } finally {
      await close();
    }
  }
});

test("a status answer that arrives after the ready event is dropped", async ({ url }) => {
  const bridge = program({ get_library_status: [{ value: failed("DB_LOCKED"), delay: 400 }] });
  const events = [{ after: "get_library_status", event: "library-status", payload: READY, delay: 20 }];
  const { page, close } = await openPage(url, { bridge, events });
  try {
    await page.locator("[data-testid=app]").waitFor();
    await page.waitForTimeout(600);
    equal(await page.locator("[data-testid=failure-panel]").count(), 0, "failure panel after the late answer");
    equal(await page.locator("[data-testid=app]").count(), 1, "app still shown");
  } finally {
    await close();
  }
});

test("inside the program: tray labels, Linux window buttons, close to background", async ({ url }) => {
  const bridge = program({
    get_library_status: [{ value: READY }],
    hide_to_background: [{ error: { code: "database_busy", message: "busy" } }, { value: null }],
  });
  const { page, problems, close } = await openPage(url, { bridge });
  try {
    await page.locator("[data-testid=app]").waitFor();
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "set_tray_labels"));
    equal((await calls(page, "set_tray_labels"))[0].args, {
      labels: { open: "Open Tessaly Tack", quit: "Quit", tooltip: "Tessaly Tack — your link library" },
    }, "tray labels");
    await page.locator("[data-window-button=close]").waitFor();
    await page.click("[data-window-button=minimize]");
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "shell:window.minimize"));
    await page.keyboard.press("Control+q");
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "quit_app"));
    await page.evaluate(() => window.__emit("close-to-background", null));
    const dialog = page.locator("[data-testid=background-dialog]");
    await dialog.waitFor();
    expect((await dialog.innerText()).includes("To quit, press Ctrl Q"), "quit hint");
    // Neither links from a browser nor a tray extension exist in this build: the dialog names neither.
    for (const absent of ["browser", "AppIndicator"]) expect(!(await dialog.innerText()).includes(absent), `no word of ${absent}`);
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      expect(await dialog.evaluate((d) => d.contains(document.activeElement)), `${key} keeps the focus in the dialog`);
    }
    await page.click("text=Hide window");
    await page.getByText("Another program is using the library. Try again in a few seconds.").waitFor();
    await page.click("text=Hide window");
    await dialog.waitFor({ state: "detached" });
    equal((await calls(page, "hide_to_background")).length, 2, "hide calls");
    await page.evaluate(() => window.__emit("library-status", { state: "ready", damaged: false, moved_aside: "/d/old.db" }));
    await page.locator("[data-testid=moved-aside]").waitFor();
    equal(problems, [], "page problems");
  } finally {
    await close();
  }
});

test("an open request while another is handled is dropped with a notice", async ({ url }) => {
  const request = { kind: "tvin-url", url: "https://example.com/list.tvin" };
  const bridge = program({ get_library_status: [{ value: READY }], take_pending_opens: [{ value: request }] });
  const { page, close } = await openPage(url, { bridge });
  try {
    await page.locator("[data-testid=app]").waitFor();
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "take_pending_opens"));
    await page.evaluate(() => window.__emit("open-request", null));
    await page.getByText("Another link or list is still being opened. Try again when it’s done.").waitFor();
  } finally {
    await close();
  }
});

test("the notification centre: unseen items count on the bell until the panel opens", async ({ url }) => {
  const { page, close } = await openPage(url, { storage: { "tessalytack.demo.capture": "failing" } });
  try {
    const bell = page.locator("[data-testid=bell]");
    // The browser connection's problem, the inbox, and the new posts of the sample feed that notifies.
    await page.waitForFunction(() => document.querySelector("[data-testid=bell]")?.getAttribute("aria-label") === "3 new notifications");
    await bell.click();
    const items = page.locator("[data-testid=notification]");
    equal(await items.count(), 3, "items");
    equal(await items.nth(0).getAttribute("data-kind"), "problem", "first item");
    expect((await items.nth(1).innerText()).includes("2 links wait in the Inbox"), "inbox item");
    equal(await items.nth(2).getAttribute("data-kind"), "feeds", "new posts item");
    await page.getByRole("button", { name: "Hide" }).click();
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=notification]").length === 2);
    await page.keyboard.press("Escape");
    await page.locator("[data-testid=notification-panel]").waitFor({ state: "detached" });
    equal(await page.evaluate(() => document.activeElement?.dataset.testid), "bell", "focus back on the bell");
    equal(await bell.getAttribute("aria-label"), "Notifications: something needs attention", "bell label");
  } finally {
    await close();
  }
});

test("a narrow window shows the sidebar as a strip", async ({ url }) => {
  const { page, close } = await openPage(url, { viewport: { width: 999, height: 700 } });
  try {
    await page.locator("[data-card]").first().waitFor();
    equal(await page.locator("[data-testid=sidebar][data-narrow]").count(), 1, "strip");
    equal(Math.round((await page.locator("[data-testid=sidebar]").boundingBox()).width), 56, "strip width");
    await page.click("[data-testid=mode-switch]");
    await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.mode === "feeds");
  } finally {
    await close();
  }
});

libraryTests(test);
listingTests(test);
collectionTests(test);
addingTests(test);
firstUseTests(test);
servingTests(test);
transferTests(test);
restoreTests(test);
backupTests(test);
listTests(test);
sortingTests(test);
duplicatesTests(test);
linksTests(test);
readingTests(test);
feedsTests(test);
settingsTests(test);
connectionTests(test);
notificationTests(test);
syncTests(test);

async function main() {
  if (!existsSync(`${DIST}/index.html`)) throw new Error("ui/dist is missing: run the build first");
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install Debian's chromium (scripts/setup)`);
  const only = process.argv[2];
  const { server, url } = await serve();
  let passed = 0;
  const failures = [];
  const report = (name, error) => {
    console.log(`  FAIL  ${name}\n        ${String(error?.stack ?? error).split("\n").slice(0, 4).join("\n        ")}`);
    for (const { text, problems } of lastShown) {
      console.log(`        page showed: ${JSON.stringify(text)}\n        problems: ${JSON.stringify(problems)}`);
    }
  };
  try {
    for (const { name, fn } of tests) {
      if (only && !name.includes(only)) continue;
      try {
        await fn({ url });
        passed++;
        console.log(`  ok    ${name}`);
      } catch (error) {
        failures.push(name);
        report(name, error);
      }
    }
  } finally {
    server.close();
  }
  console.log(`browser suite: ${passed} passed, ${failures.length} failed (Chromium, headless)`);
  process.exit(failures.length === 0 ? 0 : 1);
}

await main();
