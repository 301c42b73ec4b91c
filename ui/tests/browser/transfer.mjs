// Browser tests of whole files moving in and out: importing a browser's bookmarks file (chosen or
// dropped), the refusals, exporting, and restoring a library file, on the demo store; restoring a
// backup copy inside the program, on a scripted bridge.
import { equal, expect, openPage, screenshotPath } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")));

export const BOOKMARKS_FILE = `<!DOCTYPE NETSCAPE-Bookmark-file-1>
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<DL><p>
  <DT><H3 PERSONAL_TOOLBAR_FOLDER="true">Bookmarks bar</H3>
  <DL><p>
    <DT><A HREF="https://news.example/" ADD_DATE="1700000000">News &amp; views</A>
    <DT><H3>Projects</H3>
    <DL><p>
      <DT><H3>Clients</H3>
      <DL><p>
        <DT><H3>Acme</H3>
        <DL><p>
          <DT><H3>Old</H3>
          <DL><p>
            <DT><A HREF="https://acme.example/brief" ADD_DATE="1700000000123" TAGS="urgent">Acme brief</A>
          </DL><p>
        </DL><p>
        <DT><A HREF="https://clients.example/list">Client list</A>
      </DL><p>
    </DL><p>
    <DT><A HREF="javascript:void(0)">A bookmarklet</A>
    <DT><A HREF="https://news.example/">News again</A>
  </DL><p>
</DL><p>`;

// Two new feeds, the first of them again further down, one on the local network and one that is
// not a web address.
export const OPML_FILE = `<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0">
  <head><title>From another reader</title></head>
  <body>
    <outline text="Nature">
      <outline type="rss" text="Birds" title="Birds at dawn" xmlUrl="https://birds.example/feed.xml"/>
      <outline type="rss" text="Tides" xmlUrl="https://tides.example/rss"/>
    </outline>
    <outline type="rss" text="Birds again" xmlUrl="https://birds.example/feed.xml"/>
    <outline type="rss" text="Router" xmlUrl="http://192.168.1.1/feed"/>
    <outline type="rss" text="Old" xmlUrl="gopher://old.example/feed"/>
  </body>
</opml>`;

async function openImport(page) {
  await page.locator("[data-card]").first().waitFor();
  await page.click("[data-testid=more-button]");
  await page.getByRole("menuitem", { name: "Import a file…" }).click();
  return page.locator("[data-testid=import-dialog]");
}

const file = (name, text, mimeType = "text/html") => ({ name, mimeType, buffer: Buffer.from(text) });

export function transferTests(test) {
  test("a browser bookmarks file is previewed, imported with its folders as collections, and reported", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      const dialog = await openImport(page);
      await dialog.locator("[data-testid=import-input]").setInputFiles(file("bookmarks.html", BOOKMARKS_FILE));
      const preview = dialog.locator("[data-testid=import-preview]");
      await preview.waitFor();
      equal(await preview.locator("[data-testid=import-counts]").innerText(), "3 links in 2 folders", "preview counts");
      expect((await preview.locator("[data-testid=import-skipped]").innerText()).startsWith("2 addresses skipped"), "skips");
      await page.screenshot({ path: screenshotPath("import-preview.png") });

      await dialog.locator("[data-testid=import-run]").click();
      const report = dialog.locator("[data-testid=import-report]");
      await report.waitFor();
      equal(await report.locator("[data-testid=import-headline]").innerText(), "3 links added to the library", "headline");
      equal(await report.locator("[data-testid=import-collections]").innerText(), "3 new collections: Projects, Clients and 1 more", "collections");
      await dialog.getByRole("button", { name: "Done" }).click();
      await page.getByRole("treeitem", { name: "Projects" }).waitFor();

      const library = await stored(page);
      const byName = (name) => library.collections.find((c) => c.name === name);
      const acme = library.bookmarks.find((b) => b.url === "https://acme.example/brief");
      equal([byName("Clients").parent_id, byName("Acme").parent_id], [byName("Projects").id, byName("Clients").id], "nested collections");
      equal([acme.collection_id, acme.tags, acme.created_at], [byName("Acme").id, ["old", "urgent"], "2023-11-14T22:13:20.123Z"], "the deep link");
      equal(library.bookmarks.find((b) => b.url === "https://news.example/").title, "News & views", "decoded title");

      // The same file again adds nothing.
      const again = await openImport(page);
      await again.locator("[data-testid=import-input]").setInputFiles(file("bookmarks.html", BOOKMARKS_FILE));
      await again.locator("[data-testid=import-run]").click();
      equal(await again.locator("[data-testid=import-headline]").innerText(), "Nothing new: every link is in your library already.", "second import");
      equal(await again.locator("[data-testid=import-existing]").innerText(), "Already in the library\n3", "existing row");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a file of another kind is refused with its reason, and a dropped file goes to the import", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      const dialog = await openImport(page);
      const input = dialog.locator("[data-testid=import-input]");
      const cases = [
        [file("cat.png", "\u0089PNG....", "image/png"), "This kind of file can’t be imported"],
        [file("notes.txt", "just words"), "This kind of file can’t be imported"],
      ];
      for (const [chosen, reason] of cases) {
        await input.setInputFiles(chosen);
        await page.waitForFunction((text) => document.querySelector("[data-testid=import-error]")?.textContent === text, reason);
      }
      await dialog.getByRole("button", { name: "Close" }).click();

      // Dropped on the library, two files at once: the first is taken.
      await page.evaluate((html) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([html], "export.html", { type: "text/html" }));
        transfer.items.add(new File(["x"], "second.html", { type: "text/html" }));
        const list = document.querySelector("[data-testid=card-list]");
        for (const type of ["dragenter", "dragover", "drop"])
          list.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }, BOOKMARKS_FILE);
      await page.getByText("One file at a time: export.html was taken").waitFor();
      equal(await page.locator("[data-testid=import-counts]").innerText(), "3 links in 2 folders", "the dropped file's preview");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a feed list imported from Settings ▸ Feeds: previewed, its feeds followed, skips told, the same file again adds nothing", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      const openFeedsImport = async () => {
        await page.click("[data-testid=row-settings]");
        const group = page.locator("[data-testid=settings-group-feeds]");
        if ((await page.locator("[data-testid=settings-opml-import]").count()) === 0) await group.locator("> button").click();
        await page.click("[data-testid=settings-opml-import]");
        return page.locator("[data-testid=import-dialog]");
      };
      const dialog = await openFeedsImport();
      equal(await dialog.locator("h2").innerText(), "Import feeds", "the dialog's title");
      // A bookmarks file is not taken here.
      await dialog.locator("[data-testid=import-input]").setInputFiles(file("bookmarks.html", BOOKMARKS_FILE));
      await page.waitForFunction(() => document.querySelector("[data-testid=import-error]")?.textContent === "This kind of file can’t be imported");
      await dialog.locator("[data-testid=import-input]").setInputFiles(file("feeds.opml", OPML_FILE, "text/x-opml"));
      const preview = dialog.locator("[data-testid=import-preview]");
      await preview.waitFor();
      equal(await preview.locator("[data-testid=import-counts]").innerText(), "Feeds in this file: 5", "preview counts");
      await page.screenshot({ path: screenshotPath("import-feeds-preview.png") });

      await dialog.locator("[data-testid=import-run]").click();
      const report = dialog.locator("[data-testid=import-report]");
      await report.waitFor();
      equal(await report.locator("[data-testid=import-headline]").innerText(), "New feeds followed: 2", "headline");
      equal(await report.locator("[data-testid=import-existing]").innerText(), "Already followed\n1", "existing row");
      equal(
        await report.locator("[data-testid=import-skipped] summary").innerText(),
        "2 addresses skipped (not valid links: 1, on this computer or the local network: 1)",
        "skips with their reasons",
      );
      const followed = await page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.feeds.v1")).feeds.map((f) => f.url));
      expect(followed.includes("https://birds.example/feed.xml") && followed.includes("https://tides.example/rss"), followed.join(" "));
      expect(!followed.some((u) => u.includes("192.168.")), "the local feed is not followed");
      await dialog.getByRole("button", { name: "Done" }).click();

      const again = await openFeedsImport();
      await again.locator("[data-testid=import-input]").setInputFiles(file("feeds.opml", OPML_FILE, "text/x-opml"));
      await again.locator("[data-testid=import-run]").click();
      equal(await again.locator("[data-testid=import-headline]").innerText(), "Nothing new: you follow every feed in this file already.", "second import");
      equal(await again.locator("[data-testid=import-existing]").innerText(), "Already followed\n3", "existing row again");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the file import takes a feed list too; one without feeds cannot be imported, a refused import keeps the preview", async ({ url }) => {
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      import_opml: [{ error: { code: "invalid_request", message: "Not an OPML file" } }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      const dialog = await openImport(page);
      equal(await dialog.locator("[data-testid=import-drop]").innerText().then((t) => t.includes("a feed list (OPML)")), true, "the hint names feed lists");
      // Told by its content, whatever its name says.
      await dialog.locator("[data-testid=import-input]").setInputFiles(file("list.xml", '<?xml version="1.0"?><!-- none --><opml version="2.0"><body><outline text="Folder"/></body></opml>', "text/xml"));
      await dialog.locator("[data-testid=import-empty]").waitFor();
      equal(await dialog.locator("[data-testid=import-empty]").innerText(), "This file holds no feeds to follow.", "an empty list");
      equal(await dialog.locator("[data-testid=import-run]").count(), 0, "nothing to import");
      await dialog.getByRole("button", { name: "Cancel" }).click();

      await dialog.locator("[data-testid=import-input]").setInputFiles(file("feeds.opml", OPML_FILE, "text/x-opml"));
      await dialog.locator("[data-testid=import-run]").click();
      await dialog.locator("[data-testid=import-error]").waitFor();
      equal(await dialog.locator("[data-testid=import-error]").innerText(), "The import failed and nothing was added: The app did not accept this request.", "the failure");
      equal(await dialog.locator("[data-testid=import-counts]").innerText(), "Feeds in this file: 5", "the preview is back");
      const sent = await page.evaluate(() => window.__calls.filter((c) => c.command === "import_opml").map((c) => Object.keys(c.args)));
      equal(sent, [["content"]], "the command and its argument");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("an export says where it saved how many bookmarks", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      for (const [entry, extension] of [["Export as JSON", "json"], ["Export as CSV", "csv"]]) {
        await page.click("[data-testid=more-button]");
        await page.getByRole("menuitem", { name: entry }).click();
        await page.getByText(new RegExp(`^6 bookmarks saved to tessaly-tack-\\d{4}-\\d{2}-\\d{2}\\.${extension}$`)).waitFor();
      }
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}

/** A library file as the program's JSON export writes it. */
export const libraryFile = (bookmarks, collections = []) =>
  JSON.stringify({ format: "tessaly-tack", version: 1, exported_at: "2026-03-01T10:00:00Z", app_version: "0.1.0", collections, tags: [], bookmarks });
const fileBookmark = (url, title, collection = null) => ({
  uid: `u-${title}`, url, title, description: null, notes: null, domain: new URL(url).hostname, image_url: null, favicon_url: null,
  is_favorite: false, collection, tags: ["kept"], source: null, created_at: "2026-02-01T10:00:00Z", updated_at: "2026-02-01T10:00:00Z",
  triaged_at: "2026-02-01T10:00:00Z", deleted_at: null,
});
const EXPORT = libraryFile(
  [fileBookmark("https://kept.example/a", "Kept A", "c-1"), fileBookmark("https://kept.example/b", "Kept B")],
  [{ uid: "c-1", name: "Archive", color: null, icon: null, created_at: "2026-01-01T00:00:00Z" }],
);

export function restoreTests(test) {
  test("a library export handed to the import is checked, merged, then put in the library's place after a confirmation", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      // A bookmark gathered into the shared list stays there through a merge and leaves with a replace.
      await page.locator("[data-card]").first().click();
      await page.click("[data-testid=selection-bundle]");
      await page.locator("[data-testid=bundle-chip]").waitFor();
      for (const [mode, headline] of [["merge", "2 bookmarks added"], ["replace", "2 bookmarks restored"]]) {
        const dialog = await openImport(page);
        await dialog.locator("[data-testid=import-input]").setInputFiles(file("library.json", EXPORT, "application/json"));
        const restore = page.locator("[data-testid=restore-dialog]");
        equal(await restore.locator("[data-testid=restore-counts]").innerText(), "2 bookmarks · 1 collection · 0 tags", "counts");
        await restore.locator(`[data-mode=${mode}]`).check();
        await restore.locator("[data-testid=restore-run]").click();
        if (mode === "replace") {
          expect((await restore.locator("[data-testid=restore-confirm]").innerText()).includes("Your 8 bookmarks are replaced"), "confirmation");
          await page.screenshot({ path: screenshotPath("restore-confirm.png") });
          await restore.locator("[data-testid=restore-confirm-run]").click();
        }
        equal(await restore.locator("[data-testid=restore-headline]").innerText(), headline, `${mode} headline`);
        await restore.getByRole("button", { name: "Done" }).click();
        await page.getByRole("treeitem", { name: "Archive" }).waitFor();
        equal(await page.locator("[data-testid=bundle-chip]").count(), mode === "merge" ? 1 : 0, `shared list after the ${mode}`);
        equal(await page.locator("[data-testid=selected-count]").count(), 0, `selection after the ${mode}`);
      }
      const library = await stored(page);
      equal(library.bookmarks.map((b) => b.url).sort(), ["https://kept.example/a", "https://kept.example/b"], "only the file's bookmarks after the replace");
      await page.waitForFunction(() => document.querySelectorAll("[data-card]").length === 2);
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a wrong or damaged library file shows its reason and changes nothing", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      const cases = [
        ['{"format": "tessaly-tack", "version": 7, "bookmarks": []}', "This file comes from a newer Tessaly Tack (file version 7). Update the app to restore it."],
        [libraryFile([{ ...fileBookmark("https://ok.example/", "ok"), url: "ftp://files.example/x" }]), "The file is damaged: a bookmark has an address that can’t be read (entry 1)."],
        ['{"format": "tessaly-tack", "version": 1, "bookmarks": [', "This file isn’t JSON."],
      ];
      await page.locator("[data-card]").first().waitFor();
      for (const [text, reason] of cases) {
        const dialog = await openImport(page);
        await dialog.locator("[data-testid=import-input]").setInputFiles(file("library.json", text, "application/json"));
        const error = page.locator("[data-testid=restore-dialog] [data-testid=restore-error]");
        equal(await error.innerText(), `${reason} Nothing was changed. Choose another file.`, "reason");
        await page.locator("[data-testid=restore-dialog]").getByRole("button", { name: "Close" }).click();
      }
      equal([await page.locator("[data-card]").count(), await stored(page)], [6, null], "nothing changed, nothing written");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inside the program, the damaged banner restores a chosen backup copy after a confirmation, and a refused copy says why", async ({ url }) => {
    const copy = (file_name, kind, bookmarks, created_at) => ({ file_name, kind, created_at, bytes: 2_500_000, bookmarks });
    const copies = [copy("tessaly-tack-backup-2026-03-02.db", "automatic", 40, "2026-03-02T11:00:00Z"), copy("odd.db", "other", null, "2026-01-05T10:00:00Z")];
    const items = [1, 2].map((id) => bookmark(id));
    const bridge = listProgram([{ items, total: 2, next: null, since_counts: null }], {
      get_library_status: [{ value: { state: "ready", damaged: true, moved_aside: null } }],
      list_backups: [{ value: copies }],
      restore_backup: [
        { value: { outcome: "rejected", problem: { problem: "damaged", detail: "page 7 is unreadable" } } },
        { value: { outcome: "restored", bookmarks: 40, previous: "tessaly-tack-before-restore-20260302T101500123Z.db" } },
      ],
    });
    const clock = { time: "2026-03-02T12:00:00Z", timezoneId: "UTC" };
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true, clock });
    try {
      await page.locator("[data-testid=damaged-banner]").getByRole("button", { name: "Restore a backup" }).click();
      const dialog = page.locator("[data-testid=backup-dialog]");
      const rows = dialog.locator("[data-backup]");
      await rows.first().waitFor();
      equal(await rows.allInnerTexts(), ["Today at 11:00 AM\nAutomatic copy · 2.4 MB\n40 bookmarks", "Jan 5, 2026, 10:00 AM\nOther copy · 2.4 MB\nCan’t be read"], "rows");
      expect(await rows.nth(1).isDisabled(), "an unreadable copy is not offered");

      for (const outcome of ["refused", "restored"]) {
        await rows.nth(0).click();
        const confirm = dialog.locator("[data-testid=backup-confirm]");
        expect((await confirm.innerText()).includes("Bookmarks now: 200. Bookmarks in the copy from Today at 11:00 AM: 40."), await confirm.innerText());
        await dialog.locator("[data-testid=backup-confirm-run]").click();
        if (outcome === "refused") {
          equal(await dialog.locator("[data-testid=backup-refused]").innerText(), "This copy is damaged: page 7 is unreadable\n\nNothing was changed.", "refusal");
          await dialog.getByRole("button", { name: "Choose another copy" }).click();
        }
      }
      expect((await dialog.locator("[data-testid=backup-summary]").innerText()).endsWith("Bookmarks: 40."), "summary");
      await dialog.getByText("The library as it was is kept as tessaly-tack-before-restore-20260302T101500123Z.db.").waitFor();
      const sent = await page.evaluate(() => window.__calls.filter((c) => c.command === "restore_backup").map((c) => c.args));
      equal(sent, [1, 2].map(() => ({ source: { from: "listed", file_name: "tessaly-tack-backup-2026-03-02.db" } })), "the copy restored");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("copies made by hand are labelled so, and two made the same day are both listed", async ({ url }) => {
    const copy = (file_name, kind, created_at) => ({ file_name, kind, created_at, bytes: 2_500_000, bookmarks: 40 });
    const copies = [
      copy("tessalytack.manual-20260302-113000-2.db", "manual", "2026-03-02T11:30:00Z"),
      copy("tessalytack.manual-20260302-113000.db", "manual", "2026-03-02T11:30:00Z"),
      copy("tessalytack.auto-20260302-090000.db", "automatic", "2026-03-02T09:00:00Z"),
    ];
    const summary = { library_folder: "/d", backups_folder: "/d/backups", copies: 3, bytes: 7_500_000, last_copy: "2026-03-02T11:30:00Z" };
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_data_summary: [{ value: { ...summary, copies: 2 } }],
      back_up_now: [{ value: summary }],
      list_backups: [{ value: copies }],
    });
    const clock = { time: "2026-03-02T12:00:00Z", timezoneId: "UTC" };
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true, clock });
    try {
      await page.click("[data-testid=row-settings]");
      await page.getByRole("button", { name: /^Sync and backups/ }).click();
      await page.click("[data-testid=settings-back-up-now]");
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-backups-line]")?.textContent.startsWith("Copies: 3"));
      await page.click("[data-testid=settings-restore]");
      const rows = page.locator("[data-testid=backup-dialog] [data-backup]");
      await rows.first().waitFor();
      equal(
        await rows.allInnerTexts(),
        ["Today at 11:30 AM\nMade by hand · 2.4 MB\n40 bookmarks", "Today at 11:30 AM\nMade by hand · 2.4 MB\n40 bookmarks", "Today at 9:00 AM\nAutomatic copy · 2.4 MB\n40 bookmarks"],
        "every copy, each by how it was made",
      );
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
