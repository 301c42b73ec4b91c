#!/usr/bin/env node
// Benchmark (not a test): how long the built page takes from navigation to its first rendered
// bookmark card on a scripted program bridge, and how big the bundle is.
// Targets: first cards within 1.5 s on the development machine, script bundle at most 4 MB.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { DIST, openPage, serve } from "../tests/browser/harness.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const at = "2026-01-01T00:00:00Z";
const bookmarks = Array.from({ length: 100 }, (_, i) => ({
  id: i + 1, url: `https://example.com/${i}`, title: `Bookmark ${i + 1}`, description: "A saved page",
  image_url: null, favicon_url: null, site_name: null, domain: "example.com", notes: null, is_favorite: false,
  collection_id: null, created_at: at, updated_at: at, tags: [], revision: 1, triaged_at: at, deleted_at: null,
  source: "import", reading_at: null, reading_progress: 0, read_at: null, offline_at: null,
}));
const bridge = {
  get_library_status: [{ value: { state: "ready", damaged: false, moved_aside: null } }],
  get_bookmarks: [{ value: { items: bookmarks, total: 5000, next: { at, id: 100 }, since_counts: null } }],
  get_counts: [{ value: { total: 5000, favorites: 0, inbox: 0, inbox_newest: null, inbox_imported: 0, trash: 0, duplicates: 0, links: 0, reading: 0, reading_unread: 0, offline: 0, feed: 0 } }],
  get_collections: [{ value: [] }],
  get_tags: [{ value: [] }],
  get_desktop: [{ value: { native_frame: false, linux: true, left: [], right: ["minimize", "maximize", "close"], tray: true, appimage: false } }],
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const { server, url } = await serve();
const times = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const { page, close } = await openPage(url, { bridge });
    try {
      await page.locator("[data-card]").first().waitFor();
      // Time since the navigation started, as the page's own clock sees it.
      const ms = await page.evaluate(() => {
        const card = performance.getEntriesByName("first-card")[0];
        return card ? card.startTime : performance.now();
      });
      times.push(ms);
    } finally {
      await close();
    }
  }
} finally {
  server.close();
}

const assets = readdirSync(join(DIST, "assets"));
const size = (suffix) =>
  assets.filter((name) => name.endsWith(suffix)).reduce((sum, name) => sum + statSync(join(DIST, "assets", name)).size, 0);
const script = size(".js");
const style = size(".css");
const fonts = size(".woff2");
const mb = (bytes) => `${(bytes / 1024 / 1024).toFixed(2)} MB`;
console.log(`first card after navigation: median ${median(times).toFixed(0)} ms, best ${Math.min(...times).toFixed(0)} ms, worst ${Math.max(...times).toFixed(0)} ms over ${RUNS} runs (target 1500 ms)`);
console.log(`script bundle ${mb(script)} (target at most 4 MB), style sheet ${(style / 1024).toFixed(0)} kB, ${assets.filter((n) => n.endsWith(".woff2")).length} font files ${mb(fonts)}`);
