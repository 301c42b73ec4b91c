#!/usr/bin/env node
// Benchmark (not a test): how long the sync dialog takes from the click to its first paint with
// 50 computers and 20 notices (the demo's "crowd" situation), against a floor measured in the
// same run: the click that opens the settings page, to its first paint.
// Target: the sync dialog's first paint within 100 ms.
import { openPage, serve } from "../tests/browser/harness.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 9);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/** Clicks `button` and waits for `ready` to hold, then for the frame that shows it. */
const paintAfterClick = (page, button, ready) =>
  page.evaluate(
    ([button, ready]) =>
      new Promise((done) => {
        const start = performance.now();
        document.querySelector(button).click();
        const check = () => (document.querySelector(ready) ? requestAnimationFrame(() => done(performance.now() - start)) : requestAnimationFrame(check));
        check();
      }),
    [button, ready],
  );

const { server, url } = await serve();
const floor = [];
const sync = [];
try {
  const { page, close } = await openPage(url, { storage: { "tessalytack.demo.sync": "crowd", "tessalytack.settingsGroups": "backups" } });
  try {
    await page.locator("[data-testid=row-settings]").waitFor();
    for (let run = 0; run < RUNS; run++) {
      await page.click("[data-testid=row-all]");
      await page.locator("[data-testid=settings-page]").waitFor({ state: "detached" });
      floor.push(await paintAfterClick(page, "[data-testid=row-settings]", "[data-testid=sync-open]"));
      sync.push(await paintAfterClick(page, "[data-testid=sync-open]", "[data-testid=sync-devices] li:nth-child(50)"));
      const notices = await page.locator("[data-testid=sync-banner]").count();
      if (notices !== 21) throw new Error(`the dialog shows ${notices} banners, wanted 21`);
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=sync-dialog]").waitFor({ state: "detached" });
    }
  } finally {
    await close();
  }
} finally {
  server.close();
}
const ms = (value) => `${value.toFixed(0)} ms`;
console.log(`settings page, click to first paint (floor): median ${ms(median(floor))}, best ${ms(Math.min(...floor))} over ${RUNS} runs`);
console.log(`sync dialog with 50 computers and 20 notices, click to first paint: median ${ms(median(sync))}, best ${ms(Math.min(...sync))}, worst ${ms(Math.max(...sync))} (target 100 ms; ${ms(median(sync) - median(floor))} over the floor)`);
