// Browser tests of shared lists: gathering bookmarks into a list, saving it and copying it as
// Markdown, and a list file opened, previewed and applied, on the demo store; lists handed to the
// program from outside (a link to download, a file's path), on a scripted bridge.
import { equal, expect, openPage, screenshotPath } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const program = (extra = {}) => listProgram([{ items: [], total: 0, next: null, since_counts: null }], extra);
const calls = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name), command);

export const LIST_FILE = JSON.stringify({
  format: "tessaly",
  app: "tack",
  kind: "list",
  version: "1.0",
  title: "Slow travel",
  author: { name: "Ada" },
  sections: [
    {
      name: "Trains",
      items: [
        { type: "link", url: "https://travel.example.com/night-trains", title: "Night trains across Europe" },
        { type: "link", url: "https://rail.example/sleepers", title: "Sleeper cars" },
        { type: "link", url: "https://rail.example/passes", title: "Rail passes" },
      ],
    },
  ],
  items: [{ type: "link", url: "ftp://old.example/" }, { type: "feed", url: "https://slow.example/feed.xml", title: "Slow blog" }],
});

const previewItem = (url, title, status = "new") => ({ kind: "link", url, title, host: new URL(url).hostname, site: null, status, bookmark_id: null, feed_uid: null });
const PREVIEW = {
  meta: { title: "Slow travel", description: null, author_name: "Ada", author_url: null, license: null, language: null, updated: null, homepage: null, id: null, generator: null, version: "1.0" },
  source: "",
  newer: false,
  links: 2,
  feeds: 0,
  sections: 1,
  sectioned_links: 2,
  new_links: 2,
  already_saved: 0,
  in_trash: 0,
  repeated: 0,
  not_web: 0,
  invalid: 0,
  feeds_followed: 0,
  skipped_details: 0,
  skipped_items: 0,
  new_feeds: [],
  existing_collection: null,
  groups: [{ name: "Trains", tag: "trains", items: [previewItem("https://rail.example/sleepers", "Sleeper cars"), previewItem("https://rail.example/passes", "Rail passes")] }],
};
const REPORT = { added: 2, already_saved: 0, in_trash: 0, repeated: 0, not_web: 0, invalid: 0, skipped_items: 0, feeds_followed: 0, feeds_already: 0, collection_id: 9 };

async function selectTwo(page) {
  const cards = page.locator("[data-card]");
  await cards.first().waitFor();
  await cards.nth(0).click();
  await cards.nth(1).click({ modifiers: ["Shift"] });
}

export function listTests(test) {
  test("two selected bookmarks gathered into a shared list are saved as a list file and copied as Markdown", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { "tessalytack.share.authorName": JSON.stringify("Ada") } });
    try {
      await selectTwo(page);
      await page.selectOption("[data-testid=selection-export]", "bundle");
      await page.locator("[data-testid=bundle-chip]").waitFor();
      equal(await page.locator("[data-testid=bundle-chip]").innerText(), "List: 2 items", "chip");
      await page.click("[data-testid=bundle-chip]");
      const dialog = page.locator("[data-testid=bundle-dialog]");
      const titleField = dialog.locator("[data-testid=bundle-title]");
      equal(await titleField.inputValue(), "", "no title typed without a collection");
      equal(await titleField.getAttribute("placeholder"), "Untitled list", "the untitled name only as a placeholder");
      equal(await dialog.locator("[data-testid=bundle-author]").inputValue(), "Ada", "remembered author");
      equal(await dialog.locator("[data-testid=bundle-item]").count(), 2, "items");
      await titleField.pressSequentially("My picks");
      equal(await titleField.inputValue(), "My picks", "typing starts an empty title");

      await page.evaluate(() => {
        navigator.clipboard.writeText = async (text) => void (window.__copied = text);
      });
      await dialog.locator("[data-testid=bundle-copy]").click();
      await page.getByText("Copied as Markdown — links: 2, feeds: 0").waitFor();
      const copied = await page.evaluate(() => window.__copied);
      expect(copied.startsWith("# My picks\n\n- ["), `copied: ${copied}`);
      expect(copied.endsWith("\n") && !copied.endsWith("\n\n"), "one final line feed");

      const downloading = page.waitForEvent("download");
      await dialog.locator("[data-testid=bundle-save]").click();
      const download = await downloading;
      equal(download.suggestedFilename(), "my-picks.tvin", "proposed file name");
      equal(await dialog.locator("[data-testid=bundle-outcome]").innerText(), "List with 2 items saved to my-picks.tvin Show", "saved");
      await page.screenshot({ path: screenshotPath("bundle.png") });

      await dialog.locator("[data-testid=bundle-clear]").click();
      await dialog.locator("[data-testid=bundle-empty]").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("selected bookmarks dragged onto the shared-list tray join the list; the bar and the card menu add too", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await selectTwo(page);
      const cards = page.locator("[data-card]");
      equal(await page.locator("[data-testid=bundle-tray]").count(), 0, "no tray before a drag");
      const from = await cards.nth(0).boundingBox();
      await page.mouse.move(from.x + from.width / 2, from.y + from.height / 3);
      await page.mouse.down();
      await page.mouse.move(from.x + from.width / 2 + 40, from.y + from.height / 3 + 40, { steps: 4 });
      const tray = page.locator("[data-testid=bundle-tray]");
      await tray.waitFor();
      const box = await tray.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 6 });
      equal(await page.locator("[data-testid=drag-ghost]").innerText(), "Selected: 2→ Add to the shared list", "drop hint");
      await page.mouse.up();
      await page.getByText("2 items added to the shared list").waitFor();
      equal(await tray.count(), 0, "the tray leaves with the drag");
      equal(await page.locator("[data-testid=bundle-chip]").innerText(), "List: 2 items", "chip after the drop");

      // The selection bar's own entry, and the card menu's, add what they are given.
      await cards.nth(2).click();
      await page.click("[data-testid=selection-bundle]");
      await page.getByText("1 item added to the shared list").waitFor();
      await cards.nth(3).click({ button: "right" });
      await page.locator("[data-testid=card-menu]").getByText("Add to the shared list").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=bundle-chip]")?.textContent === "List: 4 items");

      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a collection added as a section titles the list; a link with a key in its address is marked", async ({ url }) => {
    const { page, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.locator('[data-collection-row="4"]').click();
      await page.waitForFunction(() => document.querySelector("[data-testid=section-title]")?.textContent === "Travel");
      await page.click("[data-testid=more-button]");
      await page.getByRole("menuitem", { name: "Add this view to the shared list" }).click();
      await page.getByText("1 item added to the shared list").waitFor();
      await page.click("[data-testid=more-button]");
      await page.getByRole("menuitem", { name: "Shared list…" }).click();
      const dialog = page.locator("[data-testid=bundle-dialog]");
      equal(await dialog.locator("[data-testid=bundle-title]").inputValue(), "Travel", "title follows the collection");
      equal(await dialog.locator("[data-testid=bundle-section]").innerText().then((t) => t.split("\n")[0]), "Travel", "section");
    } finally {
      await close();
    }

    const keyed = bookmark(1, { url: "https://api.example/report?apiKey=abc", title: "Report" });
    const bridge = listProgram([{ items: [keyed, bookmark(2)], total: 2, next: null, since_counts: null }], {
      build_bundle_list: [{ value: { text: "", items: 2, left: 1, too_big: null } }],
      list_feeds: [{ value: [] }],
    });
    const inside = await openPage(url, { bridge, onlyServed: true });
    try {
      await selectTwo(inside.page);
      await inside.page.selectOption("[data-testid=selection-export]", "bundle");
      await inside.page.click("[data-testid=bundle-chip]");
      const dialog = inside.page.locator("[data-testid=bundle-dialog]");
      equal(await dialog.locator("[data-testid=bundle-key]").count(), 1, "one link marked");
      await dialog.locator("[data-testid=bundle-left]").waitFor();
      equal(await dialog.locator("[data-testid=bundle-left]").innerText(), "Left out because they are gone: 1", "left out");
      const [built] = await calls(inside.page, "build_bundle_list");
      equal(built.args.model.sections, [{ name: "", origin: { kind: "links" }, items: [{ kind: "bookmark", id: 1, use_note: false }, { kind: "bookmark", id: 2, use_note: false }] }], "model");
    } finally {
      await inside.close();
    }
  });

  test("a list file dropped into the import dialog is previewed against the library, applied into a new collection and reported", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.click("[data-testid=more-button]");
      await page.getByRole("menuitem", { name: "Import a file…" }).click();
      await page.locator("[data-testid=import-input]").setInputFiles({ name: "slow-travel.tvin", mimeType: "application/json", buffer: Buffer.from(LIST_FILE) });
      const dialog = page.locator("[data-testid=list-dialog]");
      await dialog.locator("[data-testid=list-preview]").waitFor();
      equal(await dialog.locator("[data-testid=list-title]").innerText(), "Slow travel", "title");
      equal(await dialog.locator("[data-testid=list-counts]").innerText(), "New: 2 · Already saved: 1 · Skipped: 1", "counts");
      equal(await dialog.locator("[data-testid=list-item][data-status=saved]").count(), 1, "the saved link is marked");
      await dialog.locator("[data-testid=list-follow-all]").waitFor();
      await page.screenshot({ path: screenshotPath("list-preview.png") });

      // Leave one new link out; the list goes into a new collection named after it.
      await dialog.getByRole("checkbox", { name: "Rail passes" }).uncheck();
      await dialog.locator("[data-testid=list-import]").click();
      const report = dialog.locator("[data-testid=list-report]");
      await report.waitFor();
      equal(await report.locator("[data-testid=list-headline]").innerText(), "1 link added", "headline");
      await report.locator("[data-testid=list-show-collection]").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=section-title]")?.textContent === "Slow travel");
      await page.getByText("Sleeper cars").waitFor();
      equal(await page.getByText("Rail passes").count(), 0, "left out");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inside the program: a link to a list asks first, a failed download can be retried, and a list handed over meanwhile is turned away", async ({ url }) => {
    const request = { kind: "tvin-url", url: "https://lists.example/slow.tvin" };
    const bridge = program({
      take_pending_opens: [{ value: request }, { value: { kind: "tvin-path", path: "/home/a/other.tvin" } }],
      next_list_ticket: [{ value: 1 }, { value: 2 }],
      download_list: [{ value: { outcome: "status", status: 404 } }, { value: { outcome: "done", text: LIST_FILE, url: request.url } }],
      preview_list: [{ value: { outcome: "ready", preview: PREVIEW } }],
      import_list: [{ value: REPORT }],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      const dialog = page.locator("[data-testid=list-dialog]");
      await dialog.locator("[data-testid=list-url]").waitFor();
      equal(await dialog.locator("[data-testid=list-url]").innerText(), request.url, "asks about the link");
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "set_list_open" && c.args.open === true));
      equal((await calls(page, "download_list")).length, 0, "nothing downloaded before the answer");

      await dialog.locator("[data-testid=list-download]").click();
      await dialog.locator("[data-testid=list-failed]").waitFor();
      equal(await dialog.locator("[data-testid=list-failed]").innerText(), "Couldn’t download the list: the server answered with status 404.", "failure");

      // Another list handed over while this one is open is turned away.
      await page.evaluate(() => window.__emit("open-request", null));
      await page.getByText("Another link or list is still being opened. Try again when it’s done.").waitFor();

      await dialog.locator("[data-testid=list-retry]").click();
      await dialog.locator("[data-testid=list-preview]").waitFor();
      const previewed = await calls(page, "preview_list");
      equal(previewed[0].args.source, request.url, "the preview names where the list came from");
      await dialog.locator("[data-testid=list-import]").click();
      await dialog.locator("[data-testid=list-report]").waitFor();
      const [imported] = await calls(page, "import_list");
      equal(imported.args.options, {
        collection: { kind: "new", name: "Slow travel" },
        to_inbox: false,
        sections_as_tags: true,
        existing_links: "leave",
        follow_feeds: [],
        leave_out: [],
      }, "options");
      await page.getByRole("button", { name: "Done" }).click();
      await dialog.waitFor({ state: "detached" });
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "set_list_open" && c.args.open === false));
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inside the program: a list file that is not a list says so, and one for another app names it", async ({ url }) => {
    const bridge = program({
      take_pending_opens: [{ value: { kind: "tvin-path", path: "/home/a/broken.tvin" } }],
      read_list_file: [{ value: { outcome: "read", text: "{}", name: "broken.tvin" } }],
      preview_list: [{ value: { outcome: "other_app", app: "photo-album" } }],
    });
    const { page, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      const dialog = page.locator("[data-testid=list-dialog]");
      await dialog.locator("[data-testid=list-other-app]").waitFor();
      expect((await dialog.innerText()).includes("It was made for Tessaly Photoalbum and can’t be opened here."), "other app named");
      equal((await calls(page, "read_list_file"))[0].args.path, "/home/a/broken.tvin", "the path read");
    } finally {
      await close();
    }
  });
}
