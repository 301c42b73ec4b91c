// Browser tests of reading mode: the queue and its keys, the look panel, reading progress,
// offline copies with their banner, and pages that try to run scripts.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";
import { HOSTILE_PAGES } from "./hostilePages.mjs";

const calls = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name), command);
const READING_AT = "2026-03-01T10:00:00Z";
// Addresses on a closed loopback port: nothing a page refers to can reach beyond this machine.
const local = (id, extra = {}) => bookmark(id, { url: `http://127.0.0.1:9/${id}`, domain: "127.0.0.1", reading_at: READING_AT, ...extra });
const words = (n, word = "bookmark") => Array.from({ length: n }, (_, i) => (i % 7 === 0 ? word : "reading")).join(" ");
const pageAnswer = (html, url) => ({ kind: "page", url, status: 200, charset: "utf-8", html, truncated: false });
const article = (title, paragraphs) =>
  `<!doctype html><html lang="en"><head><title>${title}</title></head><body><article><h1>${title}</h1>${Array.from({ length: paragraphs }, () => `<p>${words(60)}</p>`).join("")}</article></body></html>`;
const readingProgram = (items, extra = {}) =>
  listProgram([{ items, total: items.length, next: null, since_counts: null }], {
    get_counts: [{ value: { total: items.length, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 0, reading: items.length, reading_unread: items.length, offline: 0, feed: 0 } }],
    get_app_settings: [{ value: { close_to_tray: true, reading_mark_at_end: true, reading_save_offline: false, feeds_refresh_minutes: 60 } }],
    ...extra,
  });

async function openReading(page, id) {
  await page.locator(`[data-card="${id}"]`).hover();
  await page.locator(`[data-card="${id}"] [data-testid=card-read]`).click();
  await page.locator("[data-testid=reading-mode]").waitFor();
}

/** Records every animation the page starts: on what, with which frames and timing. */
const recordAnimations = (page) =>
  page.evaluate(() => {
    window.__animations = [];
    const animate = Element.prototype.animate;
    Element.prototype.animate = function (frames, options) {
      window.__animations.push({ testid: this.dataset?.testid ?? null, leaving: this.hasAttribute("data-leaving"), frames, options });
      return animate.call(this, frames, options);
    };
  });
const animations = (page) => page.evaluate(() => window.__animations.splice(0));

export function readingTests(test) {
  test("reading mode opens and closes as a circle from the Read button, and only fades with reduced motion", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      const id = await page.locator("[data-card]").first().getAttribute("data-card");
      await recordAnimations(page);
      for (const reduced of [false, true]) {
        await page.emulateMedia({ reducedMotion: reduced ? "reduce" : "no-preference" });
        await page.locator(`[data-card="${id}"]`).hover();
        const box = await page.locator(`[data-card="${id}"] [data-testid=card-read]`).boundingBox();
        await openReading(page, id);
        await page.click("[data-testid=reading-close]");
        await page.locator("[data-testid=reading-mode]").waitFor({ state: "detached" });
        const [opening, closing, ...more] = (await animations(page)).filter((a) => a.testid === "reading-mode");
        equal(more.length, 0, "one animation each way");
        if (reduced) {
          equal([opening.options.duration, closing.options.duration], [150, 150], "fades");
          equal(opening.frames.map((f) => [f.opacity, f.clipPath ?? null]), [[0, null], [1, null]], "fade in, no circle");
          equal(closing.frames.map((f) => f.opacity), [1, 0], "fade out");
        } else {
          equal([opening.options.duration, closing.options.duration], [260, 260], "circle timing");
          const from = `at ${box.x + box.width / 2}px ${box.y + box.height / 2}px)`;
          expect(opening.frames[0].clipPath === `circle(0px ${from}`, `grows from the Read button: ${opening.frames[0].clipPath} (${from})`);
          expect(opening.frames[1].clipPath.endsWith(from), "to the whole window");
          equal(closing.frames.map((f) => f.clipPath), [...opening.frames.map((f) => f.clipPath)].reverse(), "closes back into the button");
        }
      }
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("reading mode: J and K walk the queue, the look panel's choices are kept, and saving offline keeps the copy", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await page.locator("[data-card]").first().waitFor();
      const ids = await page.locator("[data-card]").evaluateAll((els) => els.map((e) => Number(e.dataset.card)));
      await openReading(page, ids[0]);
      const mode = page.locator("[data-testid=reading-mode]");
      await page.locator("[data-testid=reader-article]").waitFor();
      equal(await mode.getAttribute("data-bookmark"), String(ids[0]), "starts at the card's bookmark");
      await page.keyboard.press("j");
      await page.waitForFunction((id) => document.querySelector("[data-testid=reading-mode]")?.dataset.bookmark === id, String(ids[1]));
      await page.keyboard.press("k");
      await page.waitForFunction((id) => document.querySelector("[data-testid=reading-mode]")?.dataset.bookmark === id, String(ids[0]));

      await page.click("[data-testid=look-button]");
      await page.click("[data-testid=look-theme] [data-value=sepia]");
      await page.click("[data-testid=look-font] [data-value=sans]");
      await page.click("[data-testid=look-column] [data-value=wide]");
      await page.locator("[data-testid=look-size]").focus();
      await page.keyboard.press("ArrowRight");
      const stored = await page.evaluate(() => ["readerTheme", "readerFont", "readerSize", "readerColumn"].map((k) => localStorage.getItem(`tessalytack.${k}`)));
      equal(stored, ["sepia", "sans", "19", "wide"], "look preferences");

      await page.locator("[data-testid=reader-article]").waitFor();
      await page.click("[data-testid=offline-save]");
      await page.locator("[data-testid=notice]").getByText("Saved offline").waitFor();
      await page.locator("[data-testid=offline-remove]").waitFor();
      await page.click("[data-testid=reading-close]");
      await mode.waitFor({ state: "detached" });
      await page.locator(`[data-card="${ids[0]}"] [data-testid=offline-mark]`).waitFor();

      await page.reload();
      await page.locator("[data-card]").first().waitFor();
      await openReading(page, ids[1]);
      const look = await mode.evaluate((el) => ["--reader-read", "--reader-size", "--reader-column"].map((v) => el.style.getPropertyValue(v)));
      equal(look, ["#efe1c6", "19px", "760px"], "the look after a reload");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("reading progress grows to 1 at the end, and a failed save is dropped without a word", async ({ url }) => {
    const items = [local(1), local(2)];
    const bridge = readingProgram(items, {
      fetch_reader_page: [{ value: pageAnswer(article("Bookmark 1", 30), "http://127.0.0.1:9/1") }],
      set_reading_progress: [{ error: { code: "database_busy", message: "database is locked" } }],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      await page.locator('[data-card="1"]').waitFor();
      await openReading(page, 1);
      await page.locator("[data-testid=reader-body]").waitFor();
      await page.evaluate(() => {
        const pane = document.querySelector("[data-testid=reading-article]");
        pane.scrollTo({ top: pane.scrollHeight });
      });
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "set_reading_progress" && c.args.progress === 1), null, { timeout: 60_000 });
      const sent = (await calls(page, "set_reading_progress")).map((c) => c.args.progress);
      expect(sent.every((p, i) => i === 0 || p > sent[i - 1]), `progress only grows: ${sent}`);
      equal(await page.locator("[data-testid=reading-mode] [role=alert]").count(), 0, "no alert in reading mode");
      equal(await page.locator("[data-testid=notice]").count(), 0, "no notice");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("an offline copy is shown first, with a banner only once the live page could not load", async ({ url }) => {
    const saved = "2026-03-02T09:00:00Z";
    const copy = {
      copy: { bookmark_id: 1, saved_at: saved, url: "http://127.0.0.1:9/1", bytes: 900, images: 0, words: 120 },
      article: { url: "http://127.0.0.1:9/1", title: "Kept copy of Bookmark 1", author: null, site: null, published: null, description: null, language: "en", html: `<p>${words(120)}</p>`, words: 120 },
    };
    const bridge = readingProgram([local(1, { offline_at: saved })], {
      get_offline_copy: [{ value: copy }],
      fetch_reader_page: [{ value: { kind: "failed" } }],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true });
    try {
      await page.locator('[data-card="1"]').waitFor();
      await openReading(page, 1);
      await page.locator("[data-testid=reader-article][data-from-copy=true]").waitFor();
      expect((await page.locator("[data-testid=reader-meta]").innerText()).includes("Offline copy"), "the meta line names the copy");
      equal(await page.locator("[data-testid=offline-banner]").count(), 0, "no banner while online");
      equal((await calls(page, "fetch_reader_page")).length, 0, "the live page is not fetched");
      await page.click("[data-testid=reader-try-live]");
      await page.locator("[data-testid=offline-banner]").waitFor();
      expect((await page.locator("[data-testid=offline-banner]").innerText()).includes("Mar 2, 2026"), "the banner gives the copy's date");
      equal((await calls(page, "fetch_reader_page")).length, 1, "the live page was asked for");

      // The browser's word that it is offline is not enough: the copy says nothing until a live
      // read fails.
      await page.click("[data-testid=reading-close]");
      await page.evaluate(() => window.__setOnline(false));
      await openReading(page, 1);
      await page.locator("[data-testid=reader-article][data-from-copy=true]").waitFor();
      equal(await page.locator("[data-testid=offline-banner]").count(), 0, "no banner over the copy while nothing failed");
      await page.click("[data-testid=reader-try-live]");
      await page.locator("[data-testid=offline-banner]").waitFor();

      // The first Escape, with the focus in the queue, leaves reading mode.
      await page.locator("[data-testid=queue-item]").first().click();
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=reading-mode]").waitFor({ state: "detached" });
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a 1 MB encyclopedia page is read within a 256 MB script heap", async ({ url }) => {
    const sections = [];
    for (let size = 0, i = 0; size < 1_000_000; i++) {
      const paragraph = (p) =>
        `<p>The river towns in period ${i} turned on the <a href="/wiki/Canal_${i}_${p}">canal</a>, which merchants, farmers and builders used ` +
        `for trade between the upper and lower valley; the council's records<sup><a href="#cite-${i}-${p}">[${p + 1}]</a></sup> describe tolls, ` +
        `floods and repairs, and how each generation changed the water to suit the growing towns along it.</p>`;
      const rows = [0, 1, 2, 3].map((r) => `<tr><td>${1200 + i * 4 + r}</td><td>Works on the canal recorded in the town books</td></tr>`).join("");
      const section = `<h2 id="s${i}">Period ${i}</h2>${[0, 1, 2, 3, 4, 5].map(paragraph).join("")}<table><tr><th>Year</th><th>Event</th></tr>${rows}</table>`;
      sections.push(section);
      size += section.length;
    }
    const html = `<!doctype html><html lang="en"><head><title>History of the river towns - Encyclopedia</title></head><body><div id="content"><h1>History of the river towns</h1>${sections.join("")}</div></body></html>`;
    const bridge = readingProgram([local(1, { title: "History of the river towns" })], {
      fetch_reader_page: [{ value: pageAnswer(html, "http://127.0.0.1:9/1") }],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true, browserArgs: ["--js-flags=--max-old-space-size=256"] });
    try {
      let crashed = false;
      page.on("crash", () => (crashed = true));
      await page.locator('[data-card="1"]').waitFor();
      await openReading(page, 1);
      await page.locator("[data-testid=reader-body]").waitFor({ timeout: 120_000 });
      expect(!crashed, "the page did not run out of memory");
      expect((await page.locator("[data-testid=reader-meta]").innerText()).includes("min"), "the reading time is shown");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("pages that try to run scripts run none in the page, even without the content-security policy", async ({ url }) => {
    const items = HOSTILE_PAGES.map((_, i) => local(i + 1, { title: "Bookmark" }));
    const bridge = readingProgram(items, {
      fetch_reader_page: HOSTILE_PAGES.map((p, i) => ({ value: pageAnswer(p.html, `http://127.0.0.1:9/${i + 1}`) })),
    });
    const { page, problems, close } = await openPage(url, { bridge, bypassCSP: true });
    try {
      await page.locator('[data-card="1"]').waitFor();
      await openReading(page, 1);
      for (let i = 0; i < HOSTILE_PAGES.length; i++) {
        await page.waitForFunction((id) => document.querySelector("[data-testid=reading-mode]")?.dataset.bookmark === id, String(i + 1));
        await page.locator("[data-testid=reader-body]").waitFor();
        for (const link of await page.locator("[data-testid=reader-body] a").all()) await link.click();
        const live = await page.evaluate(() =>
          [...document.querySelectorAll("[data-testid=reader-body] *")].flatMap((el) =>
            [...el.attributes].filter((a) => /^on/i.test(a.name) || /javascript:/i.test(a.value)).map((a) => `${el.tagName} ${a.name}`),
          ),
        );
        equal(live, [], `${HOSTILE_PAGES[i].name}: attributes that could run`);
        if (i < HOSTILE_PAGES.length - 1) await page.keyboard.press("j");
      }
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      equal(await page.evaluate(() => window.__pwned ?? null), null, "the sentinel");
      equal(await page.locator("[data-testid=reading-failed]").count(), 0, "every page passed the gate");
      // The pages' pictures point at a closed port; that they fail to load is expected.
      equal(problems.filter((p) => !p.includes("Failed to load resource")), [], "page problems");
    } finally {
      await close();
    }
  });
}
