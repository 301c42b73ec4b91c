// Browser tests of adding links: the add dialog's duplicate offer and suggestion, paste and drop.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark } from "./library.mjs";

const collection = (id, name) => ({ id, name, parent_id: null, color: null, icon: null, count: 0, created_at: "2026-01-01T00:00:00Z", position: id });
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).bookmarks);

export function addingTests(test) {
  test("the add dialog offers the saved bookmark for a known address, suggests the domain's collection, and files new links", async ({ url }) => {
    const storage = {
      "tessalytack.demo.v4": JSON.stringify({
        bookmarks: [
          bookmark(1, { url: "https://example.com/a", collection_id: 5 }),
          bookmark(2, { url: "https://example.com/b", collection_id: 5 }),
          bookmark(3, { url: "https://example.com/c", collection_id: 6 }),
        ],
        collections: [collection(5, "Docs"), collection(6, "Misc")],
      }),
    };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.locator("[data-card]").first().waitFor();
      await page.click("[data-testid=new-button]");
      const dialog = page.locator("[data-testid=add-dialog]");
      const note = dialog.locator("[data-testid=add-note]");
      await page.fill("[data-testid=add-link]", "javascript:alert(1)");
      equal(await note.innerText(), "This isn’t a web address", "no link");
      expect(await dialog.locator("[data-testid=add-save]").isDisabled(), "save refused");

      await page.fill("[data-testid=add-link]", "example.com/a/");
      await dialog.getByText("Already in your library").waitFor();
      expect((await note.innerText()).includes("Bookmark 1"), await note.innerText());

      await page.fill("[data-testid=add-link]", "example.com/new");
      const docs = dialog.locator('[data-collection-chip="5"]');
      await docs.getByText("suggested").waitFor();
      equal(await docs.getAttribute("aria-pressed"), "true", "the suggestion is preset");
      await dialog.locator("[data-testid=add-save]").click();
      await page.getByText("Saved to Docs").waitFor();
      equal(await dialog.count(), 0, "closed");
      const saved = (await stored(page)).find((b) => b.url === "https://example.com/new");
      equal([saved.collection_id, saved.triaged_at !== null], [5, true], "filed in Docs, out of the inbox");
      await page.getByRole("button", { name: /Undo/ }).click();
      await page.getByText("Removed", { exact: true }).waitFor();
      equal((await stored(page)).some((b) => b.url === "https://example.com/new"), false, "deleted again");

      // A collection chosen before switching to the inbox is not used.
      await page.click("[data-testid=new-button]");
      await page.fill("[data-testid=add-link]", "https://example.org/later");
      await dialog.locator('[data-collection-chip="6"]').click();
      await dialog.locator('[data-destination="inbox"]').click();
      expect(await dialog.locator('[data-collection-chip="6"]').isDisabled(), "collections off for the inbox");
      await dialog.locator("[data-testid=add-save]").click();
      await page.getByText("Saved to Inbox").waitFor();
      const later = (await stored(page)).find((b) => b.url === "https://example.org/later");
      equal([later.collection_id, later.triaged_at], [null, null], "in the inbox, in no collection");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a pasted link is saved at once, a known one offers Show, and a dropped one shows where it goes", async ({ url }) => {
    const storage = { "tessalytack.demo.v4": JSON.stringify({ bookmarks: [bookmark(1)], collections: [] }) };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.locator("[data-card]").first().waitFor();
      const paste = (text) =>
        page.evaluate((value) => {
          const data = new DataTransfer();
          data.setData("text/plain", value);
          document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
        }, text);
      await paste("example.net/pasted");
      await page.getByText("Saved to Library").waitFor();
      await page.locator("[data-card-title]", { hasText: "example.net" }).waitFor();
      await paste("https://example.com/1/");
      await page.getByText("This link is already in your library").waitFor();
      await page.locator("[data-testid=notice]").getByRole("button", { name: "Show" }).click();
      await page.locator("[data-testid=editor]").waitFor();
      await page.click("text=Cancel");

      const drag = (type, shiftKey = false) =>
        page.evaluate(
          ([kind, shift]) => {
            const data = new DataTransfer();
            data.setData("text/uri-list", "# from a browser\nhttps://example.io/dropped");
            const list = document.querySelector("[data-testid=card-list]");
            list.dispatchEvent(new DragEvent(kind, { dataTransfer: data, bubbles: true, cancelable: true, shiftKey: shift }));
          },
          [type, shiftKey],
        );
      await drag("dragenter");
      await drag("dragover");
      const veil = page.locator("[data-testid=drop-veil]");
      await veil.waitFor();
      equal((await veil.innerText()).replace(/\n+/g, "\n"), "Drop to save the link\nIt goes to Library. Hold Shift to send it to the Inbox.", "veil");
      await drag("drop", true);
      await page.getByText("Saved to Inbox").waitFor();
      equal(await veil.count(), 0, "veil gone");
      const dropped = (await stored(page)).find((b) => b.url === "https://example.io/dropped");
      equal(dropped.triaged_at, null, "Shift sent it to the inbox");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
