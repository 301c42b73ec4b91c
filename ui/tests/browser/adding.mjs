// Browser tests of adding links: the add dialog's duplicate offer and suggestion, the clipboard,
// the page look-up and feed offer, following a site, paste and drop, and the tag picker.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const collection = (id, name) => ({ id, name, parent_id: null, color: null, icon: null, count: 0, created_at: "2026-01-01T00:00:00Z", position: id });
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.v4")).bookmarks);
const storedFeeds = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tessalytack.demo.feeds.v1") ?? "{\"feeds\":[]}").feeds);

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
      await page.locator(`[data-card="${saved.id}"][data-highlighted]`).waitFor();
      await page.locator("[data-highlighted]").waitFor({ state: "detached", timeout: 5000 });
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

  test("the add dialog offers the clipboard's link only when it is not saved, and hands a dropped file to the file import", async ({ url }) => {
    const storage = { "tessalytack.demo.v4": JSON.stringify({ bookmarks: [bookmark(1)], collections: [] }) };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.locator("[data-card]").first().waitFor();
      const dialog = page.locator("[data-testid=add-dialog]");
      for (const [clip, offered] of [["https://example.com/1/", false], ["https://www.example.net/fresh", true]]) {
        await page.evaluate((text) => navigator.clipboard.writeText(text), clip);
        await page.click("[data-testid=new-button]");
        await dialog.waitFor();
        await page.waitForTimeout(300);
        equal(await dialog.locator("[data-testid=add-clipboard]").count(), offered ? 1 : 0, `offer for ${clip}`);
        if (!offered) await page.keyboard.press("Escape");
      }
      const offer = dialog.locator("[data-testid=add-clipboard]");
      equal(await offer.innerText().then((v) => v.replace(/\s+/g, " ")), "On the clipboard: example.net/fresh Use it", "offer text");
      await offer.getByRole("button", { name: "Use it" }).click();
      equal(await page.inputValue("[data-testid=add-link]"), "https://www.example.net/fresh", "filled");
      await dialog.locator("[data-testid=add-preview]").waitFor();

      await page.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(["<!DOCTYPE NETSCAPE-Bookmark-file-1>"], "bookmarks.html", { type: "text/html" }));
        document.querySelector("[data-testid=add-dialog] form").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
      });
      await page.locator("[data-testid=import-dialog]").getByText("bookmarks.html").waitFor();
      equal(await dialog.count(), 0, "the add dialog gave way to the import");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("Enter looks at the page; its feed can be followed with the link, and a followed feed reads as followed", async ({ url }) => {
    const storage = { "tessalytack.demo.v4": JSON.stringify({ bookmarks: [], collections: [] }), "tessalytack.demo.feeds": "empty" };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.locator("[data-testid=new-button]").click();
      const dialog = page.locator("[data-testid=add-dialog]");
      await page.fill("[data-testid=add-link]", "blog.example.com/post");
      await page.press("[data-testid=add-link]", "Enter");
      await dialog.locator("[data-testid=add-looking]").waitFor();
      const offer = dialog.locator("[data-testid=feed-offer]");
      await offer.waitFor();
      equal(await dialog.locator("[data-testid=add-preview]").innerText(), "blog.example.com\nblog.example.com/post", "host and address");
      expect((await offer.innerText()).startsWith("blog.example.com has a feed"), await offer.innerText());
      equal(await offer.locator("[data-testid=feed-status]").innerText(), "Follow it to see its new posts in Feeds", "off");
      await offer.locator("[data-testid=feed-choice]").selectOption({ label: "Comments" });
      await offer.locator("[data-testid=feed-toggle]").check();
      await page.waitForFunction(() => /posts? a (day|week) · last post /.test(document.querySelector("[data-testid=feed-status]")?.textContent ?? ""));
      await offer.locator('[data-feed-destination="inbox"]').click();
      equal(await dialog.locator("[data-testid=add-save]").innerText(), "Save and follow", "button");
      await dialog.locator("[data-testid=add-save]").click();
      await page.getByText("Saved to Library").waitFor();
      equal((await storedFeeds(page)).map((f) => [f.url, f.destination]), [["https://blog.example.com/comments/feed.xml", "inbox"]], "followed");

      // The same page again: the link is saved and the feed it names is followed.
      await page.locator("[data-testid=new-button]").click();
      await page.fill("[data-testid=add-link]", "https://blog.example.com/post");
      await page.press("[data-testid=add-link]", "Enter");
      await dialog.getByText("Already in your library").waitFor();
      await offer.getByText("You follow blog.example.com").waitFor();
      await offer.getByRole("button", { name: "Show feed" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=app]")?.dataset.page === "feeds");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("following a site: no feed keeps Follow off; a feed is looked at, followed, and closes the dialog", async ({ url }) => {
    const storage = { "tessalytack.demo.feeds": "empty", "tessalytack.mode": "feeds" };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.locator("[data-testid=new-button]").click();
      const dialog = page.locator("[data-testid=add-dialog]");
      await dialog.getByRole("heading", { name: "Follow a site" }).waitFor();
      equal(await dialog.locator("[data-destination]").count(), 0, "no place chips");
      await page.fill("[data-testid=add-link]", "example.com/plain");
      await page.press("[data-testid=add-link]", "Enter");
      await dialog.getByText("This page has no feed to follow").waitFor();
      expect(await dialog.locator("[data-testid=add-save]").isDisabled(), "Follow off without a feed");
      await page.fill("[data-testid=add-link]", "news.example.org");
      await page.press("[data-testid=add-link]", "Enter");
      const follow = dialog.getByRole("button", { name: "Follow", exact: true });
      await page.waitForFunction(() => !document.querySelector("[data-testid=add-save]")?.disabled);
      await follow.click();
      await dialog.waitFor({ state: "detached" });
      equal((await storedFeeds(page)).map((f) => [f.url, f.destination]), [["https://news.example.org/atom.xml", "feeds"]], "followed");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inside the program the add dialog shows the program's look-up and its feed, and a failed look-up still saves", async ({ url }) => {
    // The answers as the program writes them.
    const looked = {
      url: "https://blog.example.com/x",
      metadata: { title: "A post about gardens", description: null, image_url: null, favicon_url: null, site_name: null, domain: "blog.example.com" },
      feeds: [{ url: "https://blog.example.com/feed.xml", title: "Posts", kind: "rss" }],
      is_feed: false,
      subscribed_uid: null,
    };
    const unreadable = { code: "network", message: "The page could not be read", detail: "no_connection" };
    const saved = bookmark(9, { url: "https://blog.example.com/y" });
    const bridge = listProgram([{ items: [], total: 0, next: null, since_counts: null }], {
      preview_link: [{ value: looked }, { error: unreadable }],
      preview_feed: [{ value: { title: "Posts", site_url: "https://blog.example.com/", icon_url: null, posts_per_day: 0.5, last_post_at: "2026-01-01T08:00:00.000Z" } }],
      list_feeds: [{ value: [] }],
      add_bookmark: [{ value: { bookmark: saved, restored: false, existing: false } }],
      bulk_update: [{ value: { count: 1, changed: [9], command: 3, collection: null } }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      await page.locator("[data-testid=new-button]").click();
      const dialog = page.locator("[data-testid=add-dialog]");
      await page.fill("[data-testid=add-link]", "blog.example.com/x");
      await page.press("[data-testid=add-link]", "Enter");
      const offer = dialog.locator("[data-testid=feed-offer]");
      await offer.waitFor();
      expect((await dialog.locator("[data-testid=add-preview]").innerText()).includes("A post about gardens"), "the page's title");
      expect((await offer.innerText()).startsWith("A post about gardens has a feed"), await offer.innerText());

      // Another link whose page cannot be read: looked at once, then saved without an offer.
      await page.fill("[data-testid=add-link]", "blog.example.com/y");
      await page.press("[data-testid=add-link]", "Enter");
      // Typed without a scheme, the address is also asked over plain http, which fails as well.
      await page.waitForFunction(() => window.__calls.filter((c) => c.command === "preview_link").length === 3);
      equal((await page.evaluate(() => window.__calls.filter((c) => c.command === "preview_link")))[2].args.url, "http://blog.example.com/y", "plain http asked");
      await page.waitForTimeout(600);
      equal(await dialog.locator("[data-testid=add-plain]").count(), 0, "no plain http offer when it fails too");
      await page.press("[data-testid=add-link]", "Enter");
      await page.getByText("Saved to Library").waitFor();
      equal(await dialog.locator("[data-testid=feed-offer]").count(), 0, "no offer");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("inside the program the add dialog saves what its look-up found, and a typed title wins", async ({ url }) => {
    const looked = {
      url: "https://garden.example/roses",
      metadata: { title: "Roses in winter", description: "How to keep roses", image_url: "https://garden.example/rose.jpg", favicon_url: null, site_name: "Garden", domain: "garden.example" },
      feeds: [],
      is_feed: false,
      subscribed_uid: null,
    };
    const saved = bookmark(9, { url: "https://garden.example/roses", title: "Roses in winter" });
    const bridge = listProgram([{ items: [], total: 0, next: null, since_counts: null }], {
      preview_link: [{ value: looked }],
      list_feeds: [{ value: [] }],
      add_bookmark: [{ value: { bookmark: saved, restored: false, existing: false } }],
      bulk_update: [{ value: { count: 1, changed: [9], command: 3, collection: null } }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      const dialog = page.locator("[data-testid=add-dialog]");
      const adds = () => page.evaluate(() => window.__calls.filter((c) => c.command === "add_bookmark").map((c) => c.args));
      await page.locator("[data-testid=new-button]").click();
      await page.fill("[data-testid=add-link]", "garden.example/roses");
      equal(await dialog.locator("[data-testid=add-note]").innerText(), "garden.example/roses · press Enter to look at the page", "the hint");
      await page.press("[data-testid=add-link]", "Enter");
      await dialog.locator("[data-testid=add-preview]", { hasText: "Roses in winter" }).waitFor();
      await page.press("[data-testid=add-link]", "Enter");
      await page.getByText("Saved to Library").waitFor();
      equal((await adds())[0], { url: "https://garden.example/roses", title: "Roses in winter", collectionId: null, tags: [], description: "How to keep roses", imageUrl: "https://garden.example/rose.jpg" }, "found page saved");

      await page.locator("[data-testid=new-button]").click();
      await page.fill("[data-testid=add-link]", "garden.example/roses");
      await page.press("[data-testid=add-link]", "Enter");
      await dialog.locator("[data-testid=add-preview]").waitFor();
      await dialog.getByRole("button", { name: "Title and tags" }).click();
      await page.fill("#add-title", "  My roses ");
      await dialog.locator("[data-testid=add-save]").click();
      await page.getByText("Saved to Library").waitFor();
      equal([(await adds())[1].title, (await adds())[1].description], ["My roses", "How to keep roses"], "the typed title");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("following in the program: the follow dialog's own failure text, the Enter hint, and the plain http offer", async ({ url }) => {
    const unreadable = { code: "network", message: "The page could not be read", detail: "no_connection" };
    const feedPage = {
      url: "http://feeds.example:8080/news",
      metadata: { title: "News", description: null, image_url: null, favicon_url: null, site_name: null, domain: "feeds.example" },
      feeds: [],
      is_feed: true,
      subscribed_uid: null,
    };
    const bridge = listProgram([{ items: [], total: 0, next: null, since_counts: null }], {
      // The https address fails; the same over plain http answers, and again once chosen.
      preview_link: [{ error: unreadable }, { value: feedPage }],
      preview_feed: [{ value: { title: "News", site_url: null, icon_url: null, posts_per_day: 2, last_post_at: "2026-01-01T08:00:00.000Z" } }],
      list_feeds: [{ value: [] }],
    });
    const { page, problems, close } = await openPage(url, { bridge, storage: { "tessalytack.mode": "feeds" } });
    try {
      await page.locator("[data-testid=new-button]").click();
      const dialog = page.locator("[data-testid=add-dialog]");
      await dialog.getByRole("heading", { name: "Follow a site" }).waitFor();
      await page.fill("[data-testid=add-link]", "feeds.example:8080/news");
      equal(await dialog.locator("[data-testid=add-note]").innerText(), "feeds.example:8080/news · press Enter to find its feeds", "the hint");
      await page.press("[data-testid=add-link]", "Enter");
      const failed = dialog.locator("[data-testid=feed-none]");
      await failed.waitFor();
      equal(await failed.innerText(), "Couldn’t read this site. Check the address, or try again once you’re online.", "the follow dialog's text");
      expect(!(await dialog.innerText()).includes("Couldn't send"), "not the feedback dialog's text");
      const plain = dialog.locator("[data-testid=add-plain]");
      await plain.getByText("The site doesn’t answer over https, but it does over plain http.").waitFor();
      const asked = await page.evaluate(() => window.__calls.filter((c) => c.command === "preview_link").map((c) => c.args.url));
      equal(asked, ["https://feeds.example:8080/news", "http://feeds.example:8080/news"], "https first, then plain http");
      await plain.getByRole("button", { name: "Use http://feeds.example:8080/news" }).click();
      equal(await page.inputValue("[data-testid=add-link]"), "http://feeds.example:8080/news", "the plain address taken");
      await page.waitForFunction(() => !document.querySelector("[data-testid=add-save]")?.disabled);
      equal(await dialog.locator("[data-testid=add-plain]").count(), 0, "offer gone");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the selection's tag field offers matching tags with counts; the arrows pass through none", async ({ url }) => {
    const storage = {
      "tessalytack.demo.v4": JSON.stringify({
        bookmarks: [
          bookmark(1, { tags: ["ёлка", "rust"] }),
          bookmark(2, { tags: ["rust", "trust"] }),
          bookmark(3, { tags: ["rust"] }),
        ],
        collections: [],
      }),
    };
    const { page, problems, close } = await openPage(url, { storage });
    try {
      await page.locator('[data-card="3"]').click();
      const field = page.locator("[data-testid=selection-tag]");
      await field.fill("RUS");
      const offers = page.locator("[data-tag-offer]");
      equal(await offers.allInnerTexts().then((l) => l.map((v) => v.replace(/\s+/g, " "))), ["rust 3", "trust 1"], "offers by use");
      const active = () => page.locator("[data-tag-offer][aria-selected=true]").getAttribute("data-tag-offer").catch(() => null);
      const walk = [];
      for (const key of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp"]) {
        await field.press(key);
        walk.push(await page.locator("[data-tag-offer][aria-selected=true]").count() ? await active() : "none");
      }
      equal(walk, ["rust", "trust", "none", "trust"], "highlight walk");
      await field.press("Enter");
      await page.getByText("Tagged “trust”: 1 bookmark").waitFor();
      await field.fill("елк");
      equal(await offers.allInnerTexts().then((l) => l.map((v) => v.replace(/\s+/g, " "))), ["ёлка 1"], "ё read as е");
      await field.press("Escape");
      equal(await offers.count(), 0, "Escape closes");
      await field.fill("Новое, другое");
      await field.press("Enter");
      await page.getByText("Tagged “новое”: 1 bookmark").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
