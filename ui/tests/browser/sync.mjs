// Browser tests of sync and the account: the sync dialog's view, banner and short status for each
// of the demo's situations, the dialog opening by itself, starting over, the sign-in dialog on the
// demo, the deletion dialog on a scripted program, hostile computer names and overflow in the
// languages with the longest words.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const OPEN_GROUP = { "tessalytack.settingsGroups": "backups" };
const dialog = (page) => page.locator("[data-testid=sync-dialog]");

/** The pairing and main-role situations open the dialog by themselves. */
const opensByItself = (name) => name === "pairing" || name === "main_asked";

async function openSync(page, name = null) {
  if (!opensByItself(name)) {
    await page.click("[data-testid=row-settings]");
    await page.click("[data-testid=sync-open]");
  }
  await page.locator("[data-testid=sync-view]").waitFor();
}

async function situation(page, name) {
  await page.evaluate((value) => (value === null ? localStorage.removeItem("tessalytack.demo.sync") : localStorage.setItem("tessalytack.demo.sync", value)), name);
  await page.reload();
  await page.locator("[data-testid=row-settings]").waitFor();
}

const shown = (page) =>
  page.evaluate(() => {
    const view = document.querySelector("[data-testid=sync-view]");
    const banner = view?.querySelector("[data-testid=sync-banner]");
    return {
      view: view?.dataset.view ?? null,
      banner: banner?.querySelector("[data-testid=banner-title]")?.textContent ?? null,
      action: banner?.querySelector("[data-testid=banner-action]")?.dataset.action ?? null,
    };
  });

// situation, view, first banner (title), its action, the settings row's short status
const SITUATIONS = [
  [null, "setup", null, null, null],
  ["off_join", "setup", null, null, null],
  ["on", "overview", "Synced 5 minutes ago", null, "On · 2 computers · 5 minutes ago"],
  ["other", "overview", "Synced 5 minutes ago", null, "On · 2 computers · 5 minutes ago"],
  ["start_over", "overview", "The main computer is offline", "startOver", "Needs attention"],
  ["no_key", "overview", "The encryption key is missing", null, "Needs attention"],
  ["pairing", "pairHub", null, null, "On · 2 computers · 5 minutes ago"],
  ["pending", "waiting", null, null, "Waiting for Studio desktop"],
  ["rejected", "waiting", "Pairing was refused", "retry", "Needs attention"],
  ["pending_busy", "waiting", "Another computer is pairing", null, "Needs attention"],
  ["pending_update", "waiting", "This computer needs an update", "update", "Update needed"],
  ["pending_hub_update", "waiting", "Studio desktop needs an update", "retry", "Needs attention"],
  ["pending_tries", "waiting", "Too many pairing tries", "retry", "Needs attention"],
  ["pending_offline", "waiting", "Studio desktop is away. You can start over with this computer as the main one.", "startOver", "Waiting for Studio desktop"],
  ["pending_unavailable", "waiting", "Start over isn’t possible now", "startOver", "Needs attention"],
  ["receiving", "receiving", null, null, "Syncing"],
  ["syncing", "overview", "Syncing…", null, "Syncing"],
  ["main_asked", "mainAsked", null, null, "On · 2 computers · 5 minutes ago"],
  ["asking_main", "overview", "Asking to become the main computer…", null, "On · 2 computers · 5 minutes ago"],
  ["offline", "overview", "No connection. Sync goes on when you’re back online.", null, "Offline"],
  ["others_offline", "overview", "Your other computers are offline. Changes reach them when they come back.", null, "On · other computers offline"],
  ["added", "overview", "Synced 5 minutes ago", null, "On · 2 computers · 5 minutes ago"],
  ["skew", "overview", "This computer’s clock is off by 1.8 sec. Set it right, then try again.", "retry", "Clock is wrong"],
  ["update", "overview", "Travel laptop needs a newer Tessaly Tack before sync can go on.", "update", "Update needed"],
  ["revoked", "overview", "This computer was removed from sync.", "addAgain", "Removed"],
  ["signed_out", "overview", "You were signed out. Sign in to go on syncing.", "signIn", "Signed out"],
  ["started_over", "overview", "Studio desktop started over. Join again to keep syncing.", "join", "Started over elsewhere"],
];

const SETUP_LEADS = [
  [null, "This computer becomes the main computer. Your other computers pair with it using a 6-digit code."],
  ["off_join", "Studio desktop is the main computer. Turn on sync, then compare the 6-digit code on both computers."],
  ["off_join_offline", "Studio desktop is the main computer; it was last online 2 hours ago. Start it to pair this computer."],
  ["off_join_away", "Studio desktop is the main computer, but it was last online 3 days ago. Start it to pair this computer, or start over here."],
];

export function syncTests(test) {
  test("sync on the demo: each situation's view, first banner, its action and the short status", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: OPEN_GROUP });
    try {
      for (const [name, view, banner, action, short] of SITUATIONS) {
        await situation(page, name);
        if (opensByItself(name)) {
          await dialog(page).waitFor();
          await page.keyboard.press("Escape");
        }
        await page.click("[data-testid=row-settings]");
        const line = page.locator("[data-testid=sync-short]");
        if (short !== null) await line.waitFor();
        equal((await line.count()) === 0 ? null : await line.innerText(), short, `${name}: short status`);
        await page.click("[data-testid=sync-open]");
        await page.locator("[data-testid=sync-view]").waitFor();
        equal(await shown(page), { view, banner, action }, `${name}: the dialog`);
      }
      for (const [name, lead] of SETUP_LEADS) {
        await situation(page, name);
        await openSync(page);
        await page.waitForFunction((want) => document.querySelector("[data-testid=setup-lead]")?.textContent === want, lead, { timeout: 3000 }).catch(() => {});
        equal(await page.locator("[data-testid=setup-lead]").innerText(), lead, `${name}: the setup lead`);
      }
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("sync: a pairing request opens the dialog once, and the codes match pairs the computer", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { ...OPEN_GROUP, "tessalytack.demo.sync": "pairing" } });
    try {
      await page.locator("[data-testid=sync-view][data-view=pairHub]").waitFor();
      equal(await page.locator("[data-testid=pair-code]").innerText(), "482 913", "the code in large digits");
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      // Moving through the window lets the status be read again; the same code does not reopen.
      await page.click("[data-testid=row-settings]");
      await page.waitForTimeout(300);
      equal(await dialog(page).count(), 0, "closed stays closed for the same code");
      await page.click("[data-testid=sync-open]");
      await page.click("[data-testid=pair-match]");
      await page.locator("[data-testid=sync-view][data-view=overview]").waitFor();
      equal(await page.locator("[data-testid=sync-device]").count(), 3, "the new computer is listed");
      equal(await page.locator("[data-testid=main-mark]").count(), 1, "one main mark");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("sync: making this the main computer when the main one cannot be reached opens start over, which says the others pair again", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { ...OPEN_GROUP, "tessalytack.demo.sync": "other" } });
    try {
      await openSync(page);
      await page.locator("[data-testid=sync-device][data-device$='0001'] [data-testid=device-menu]").click();
      await page.click("[data-testid=device-make-main]");
      await page.locator("[data-testid=sync-view][data-view=startOver]").waitFor();
      const lead = await page.locator("[data-testid=start-over-lead]").innerText();
      expect(lead.includes("Every other computer then has to pair again with this one."), `the lead: ${lead}`);
      await page.waitForFunction(() => document.querySelector("[data-testid=start-over-sending]")?.textContent.startsWith("We sent"));
      const field = page.locator("[data-testid=start-over-code]");
      const confirm = page.locator("[data-testid=start-over-confirm]");
      for (const [typed, kept, ready] of [
        ["123 456", "123456", true],
        ["123-456", "123456", true],
        ["12345", "12345", false],
        ["1a2b3c4d5", "12345", false],
      ]) {
        await field.fill("");
        await field.pressSequentially(typed);
        equal(await field.inputValue(), kept, `"${typed}" kept as`);
        equal(await confirm.isEnabled(), ready, `"${typed}" enables start over`);
      }
      await field.fill("");
      await field.pressSequentially("123 456");
      await confirm.click();
      await page.locator("[data-testid=sync-view][data-view=overview]").waitFor();
      equal(await page.locator("[data-testid=main-mark]").count(), 1, "this computer is the main one now");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("sync: a computer name with markup and 300 characters is shown as text, cut, and whole in its tooltip", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { ...OPEN_GROUP, "tessalytack.demo.sync": "on" } });
    try {
      await openSync(page);
      const hostile = `<img src=x onerror="window.__ran=1"><b>bold</b> **strong** ${"x".repeat(300)}`.slice(0, 64);
      const row = page.locator("[data-testid=sync-device]").nth(1);
      await row.locator("[data-testid=device-menu]").click();
      await page.click("[data-testid=device-rename]");
      // The rename field keeps 64 characters; the long name arrives from the other side instead.
      await page.fill("[data-testid=rename-field]", hostile);
      await page.click("[data-testid=rename-save]");
      const name = row.locator("[data-testid=computer-name]");
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=sync-device]")[1]?.textContent.includes("<b>bold</b>"));
      equal(await name.getAttribute("title"), hostile, "the tooltip holds the whole name");
      equal(await row.locator("b, img").count(), 0, "no markup became elements");
      const cut = await name.evaluate((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === "ellipsis");
      expect(cut, "the long name is cut with an ellipsis");
      const inside = await row.evaluate((e) => e.scrollWidth <= e.clientWidth);
      expect(inside, "the row does not overflow");
      equal(await page.evaluate(() => window.__ran ?? null), null, "nothing ran");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("sync: a person who never signed in turns sync on, is offered sign-in, and syncing follows the sign-in", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { ...OPEN_GROUP, "tessalytack.demo.account": "none" } });
    try {
      await openSync(page);
      await page.locator("[data-testid=setup-signed-out]").waitFor();
      await page.click("[data-testid=setup-turn-on]");
      await page.locator("[data-testid=sync-view][data-view=overview]").waitFor();
      equal(await shown(page), { view: "overview", banner: "You were signed out. Sign in to go on syncing.", action: "signIn" }, "after turning on");
      await page.click("[data-testid=banner-action][data-action=signIn]");
      await page.locator("[data-testid=signin-dialog]").waitFor();
      equal(await dialog(page).count(), 0, "the sign-in dialog took the sync dialog's place");
      await page.fill("[data-testid=signin-email]", "new@example.org");
      await page.click("[data-testid=signin-send]");
      await page.locator("[data-testid=signin-code]").fill("123 456");
      await page.click("[data-testid=signin-submit]");
      await page.locator("[data-testid=signin-dialog]").waitFor({ state: "detached" });
      equal(await page.locator("[data-testid=sync-short]").innerText(), "On · 1 computer · not synced yet", "the short status after signing in");
      equal(await page.locator("[data-testid=account-address]").innerText(), "Signed in as new@example.org", "the account line");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("sign-in: the ready code, the eighth character, the countdown, a wrong code and too many codes", async ({ url }) => {
    const clock = { time: new Date("2026-03-02T12:00:00Z"), timezoneId: "UTC" };
    const { page, problems, close } = await openPage(url, { clock, storage: { ...OPEN_GROUP, "tessalytack.demo.sync": "signed_out" } });
    try {
      await openSync(page);
      await page.click("[data-testid=banner-action][data-action=signIn]");
      await page.fill("[data-testid=signin-email]", "reader@example.com");
      await page.click("[data-testid=signin-send]");
      const code = page.locator("[data-testid=signin-code]");
      await code.waitFor();
      const wait = page.locator("[data-testid=signin-dialog] [data-testid=resend-wait]");
      equal(await wait.innerText(), "Send again in 1:00", "right after sending");
      await page.clock.runFor(1000);
      equal(await wait.innerText(), "Send again in 0:59", "a second later");
      const submit = page.locator("[data-testid=signin-submit]");
      for (const [typed, value, ready] of [
        ["12345", "12345", false],
        ["123 456", "123 456", true],
        ["123 4567", "123 456", true],
      ]) {
        await code.fill("");
        await code.pressSequentially(typed);
        equal(await code.inputValue(), value, `"${typed}" in the field`);
        equal(await submit.isEnabled(), ready, `"${typed}" is ready`);
      }
      await code.fill("000 000");
      await submit.click();
      const error = page.locator("[data-testid=signin-code-error]");
      equal(await error.innerText(), "This code didn't work. Check it or send a new one.", "a wrong code");
      await page.click("[data-testid=signin-back]");
      equal(await page.locator("[data-testid=signin-email-error]").count(), 0, "back clears the error");
      await page.click("[data-testid=signin-send]");
      await code.fill("999999");
      await submit.click();
      equal(await error.innerText(), "Too many tries for now. Wait a few minutes and try again.", "too many codes, not the network text");
      await page.clock.runFor(60_000);
      await page.locator("[data-testid=signin-dialog] [data-testid=resend]").waitFor();
      equal(await wait.count(), 0, "at 0 the button replaces the countdown");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  const account = (extra = {}) =>
    listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
      get_account: [{ value: { email: "reader@example.com", deletion_pending: null } }],
      get_data_summary: [{ value: { copies: 0, last_copy: null } }],
      get_account_deletion: [{ value: { email: "reader@example.com", can_wait: false, wait_until: null, scheduled: null } }],
      send_account_code: [{ value: "reader@example.com" }],
      ...extra,
    });
  const openDeletion = async (page) => {
    await page.click("[data-testid=row-settings]");
    await page.click("[data-testid=account-delete]");
    await page.locator("[data-testid=delete-dialog]").waitFor();
  };
  const stepOf = (page) => page.locator("[data-testid=delete-dialog] [data-step]").getAttribute("data-step");
  const title = (page) => page.locator("[data-testid=delete-dialog-title]").innerText();

  test("deletion: each answer of delete_account, and where it ends", async ({ url }) => {
    for (const [answer, step, heading, error] of [
      [{ status: "deleted", delete_at: null }, "deleted", "Your account is deleted", null],
      [{ status: "signed_out", delete_at: null }, "signedOut", "You're signed out", null],
      [{ status: "active", delete_at: null }, "confirm", "Confirm deletion", "Your account is still there. You can try again."],
      [{ status: "kept", delete_at: null }, "confirm", "Confirm deletion", "Your account is still there. You can try again."],
    ]) {
      const { page, problems, close } = await openPage(url, { bridge: account({ delete_account: [{ value: answer }] }), onlyServed: true, storage: OPEN_GROUP });
      try {
        equal(await page.locator("[data-testid=settings-sync]").count(), 0, "no sync row while the program serves no sync");
        await openDeletion(page);
        await page.click("[data-testid=delete-start]");
        await page.click("[data-testid=delete-now]");
        await page.waitForFunction(() => window.__answered.includes("delete_account"));
        await page.waitForTimeout(50);
        equal(await stepOf(page), step, `${answer.status}: the step`);
        equal(await title(page), heading, `${answer.status}: the title`);
        const box = page.locator("[data-testid=delete-error]");
        equal((await box.count()) ? await box.innerText() : null, error, `${answer.status}: the error`);
        const sent = await page.evaluate(() => window.__calls.filter((c) => c.command === "delete_account").map((c) => c.args));
        equal(sent, [{ when: "now" }], `${answer.status}: what was sent`);
        equal(problems, [], "page problems");
      } finally {
        await close();
      }
    }
  });

  test("deletion: a deletion whose outcome never arrived opens on unknown; busy keeps it open; an old sign-in asks for a code and goes on", async ({ url }) => {
    const pending = account({
      get_account: [{ value: { email: null, deletion_pending: "gone@example.com" } }],
      check_account_deletion: [{ value: { status: "signed_out", delete_at: null } }],
    });
    let { page, problems, close } = await openPage(url, { bridge: pending, onlyServed: true, storage: OPEN_GROUP });
    try {
      await page.click("[data-testid=row-settings]");
      equal(await page.locator("[data-testid=account-address]").innerText(), "We couldn't confirm the deletion", "the account line");
      await page.click("[data-testid=account-delete]");
      equal(await stepOf(page), "unknown", "the first step");
      equal(await page.locator("[data-testid=delete-address]").innerText(), "gone@example.com", "the pending address");
      await page.click("[data-testid=delete-check]");
      await page.locator("[data-testid=delete-dialog] [data-step=signedOut]").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }

    const stale = account({
      get_account_deletion: [
        { value: { email: "reader@example.com", can_wait: false, wait_until: null, scheduled: null } },
        { value: { email: "reader@example.com", can_wait: false, wait_until: null, scheduled: null } },
      ],
      delete_account: [
        { error: { code: "invalid_request", message: "The sign-in is too old", detail: "fresh_sign_in" } },
        { value: { status: "deleted", delete_at: null }, delay: 1500 },
      ],
    });
    ({ page, problems, close } = await openPage(url, { bridge: stale, onlyServed: true, storage: OPEN_GROUP }));
    try {
      await openDeletion(page);
      await page.click("[data-testid=delete-start]");
      await page.click("[data-testid=delete-now]");
      await page.locator("[data-testid=delete-code]").waitFor();
      equal(await page.evaluate(() => window.__calls.filter((c) => c.command === "send_account_code").length), 1, "a code was asked for by itself");
      await page.fill("[data-testid=delete-code]", "123 456");
      await page.click("[data-testid=delete-code-continue]");
      await page.locator("[data-testid=delete-dialog] [data-step=confirm]").waitFor();
      const codes = await page.evaluate(() => window.__calls.filter((c) => c.command === "get_account_deletion").map((c) => c.args.code));
      equal(codes, [null, "123 456"], "the code is sent as typed, with its space");
      await page.click("[data-testid=delete-now]");
      await page.keyboard.press("Escape");
      await page.mouse.click(5, 5);
      equal(await page.locator("[data-testid=delete-dialog]").count(), 1, "Escape and the backdrop leave it open while busy");
      await page.locator("[data-testid=delete-dialog] [data-step=deleted]").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("no labelled element of the sync views or the account dialogs overflows its box in ja, ru and sr-Latn", async ({ url }) => {
    const overflowing = (page) =>
      page.evaluate(() => {
        const labelled = [...document.querySelectorAll("[role=dialog] :is(button, label, h2, p, dt, dd, [role=menuitem])")].filter(
          (e) => !e.closest("[inert]") && !e.classList.contains("truncate") && e.getClientRects().length > 0,
        );
        // An empty list would pass without looking at anything.
        if (labelled.length < 3) return [`only ${labelled.length} labelled elements found`];
        return labelled.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent);
      });
    for (const language of ["ja", "ru", "sr-Latn"]) {
      const { page, problems, close } = await openPage(url, { storage: { ...OPEN_GROUP, "tessalytack.language": language } });
      try {
        for (const name of [null, "pairing", "main_asked", "pending_offline", "receiving", "start_over", "update", "added"]) {
          await situation(page, name);
          await openSync(page, name);
          if (name === null) await page.locator("[data-testid=setup-lead]").waitFor();
          equal(await overflowing(page), [], `${language} ${name}: overflowing`);
          if (name === "start_over") {
            await page.click("[data-testid=banner-action][data-action=startOver]");
            equal(await overflowing(page), [], `${language} start over: overflowing`);
          }
          if (name === "added") {
            await page.click("[data-testid=sync-details]");
            equal(await overflowing(page), [], `${language} details: overflowing`);
          }
        }
        await situation(page, "signed_out");
        await openSync(page);
        await page.click("[data-testid=banner-action][data-action=signIn]");
        await page.fill("[data-testid=signin-email]", "reader@example.com");
        equal(await overflowing(page), [], `${language} sign-in: overflowing`);
        await page.click("[data-testid=signin-send]");
        await page.locator("[data-testid=signin-code]").waitFor();
        equal(await overflowing(page), [], `${language} sign-in code: overflowing`);
        await page.keyboard.press("Escape");
        await page.click("[data-testid=account-delete]");
        equal(await overflowing(page), [], `${language} deletion: overflowing`);
        await page.click("[data-testid=delete-start]");
        await page.locator("[data-testid=delete-code]").waitFor();
        equal(await overflowing(page), [], `${language} deletion code: overflowing`);
        equal(problems, [], "page problems");
      } finally {
        await close();
      }
    }
  });
}
