#!/usr/bin/env node
// Benchmark (not a test): the library list over a 100,000-bookmark program bridge. Scrolls to the
// end page by page and records the long tasks, then sends 1,000 bookmark-changed events at once and
// times them up to the frame that shows them.
// Targets: no long task over 50 ms while scrolling; at most 2 ms per event, with no reload.
import { mkdtempSync, rmSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM, CHROMIUM_FLAGS, PROGRAM_RECORD, serve } from "../tests/browser/harness.mjs";

const TOTAL = 100_000;
const EVENTS = 1_000;

/** Long-task figures in the form the report prints. */
const tasks = (durations) => ({
  "long tasks over 50 ms": durations.filter((d) => d > 50).length,
  "longest task ms": Math.max(0, ...durations),
});

/** One line per measurement; the machine's load average is printed beside it, as other work skews timings. */
function report(what, figures) {
  const shown = Object.entries(figures).map(([name, value]) => {
    if (name === "load") return `load average ${value.map((n) => n.toFixed(1)).join(" / ")} on ${cpus().length} cores`;
    return `${name} ${typeof value === "number" && !Number.isInteger(value) ? value.toFixed(name.startsWith("ms") ? 3 : 1) : value}`;
  });
  console.log(`${what}: ${shown.join(", ")}`);
}

function installBridge({ total, record }) {
  const base = Date.UTC(2026, 0, 1);
  // Most saved pages carry a few tags, which the cards draw.
  const TAGS = ["reading", "work", "recipes"];
  const made = (id, revision = 1) => {
    const at = new Date(base - id * 60_000).toISOString();
    return {
      id, url: `https://site${id % 97}.example/${id}`, title: `Bookmark ${id}`, description: "A saved page",
      image_url: null, favicon_url: null, site_name: null, domain: `site${id % 97}.example`, notes: null,
      is_favorite: false, collection_id: null, created_at: at, updated_at: at, tags: TAGS.slice(0, id % 4).map((tag) => `${tag}${id % 11}`), revision,
      triaged_at: at, deleted_at: null, source: "import", reading_at: null, reading_progress: 0, read_at: null,
      offline_at: null,
    };
  };
  const counts = { total, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 0, reading: 0, reading_unread: 0, offline: 0, feed: 0 };
  const answers = {
    get_library_status: () => ({ state: "ready", damaged: false, moved_aside: null }),
    get_counts: () => counts,
    get_collections: () => [],
    get_tags: () => [],
    get_desktop: () => ({ native_frame: false, linux: true, left: [], right: ["close"], tray: true, appimage: false }),
    get_bookmarks: ({ query }) => {
      const from = (query.after?.id ?? 0) + 1;
      const limit = query.limit ?? 100;
      const items = [];
      for (let id = from; id < from + limit && id <= total; id++) items.push(made(id));
      const last = items[items.length - 1];
      return { items, total: query.after ? null : total, next: last && last.id < total ? { at: last.created_at, id: last.id } : null, since_counts: null };
    },
  };
  const listeners = new Map();
  window.__pages = 0;
  window.__reloads = 0;
  window.__emitChanges = (count) => {
    const started = performance.now();
    for (let id = 1; id <= count; id++) {
      const payload = { kind: "updated", id, revision: 2, bookmark: { ...made(id, 2), title: `Changed ${id}` } };
      for (const handler of listeners.get("bookmark-changed")?.values() ?? []) handler(payload);
    }
    return performance.now() - started;
  };
  let next = 1;
  Object.defineProperty(window, "__TESSALY_BRIDGE__", {
    value: Object.freeze({
      invoke(command, args) {
        if (command === "get_bookmarks") args.query.after ? window.__pages++ : window.__reloads++;
        return Promise.resolve(answers[command] ? answers[command](args) : null);
      },
      shell: () => Promise.resolve(null),
      listen(event, handler) {
        const id = next++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
        return () => listeners.get(event)?.delete(id);
      },
    }),
  });
  Object.defineProperty(window, "__TESSALY__", { value: Object.freeze(record) });
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: "longtask", buffered: true });
}

const { server, url } = await serve();
const profile = mkdtempSync(join(tmpdir(), "tessalytack-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, viewport: { width: 1280, height: 800 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(installBridge, { total: TOTAL, record: PROGRAM_RECORD });
  await page.goto(url);
  await page.locator("[data-card]").first().waitFor();
  await page.evaluate(() => (window.__longTasks.length = 0));
  const load = loadavg();
  const started = Date.now();
  // One evaluation per step scrolls and looks for the last card, so the driver adds little work of its own.
  while (
    !(await page.evaluate((last) => {
      const list = document.querySelector("[data-testid=card-list]");
      list.scrollTop = list.scrollHeight;
      return document.querySelector(`[data-card="${last}"]`) !== null;
    }, TOTAL))
  ) {
    await page.waitForTimeout(16);
  }
  const scrolled = await page.evaluate(() => ({ tasks: window.__longTasks.splice(0), pages: window.__pages }));
  report("scrolling to the end", {
    bookmarks: TOTAL, pages: scrolled.pages, seconds: (Date.now() - started) / 1000, ...tasks(scrolled.tasks), load,
  });
  await page.evaluate(() => document.querySelector("[data-testid=card-list]").scrollTo({ top: 0 }));
  await page.locator('[data-card="1"]').waitFor();
  await page.waitForTimeout(200);
  const burstLoad = loadavg();
  // Timed from the first event to the frame that shows the last change drawn on screen.
  const handled = await page.evaluate(async (count) => {
    window.__longTasks.length = 0;
    const started = performance.now();
    window.__emitChanges(count);
    const shown = () => document.querySelector('[data-card="1"]')?.textContent?.includes("Changed 1");
    while (!shown()) await new Promise((resolve) => requestAnimationFrame(resolve));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return { ms: performance.now() - started, reloads: window.__reloads, tasks: window.__longTasks.splice(0) };
  }, EVENTS);
  report("bookmark-changed burst", {
    events: EVENTS, "ms per event": handled.ms / EVENTS, reloads: handled.reloads - 1, ...tasks(handled.tasks), load: burstLoad,
  });
  console.log("targets: no long task over 50 ms while scrolling; at most 2 ms per event; no reload");
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  server.close();
}
