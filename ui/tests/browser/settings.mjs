// Browser tests of the settings: the groups and their summaries, the reading, feeds and storage
// rows, the update row and dialog and the feedback dialog, on the demo store and on a scripted
// program.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const openGroup = async (page, name) => {
  await page.click("[data-testid=row-settings]");
  await page.getByRole("button", { name }).click();
};

export function settingsTests(test) {
  test("the demo's failing update breaks off past 40 %: the dialog says why and the sidebar marks it", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { "tessalytack.demo.update": "failing" } });
    try {
      const row = page.locator("[data-testid=row-update]");
      await row.waitFor();
      equal(await row.innerText(), "Tessaly Tack 9.9.0 is available", "the sidebar's update row");
      await openGroup(page, "General");
      equal(await page.locator("[data-testid=update-line]").innerText(), "Version 9.9.0 is available", "the version row");
      await page.click("[data-testid=update-open]");
      const dialog = page.locator("[data-testid=update-dialog]");
      equal(await dialog.locator("[data-testid=update-title]").innerText(), "Tessaly Tack 9.9.0 is available", "dialog title");
      equal(await dialog.locator("[data-testid=update-notes] li").count(), 2, "release notes");
      // Every progress the dialog draws is kept, so the test does not depend on the download's pace.
      await page.evaluate(() => {
        window.__seen = [];
        new MutationObserver(() => {
          const bar = document.querySelector("[data-testid=update-progress]");
          if (bar && window.__seen.at(-1) !== bar.value) window.__seen.push(bar.value);
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
      });
      await dialog.locator("[data-testid=update-install]").click();
      const problem = dialog.locator("[data-testid=update-problem]");
      await problem.waitFor();
      expect((await problem.innerText()).startsWith("The download stopped: there is no connection"), `problem: ${await problem.innerText()}`);
      const seen = await page.evaluate(() => window.__seen);
      equal(Math.max(...seen), 40, `the furthest the download got (${seen})`);
      equal(await row.innerText(), "Update failed", "the sidebar after the failure");
      equal(await page.locator("[data-testid=update-mark]").count(), 1, "the failure mark");
      equal(await dialog.locator("[data-testid=update-retry]").count(), 1, "try again is offered");
      await page.keyboard.press("Escape");
      equal(await page.locator("[data-testid=update-line]").innerText(), "Version 9.9.0 wasn’t installed", "the version row after the failure");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the update check: up to date today, a download of 1,500,000 of 3,000,000 bytes shows 50 %, and cancel", async ({ url }) => {
    // A fixed noon in a fixed zone: "checked today" holds whatever the machine's clock and zone.
    const clock = { time: new Date("2026-03-02T12:00:00Z"), timezoneId: "UTC" };
    const checked = "2026-03-02T11:59:00Z";
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_update_status: [{ value: { state: "unknown" } }],
      check_for_updates: [{ value: { state: "up_to_date", checked_at: checked } }, { value: { state: "available", version: "2.0.0", notes: [], notes_url: "https://tack.example/changelog/#2.0.0" } }],
      install_update: [{ value: null }],
      cancel_update: [{ value: null }],
    });
    const { page, problems, close } = await openPage(url, { bridge, clock });
    try {
      await openGroup(page, "General");
      const line = page.locator("[data-testid=update-line]");
      equal(await line.innerText(), "Not checked for updates yet", "before a check");
      await page.click("[data-testid=update-check]");
      await page.waitForFunction(() => document.querySelector("[data-testid=update-line]")?.textContent.startsWith("Up to date · checked today at"));
      await page.click("[data-testid=update-check]");
      await page.locator("[data-testid=update-open]").click();
      await page.locator("[data-testid=update-install]").click();
      await page.evaluate(() => window.__emit("update-status", { state: "downloading", version: "2.0.0", received: 1_500_000, total: 3_000_000 }));
      const bar = page.locator("[data-testid=update-progress]");
      await bar.waitFor();
      equal(await bar.evaluate((e) => e.value), 50, "the progress bar");
      equal(await page.locator("[data-testid=row-update]").innerText(), "Downloading update · 50%", "the sidebar row");
      await page.click("[data-testid=update-cancel]");
      await page.evaluate(() => window.__emit("update-status", { state: "available", version: "2.0.0", notes: [], notes_url: "" }));
      await page.locator("[data-testid=update-install]").waitFor();
      // A status without a version closes the dialog by itself.
      await page.evaluate(() => window.__emit("update-status", { state: "up_to_date", checked_at: new Date().toISOString() }));
      await page.locator("[data-testid=update-dialog]").waitFor({ state: "detached" });
      const sent = await page.evaluate(() => window.__calls.filter((c) => c.command.includes("update")).map((c) => c.command));
      equal(sent, ["get_update_status", "check_for_updates", "check_for_updates", "install_update", "cancel_update"], "commands sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feedback: over 5,000 code points blocks sending, a bad e-mail is shown and focused, the draft survives closing", async ({ url }) => {
    const { page, problems, close } = await openPage(url);
    try {
      await openGroup(page, "Support");
      await page.click("[data-testid=settings-feedback]");
      const send = page.locator("[data-testid=feedback-send]");
      equal(await send.isDisabled(), true, "nothing to send yet");
      // Two UTF-16 units each: the count is of code points.
      await page.fill("[data-testid=feedback-message]", "😀".repeat(5001));
      equal(await page.locator("[data-testid=feedback-count]").innerText(), "5,001 / 5,000", "the count over the limit");
      equal(await send.isDisabled(), true, "5,001 code points");
      await page.fill("[data-testid=feedback-message]", "😀".repeat(5000));
      equal(await send.isDisabled(), false, "5,000 code points");
      await page.fill("[data-testid=feedback-message]", "  The tray icon vanishes  ");
      await page.fill("[data-testid=feedback-email]", "me@example");
      await send.click();
      const wrong = page.locator("[data-testid=feedback-email-wrong]");
      equal(await wrong.innerText(), "This doesn't look like an email address. Fix it or leave the field empty.", "the detail text");
      equal(await page.evaluate(() => document.activeElement?.dataset.testid), "feedback-email", "the field has the focus");
      await page.keyboard.press("Escape");
      await page.click("[data-testid=settings-feedback]");
      equal(await page.locator("[data-testid=feedback-message]").inputValue(), "  The tray icon vanishes  ", "the draft is kept");
      await page.fill("[data-testid=feedback-email]", "me@example.org");
      await send.click();
      await page.locator("[data-testid=feedback-sent]").waitFor();
      await page.getByRole("button", { name: "Done" }).click();
      await page.click("[data-testid=settings-feedback]");
      equal(await page.locator("[data-testid=feedback-message]").inputValue(), "", "a sent message is not kept");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("feedback in the program: the report goes along, a refused address focuses the field, a failure offers a copy", async ({ url }) => {
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      feedback_report: [{ value: "Tessaly Tack 1.0.0\nLanguage: en" }],
      send_feedback: [
        { error: { code: "invalid_request", message: "The service refused the email address", detail: "invalid_email" } },
        { error: { code: "network", message: "no answer", detail: "service_failed" } },
        { value: null },
      ],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      await openGroup(page, "Support");
      await page.click("[data-testid=settings-feedback]");
      await page.click("[data-testid=feedback-report-toggle]");
      await page.waitForFunction(() => document.querySelector("[data-testid=feedback-report]")?.textContent.startsWith("Tessaly Tack 1.0.0"));
      await page.check("[data-kind=idea]");
      await page.fill("[data-testid=feedback-message]", " Sort by visits ");
      await page.fill("[data-testid=feedback-email]", "me@example.org");
      await page.click("[data-testid=feedback-send]");
      await page.locator("[data-testid=feedback-email-wrong]").waitFor();
      equal(await page.evaluate(() => document.activeElement?.dataset.testid), "feedback-email", "the refused field has the focus");
      await page.click("[data-testid=feedback-send]");
      const failed = page.locator("[data-testid=feedback-failed]");
      await failed.waitFor();
      expect((await failed.innerText()).startsWith("Couldn't send: the server didn't answer."), `failure: ${await failed.innerText()}`);
      equal(await page.locator("[data-testid=feedback-copy]").count(), 1, "the copy button");
      equal(await page.evaluate(() => document.activeElement?.dataset.testid), "feedback-send", "the focus is back in the dialog, on Try again");
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=feedback-dialog]").waitFor({ state: "detached" });
      await page.click("[data-testid=settings-feedback]");
      equal(await page.locator("[data-testid=feedback-message]").inputValue(), " Sort by visits ", "the unsent message is kept");
      await page.click("[data-testid=feedback-send]");
      await page.locator("[data-testid=feedback-sent]").waitFor();
      const sent = await page.evaluate(() => window.__calls.filter((c) => c.command === "send_feedback").map((c) => c.args));
      equal(sent.at(-1), { feedback: { kind: "idea", message: "Sort by visits", email: "me@example.org", report: "Tessaly Tack 1.0.0\nLanguage: en", language: "en" } }, "the last message sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a build without a feedback service or an update host offers only what works", async ({ url }) => {
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      feedback_report: [{ value: "Tessaly Tack 1.0.0\nLanguage: en" }],
      get_update_status: [{ value: { state: "unknown" } }],
    });
    const { page, problems, close } = await openPage(url, { bridge, capabilities: { feedback: false, updates: "none" } });
    try {
      await openGroup(page, "General");
      await page.locator("[data-testid=settings-version]").waitFor();
      equal(await page.locator("[data-testid=update-line]").count(), 0, "no update line without an updater");
      equal(await page.locator("[data-testid=update-check]").count(), 0, "no check");
      await openGroup(page, "Support");
      await page.click("[data-testid=settings-feedback]");
      const dialog = page.locator("[data-testid=feedback-dialog]");
      await page.waitForFunction(() => document.querySelector("[data-testid=feedback-report]")?.textContent.startsWith("Tessaly Tack 1.0.0"));
      for (const gone of ["feedback-send", "feedback-email", "feedback-attach"])
        equal(await dialog.locator(`[data-testid=${gone}]`).count(), 0, `no ${gone}`);
      expect((await dialog.locator("[data-testid=feedback-no-service]").innerText()).startsWith("This build has no feedback service."), "the note");
      await page.evaluate(() => {
        window.__copied = [];
        navigator.clipboard.writeText = (text) => (window.__copied.push(text), Promise.resolve());
      });
      await page.fill("[data-testid=feedback-message]", "The tray icon vanishes");
      await dialog.locator("[data-testid=feedback-copy-report]").click();
      await dialog.getByRole("button", { name: "Copied" }).waitFor();
      equal(await page.evaluate(() => window.__copied), ["Bug\n\nThe tray icon vanishes\n\nTessaly Tack 1.0.0\nLanguage: en"], "the copied report");
      equal((await page.evaluate(() => window.__calls.filter((c) => c.command === "send_feedback"))).length, 0, "nothing sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the groups: folded summaries, the feed interval 60 when missing, a refused setter puts its switch back", async ({ url }) => {
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      // No feeds_refresh_minutes, as a library that never stored one.
      get_app_settings: [{ value: { close_to_tray: true, reading_mark_at_end: true, reading_save_offline: false } }],
      set_reading_mark_at_end: [{ error: { code: "disk_full", message: "database or disk is full" }, delay: 150 }],
      set_feeds_refresh_minutes: [{ value: null }],
      offline_stats: [{ value: { count: 3, bytes: 1_572_864 } }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      await page.click("[data-testid=row-settings]");
      const summary = (name) => page.locator(`[data-testid=settings-summary-${name}]`);
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-summary-feeds]")?.textContent === "Checked every 1 hour");
      equal(await summary("reading").innerText(), "In reading mode · Marked read at the end", "the reading summary");
      equal(await summary("storage").innerText(), "Offline copies: 3 · 1.5 MB", "the storage summary");

      await page.click("[data-testid=settings-group-reading] > button");
      equal(await summary("reading").count(), 0, "an open group shows no summary");
      const markRead = page.locator("[data-testid=settings-mark-read]");
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-mark-read]")?.disabled === false);
      // Noted as it happens, so that the check does not depend on the machine's pace.
      await page.evaluate(() => {
        const toggle = document.querySelector("[data-testid=settings-mark-read]");
        window.__waited = false;
        new MutationObserver(() => (window.__waited ||= toggle.disabled)).observe(toggle, { attributes: true });
      });
      await markRead.click();
      const notice = page.locator("[data-testid=notice][role=alert]");
      await notice.waitFor();
      equal(await notice.innerText().then((text) => text.split("\n")[0]), "The disk is full — the changes were not saved.", "why it failed");
      equal([await markRead.isChecked(), await markRead.isDisabled()], [true, false], "the switch is back where it was");
      equal(await page.evaluate(() => window.__waited), true, "the switch waited while the command ran");

      await page.click("[data-testid=settings-group-feeds] > button");
      const interval = page.locator("[data-testid=settings-feeds-interval]");
      equal(await interval.inputValue(), "60", "the missing interval");
      equal(await interval.locator("option").allInnerTexts(), ["30 minutes", "1 hour", "3 hours", "12 hours", "Only when I refresh"], "the choices");
      await interval.selectOption("0");
      await page.click("[data-testid=settings-group-feeds] > button");
      equal(await summary("feeds").innerText(), "Only when I refresh", "the summary after the change");
      const sent = await page.evaluate(() => window.__calls.filter((c) => ["set_reading_mark_at_end", "set_feeds_refresh_minutes"].includes(c.command)).map((c) => [c.command, c.args]));
      equal(sent, [["set_reading_mark_at_end", { enabled: false }], ["set_feeds_refresh_minutes", { minutes: 0 }]], "commands sent");
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.settingsGroups")), "reading", "the open groups are stored");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("preview refresh: an entry with 0 previews is disabled, a run shows its progress and stops", async ({ url }) => {
    const running = { started_at: "2026-03-02T12:00:00Z", state: "running", done: 2, total: 6, updated: 1, unchanged: 1, failed: 0, check_ids: [] };
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_preview_refresh: [{ value: { ...running, state: "idle", started_at: null, done: 0, total: 0 } }],
      get_preview_counts: [{ value: { missing: 0, all: 6 } }],
      start_preview_refresh: [{ value: { ...running, done: 0 } }],
      stop_preview_refresh: [{ value: null }],
    });
    const { page, problems, close } = await openPage(url, { bridge, storage: { "tessalytack.settingsGroups": "storage" } });
    try {
      await page.click("[data-testid=row-settings]");
      await page.click("[data-testid=settings-refresh-open]");
      const menu = page.locator("[data-testid=refresh-menu]");
      const missing = menu.getByRole("menuitem", { name: "Missing previews" });
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=refresh-menu] [role=menuitem]")[1]?.textContent.includes("6"));
      equal(await missing.isDisabled(), true, "no missing previews");
      await menu.getByRole("menuitem", { name: "All previews" }).click();
      await page.evaluate((run) => window.__emit("preview-refresh", run), running);
      equal(await page.locator("[data-testid=settings-refresh-progress]").innerText(), "Refreshing previews: 2 of 6", "the progress");
      await page.click("[data-testid=settings-refresh-stop]");
      await page.evaluate((run) => window.__emit("preview-refresh", { ...run, state: "stopped" }), running);
      await page.locator("[data-testid=settings-refresh-open]").waitFor();
      const sent = await page.evaluate(() => window.__calls.filter((c) => c.command.includes("preview_refresh")).map((c) => [c.command, c.args]));
      equal(sent, [["get_preview_refresh", {}], ["start_preview_refresh", { scope: "all", ids: null }], ["stop_preview_refresh", {}]], "commands sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("preview refresh: a start answer that arrives after a progress event leaves the newer progress shown", async ({ url }) => {
    const running = { started_at: "2026-03-02T12:00:00Z", state: "running", done: 2, total: 6, updated: 1, unchanged: 1, failed: 0, check_ids: [] };
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_preview_refresh: [{ value: { ...running, state: "idle", started_at: null, done: 0, total: 0 } }],
      get_preview_counts: [{ value: { missing: 0, all: 6 } }],
      start_preview_refresh: [{ value: { ...running, done: 0 }, delay: 200 }],
    });
    const events = [{ after: "start_preview_refresh", event: "preview-refresh", payload: running, delay: 0 }];
    const { page, problems, close } = await openPage(url, { bridge, events, storage: { "tessalytack.settingsGroups": "storage" } });
    try {
      await page.click("[data-testid=row-settings]");
      await page.click("[data-testid=settings-refresh-open]");
      await page.locator("[data-testid=refresh-menu]").getByRole("menuitem", { name: "All previews" }).click();
      await page.waitForFunction(() => window.__answered.includes("start_preview_refresh"));
      equal(await page.locator("[data-testid=settings-refresh-progress]").innerText(), "Refreshing previews: 2 of 6", "the progress after the late answer");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a dismissed preview result stays away after a reload until a new run ends", async ({ url }) => {
    const done = (started_at) => ({ started_at, state: "done", done: 6, total: 6, updated: 4, unchanged: 1, failed: 1, check_ids: [] });
    const bridge = listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_preview_refresh: [{ value: done("2026-03-02T11:00:00Z") }],
    });
    const { page, problems, close } = await openPage(url, { bridge });
    try {
      const result = page.locator("[data-testid=notification]", { hasText: "Previews refreshed" });
      await page.click("[data-testid=bell]");
      await result.waitFor();
      equal(await result.innerText().then((text) => text.includes("Updated: 4 · unchanged: 1 · failed: 1")), true, "the counts");
      await result.getByRole("button", { name: "Hide" }).click();
      await result.waitFor({ state: "detached" });
      await page.reload();
      await page.click("[data-testid=bell]");
      await page.locator("[data-testid=notification-panel]").waitFor();
      equal(await result.count(), 0, "the dismissed result after a reload");
      await page.evaluate((run) => window.__emit("preview-refresh", run), done("2026-03-02T12:00:00Z"));
      await result.waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the demo's storage and backups: a run refreshes every preview, backing up counts the copy", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { "tessalytack.settingsGroups": "storage,backups", "tessalytack.demo.refreshStep": "400" } });
    try {
      await page.click("[data-testid=row-settings]");
      equal(await page.locator("[data-testid=settings-backups-line]").innerText(), "Copies: 0 · No copy yet", "before a copy");
      await page.click("[data-testid=settings-back-up-now]");
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-backups-line]")?.textContent.startsWith("Copies: 1 · Last copy today at"));
      await page.click("[data-testid=settings-refresh-open]");
      await page.getByRole("menuitem", { name: "All previews" }).click();
      await page.locator("[data-testid=settings-refresh-progress]").waitFor();
      await page.locator("[data-testid=settings-refresh-open]").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
