// Browser tests of what the page offers inside the program: only controls whose commands the
// program serves (as program.json has them), with a bridge that refuses every other command as
// the program does.
import { equal, expect, openPage, SERVED } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const unserved = (page) =>
  page.evaluate(() => window.__calls.map((c) => c.command)).then((names) =>
    [...new Set(names)].filter((name) => !name.startsWith("shell:") && !SERVED.has(name)),
  );

export function servingTests(test) {
  test("inside the program, the page calls only served commands and offers no control that needs another", async ({ url }) => {
    const items = [1, 2].map((id) => bookmark(id, { triaged_at: null }));
    const counts = { total: 2, favorites: 0, inbox: 2, inbox_newest: items[0].created_at, inbox_imported: 0, trash: 0, duplicates: 0, links: 2, reading: 0, reading_unread: 0, offline: 0, feed: 0 };
    const added = { bookmark: bookmark(3, { url: "https://example.org/new" }), restored: false, existing: false };
    const bridge = listProgram([{ items, total: 2, next: null, since_counts: null }], {
      // A library found damaged and mended on opening: its banner offers what can be done.
      get_library_status: [{ value: { state: "ready", damaged: true, moved_aside: null } }],
      get_counts: [{ value: counts }],
      list_backups: [{ value: [] }],
      // A page look-up the program could not make: the next Enter saves the link anyway.
      preview_link: [{ error: { code: "network", message: "The page could not be read", detail: "no_connection" } }],
      add_bookmark: [{ value: added }],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      await page.locator("[data-card]").first().waitFor();
      const banner = page.locator("[data-testid=damaged-banner]");
      await banner.waitFor();
      equal(await banner.getByRole("button").allInnerTexts(), ["Restore a backup", "Open the backups folder", "Learn more"], "the damaged banner's buttons");

      await page.click("[data-testid=more-button]");
      const more = await page.locator("[data-testid=more-menu] [role=menuitem]").allInnerTexts();
      // The program serves the link check: its entry and its row are offered.
      expect(more.some((e) => e.startsWith("Check links")), `More menu: ${more}`);
      await page.keyboard.press("Escape");
      equal(await page.locator("[data-testid=row-links]").count(), 1, "the link check row");

      // The first Enter looks the link up; once that has failed, the next one saves it.
      await page.click("[data-testid=new-button]");
      await page.fill("[data-testid=add-link]", "https://example.org/new");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "preview_link"));
      await page.waitForTimeout(600);
      await page.press("[data-testid=add-link]", "Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "add_bookmark"));

      await page.click("[data-testid=mode-feeds]");
      await page.locator("[data-testid=feeds-page]").waitFor();
      // The program looks at feeds and follows them: the follow button and row are offered.
      equal(await page.locator("[data-testid=new-button]").count(), 1, "the follow button");
      equal(await page.getByText("Follow a site…").count(), 1, "the follow row");
      await page.click("[data-testid=mode-bookmarks]");
      await page.click("[data-testid=row-settings]");
      await page.locator("[data-testid=row-settings][aria-current=page]").waitFor();

      equal(await page.getByText(/Command \w+ not found/).count(), 0, "no raw refusal shown");
      equal(await unserved(page), [], "commands the program does not serve");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
