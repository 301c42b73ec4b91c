// Browser tests of the settings' update row and dialog and of the feedback dialog, on the demo
// store and on a scripted program.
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
      await page.click("[data-testid=feedback-send]");
      await page.locator("[data-testid=feedback-sent]").waitFor();
      const sent = await page.evaluate(() => window.__calls.filter((c) => c.command === "send_feedback").map((c) => c.args));
      equal(sent.at(-1), { feedback: { kind: "idea", message: "Sort by visits", email: "me@example.org", report: "Tessaly Tack 1.0.0\nLanguage: en", language: "en" } }, "the last message sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });
}
