// Browser tests of whole files moving in and out: importing a browser's bookmarks file (chosen or
// dropped), the refusals, and exporting; on the demo store.
import { equal, expect, openPage, screenshotPath } from "./harness.mjs";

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
