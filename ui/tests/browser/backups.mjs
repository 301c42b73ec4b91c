// Browser tests of the places backup copies go and of restoring from an archive: the bucket form,
// the destination list and the archive dialog inside the program (a scripted bridge that refuses
// what the program does not serve, on a fixed clock), and the longer languages fitting their boxes.
import { equal, expect, openPage, screenshotPath } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

const CLOCK = { time: "2026-03-02T12:00:00Z", timezoneId: "UTC" };
const OPEN_BACKUPS = { "tessalytack.settingsGroups": "backups" };
const SUMMARY = { library_folder: "/d", backups_folder: "/d/backups", copies: 2, bytes: 5_000_000, last_copy: "2026-03-02T11:00:00Z" };

const folder = (id, path, extra = {}) => ({ id, kind: "folder", path, last_copy_at: "2026-03-02T11:00:00Z", size: null, unreachable: false, problem: null, sealed: null, checked_at: null, ...extra });
const bucketRow = (id, path, extra = {}) => ({ id, kind: "bucket", path, last_copy_at: "2026-03-02T11:00:00Z", size: 1_468_006, unreachable: false, problem: null, sealed: true, checked_at: null, ...extra });

const program = (extra) =>
  listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], {
    get_data_summary: [{ value: SUMMARY }],
    get_backup_folders: [{ value: [] }],
    list_backups: [{ value: [] }],
    ...extra,
  });

/** A block's text as its lines, however many line feeds its paragraphs put between them. */
const lines = (text) => text.split(/\n+/);
const sent = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name).map((c) => c.args), command);

async function openSettings(page) {
  await page.click("[data-testid=row-settings]");
  await page.locator("[data-testid=settings-destinations]").waitFor();
}

async function openBucketForm(page) {
  await openSettings(page);
  await page.click("[data-testid=destination-add-bucket]");
  return page.locator("[data-testid=bucket-dialog]");
}

async function fill(dialog, values) {
  for (const [field, value] of Object.entries(values)) await dialog.locator(`[data-testid=bucket-${field}]`).fill(value);
}

const KEYS = { name: "tack", "key-id": "AKIA1", secret: "s3cr3t-key" };

export function backupTests(test) {
  test("the bucket form: what is sent for each endpoint and prefix, plain http only with consent, the fields stay private", async ({ url }) => {
    const bridge = program({ test_backup_bucket: [{ value: { key_exists: false } }] });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true, clock: CLOCK, storage: OPEN_BACKUPS });
    try {
      const dialog = await openBucketForm(page);
      equal(await dialog.locator("[data-testid=bucket-region]").getAttribute("placeholder"), "us-east-1", "the region the program signs for when none is given");
      equal(await dialog.locator("[data-testid=bucket-prefix]").inputValue(), "tessaly-tack/", "the default prefix");
      for (const field of ["secret", "passphrase", "passphrase-again"]) {
        const input = dialog.locator(`[data-testid=bucket-${field}]`);
        equal([await input.getAttribute("type"), await input.getAttribute("autocomplete")], ["password", "off"], `${field} is a password field`);
      }
      await fill(dialog, KEYS);
      // endpoint typed, prefix typed, what the program is sent
      const cases = [
        ["s3.example.com", "", "https://s3.example.com", "tessaly-tack/"],
        [" https://s3.example.com/// ", "/backups", "https://s3.example.com", "backups/"],
        ["storage.example:9000/base/", "//a/b/", "https://storage.example:9000/base", "a/b/"],
        ["HTTPS://S3.Example.com", "tessaly-tack/", "HTTPS://S3.Example.com", "tessaly-tack/"],
      ];
      for (const [endpoint, prefix, wantEndpoint, wantPrefix] of cases) {
        await fill(dialog, { endpoint, prefix });
        equal(await dialog.locator("[data-testid=bucket-http-warning]").count(), 0, `no warning for ${endpoint}`);
        await dialog.locator("[data-testid=bucket-test]").click();
        await dialog.getByText("The connection works.").waitFor();
        const last = (await sent(page, "test_backup_bucket")).at(-1);
        equal(
          last,
          { settings: { endpoint: wantEndpoint, region: "", bucket: "tack", prefix: wantPrefix, path_style: true, key_id: "AKIA1", plain_http_ok: false }, secret: "s3cr3t-key" },
          `sent for ${JSON.stringify([endpoint, prefix])}`,
        );
      }

      await fill(dialog, { endpoint: "http://192.168.1.20:9000/" });
      const warning = dialog.locator("[data-testid=bucket-http-warning]");
      expect((await warning.innerText()).startsWith("This endpoint uses plain http"), "the http warning");
      expect(await dialog.locator("[data-testid=bucket-test]").isDisabled(), "plain http needs the consent before a test");
      await dialog.locator("[data-testid=bucket-http-ok]").check();
      await dialog.locator("[data-testid=bucket-test]").click();
      await page.waitForFunction(() => window.__calls.filter((c) => c.command === "test_backup_bucket").length === 5);
      equal((await sent(page, "test_backup_bucket")).at(-1).settings.plain_http_ok, true, "consent sent for plain http");
      // The consent stays ticked, but counts only where plain http is used.
      await fill(dialog, { endpoint: "https://s3.example.com" });
      await dialog.locator("[data-testid=bucket-test]").click();
      await page.waitForFunction(() => window.__calls.filter((c) => c.command === "test_backup_bucket").length === 6);
      equal((await sent(page, "test_backup_bucket")).at(-1).settings.plain_http_ok, false, "no consent sent for https");
      await page.screenshot({ path: screenshotPath("bucket-form.png") });

      await dialog.getByRole("button", { name: "Cancel" }).click();
      await page.click("[data-testid=destination-add-bucket]");
      equal(await page.locator("[data-testid=bucket-secret]").inputValue(), "", "the secret is gone once the form closed");
      const stored = await page.evaluate(() => Object.values(localStorage).join("\n"));
      expect(!stored.includes("s3cr3t-key"), "the secret is never in local storage");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the bucket form: saving waits for a test of exactly these settings, the passphrase rules, and what saving answers", async ({ url }) => {
    const added = [bucketRow("b1", "tack/tessaly-tack/ · s3.example.com")];
    const bridge = program({
      // The first test answers late, after the fields changed; then a bucket without a key, then one with a key.
      test_backup_bucket: [{ value: { key_exists: false }, delay: 400 }, { value: { key_exists: false } }, { value: { key_exists: true } }],
      add_backup_bucket: [
        { error: { code: "invalid_request", detail: "backup_folder_taken", message: "The bucket is in the list already" } },
        { error: { code: "network", detail: "bucket_offline", message: "the bucket cannot be reached" } },
        { error: { code: "invalid_request", detail: "wrong_passphrase", message: "the passphrase does not open the key file" } },
        { value: added },
      ],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true, clock: CLOCK, storage: OPEN_BACKUPS });
    try {
      const dialog = await openBucketForm(page);
      const save = dialog.locator("[data-testid=bucket-save]");
      const testState = dialog.locator("[data-testid=bucket-test-state]");
      const problem = dialog.locator("[data-testid=bucket-passphrase-problem]");
      await fill(dialog, { endpoint: "s3.example.com", ...KEYS, passphrase: "long enough", "passphrase-again": "long enough" });
      equal(await testState.innerText(), "Test the connection with these settings before adding the bucket.", "test first");
      expect(await save.isDisabled(), "no saving before a test");

      // A test that passes for settings the person changed meanwhile does not count.
      await dialog.locator("[data-testid=bucket-test]").click();
      await fill(dialog, { secret: "another-secret" });
      await page.waitForFunction(() => window.__answered.includes("test_backup_bucket"));
      equal(await testState.innerText(), "Test the connection with these settings before adding the bucket.", "the late pass is for other settings");
      expect(await save.isDisabled(), "no saving with keys that were not tested");

      await dialog.locator("[data-testid=bucket-test]").click();
      await dialog.getByText("The connection works.").waitFor();
      expect(!(await save.isDisabled()), "saving once these settings passed");
      for (const [field, value] of [["prefix", "other/"], ["region", "eu-west-1"]]) {
        const before = await dialog.locator(`[data-testid=bucket-${field}]`).inputValue();
        await fill(dialog, { [field]: value });
        expect(await save.isDisabled(), `editing the ${field} after the test stops saving`);
        equal(await testState.innerText(), "Test the connection with these settings before adding the bucket.", `test first after the ${field}`);
        await fill(dialog, { [field]: before });
        expect(!(await save.isDisabled()), `the ${field} back as tested`);
      }

      // passphrase, again, what the form says, whether it can be saved
      const rules = [
        ["seven77", "seven77", "The passphrase needs at least 8 characters.", false],
        ["eight888", "eight889", "The two passphrases don’t match.", false],
        ["eight888", "eight888", "", true],
      ];
      for (const [passphrase, again, says, saves] of rules) {
        await fill(dialog, { passphrase, "passphrase-again": again });
        equal([await problem.innerText(), await save.isEnabled()], [says, saves], `passphrase ${passphrase} / ${again}`);
      }

      await save.click();
      await dialog.locator("[data-testid=bucket-error]").getByText("This bucket is in the list already.").waitFor();
      await save.click();
      await dialog.locator("[data-testid=bucket-error]").getByText("Couldn't reach the storage. Check the connection and the endpoint.").waitFor();

      // A bucket that already holds a key asks for its passphrase once.
      await fill(dialog, { name: "keyed" });
      await dialog.locator("[data-testid=bucket-test]").click();
      await dialog.getByText("The connection works. This bucket already holds an encryption key.").waitFor();
      equal(await dialog.locator("[data-testid=bucket-existing-key]").innerText(), "This bucket already holds an encryption key. Enter the passphrase it was set up with.", "existing key");
      equal(await dialog.locator("[data-testid=bucket-passphrase-again]").count(), 0, "one passphrase field");
      await fill(dialog, { passphrase: "old one" });
      await save.click();
      await page.waitForFunction(() => document.querySelector("[data-testid=bucket-passphrase]")?.getAttribute("aria-invalid") === "true");
      equal(await problem.innerText(), "The passphrase is wrong.", "the wrong passphrase is marked");

      // Without encryption: the warning, and no passphrase sent.
      await dialog.locator("[data-testid=bucket-encrypt]").uncheck();
      equal(await dialog.locator("[data-testid=bucket-plain-warning]").innerText(), "Without encryption, anyone who can read the bucket can read your bookmarks and notes.", "plain warning");
      await save.click();
      await dialog.waitFor({ state: "detached" });
      await page.locator("[data-testid=destination-list] [data-destination=b1]").waitFor();
      const adds = await sent(page, "add_backup_bucket");
      equal(adds.map((a) => a.passphrase), ["eight888", "eight888", "old one", null], "passphrases sent");
      equal([adds[3].settings.bucket, adds[3].secret], ["keyed", "another-secret"], "saved as tested");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the destination list: an event adds a row, an unreachable bucket says why, open is for folders, removing asks first", async ({ url }) => {
    const disk = folder("f1", "/media/disk/Tack");
    const sealed = bucketRow("b1", "tack/tessaly-tack/ · s3.example.com", { unreachable: true, problem: "offline", checked_at: "2026-03-02T11:30:00Z" });
    const nas = folder("f2", "/mnt/nas/backups", { last_copy_at: null });
    const bridge = program({
      get_backup_folders: [{ value: [disk, sealed] }],
      remove_backup_folder: [{ value: [sealed, nas] }],
      open_backup_folder: [{ value: null }],
    });
    const events = [{ after: "get_backup_folders", event: "backup-folder", payload: [disk, sealed, nas], delay: 300 }];
    const { page, problems, close } = await openPage(url, { bridge, events, onlyServed: true, clock: CLOCK, storage: OPEN_BACKUPS });
    try {
      await openSettings(page);
      const rows = page.locator("[data-testid=destination-list] > li");
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=destination-list] > li").length === 3);
      equal(
        (await rows.allInnerTexts()).map(lines),
        [
          ["FOLDER", "/media/disk/Tack", "Last copy: Today at 11:00 AM", "Open", "Remove"],
          ["BUCKET", "Encrypted", "tack/tessaly-tack/ · s3.example.com", "Unreachable: no connection · last checked: Today at 11:30 AM", "Remove"],
          ["FOLDER", "/mnt/nas/backups", "No copy there yet", "Open", "Remove"],
        ],
        "rows",
      );
      await rows.nth(0).locator("[data-testid=destination-open]").click();
      await page.waitForFunction(() => window.__calls.some((c) => c.command === "open_backup_folder"));
      equal(await sent(page, "open_backup_folder"), [{ id: "f1" }], "opened");

      await rows.nth(0).locator("[data-testid=destination-remove]").click();
      const confirm = page.locator("[data-testid=remove-destination-confirm]");
      equal(await confirm.locator("p").innerText(), "New copies stop going to /media/disk/Tack. The copies already there stay.", "asks first");
      equal(await sent(page, "remove_backup_folder"), [], "nothing removed before the answer");
      await confirm.locator("[data-testid=remove-destination-yes]").click();
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=destination-list] > li").length === 2);
      equal(await sent(page, "remove_backup_folder"), [{ id: "f1" }], "removed");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the archive dialog: a saved bucket or another, the archives, a sealed one's passphrase, and each outcome", async ({ url }) => {
    const saved = bucketRow("b1", "tack/tessaly-tack/ · s3.example.com", { last_copy_at: "2026-03-01T09:00:00Z" });
    const archive = (key, created_at, size, sealed) => ({ key, computer: "laptop", computer_id: "c1", created_at, size, sealed });
    const archives = [archive("tessaly-tack/c1-new.tvarc", "2026-03-02T10:00:00Z", 1_572_864, true), archive("tessaly-tack/c1-old.tvarc", "2026-02-20T10:00:00Z", 2048, false)];
    const bridge = program({
      get_backup_folders: [{ value: [folder("f1", "/media/disk"), saved] }],
      list_archives: [{ value: archives }, { value: [] }],
      restore_archive: [
        { error: { code: "invalid_request", detail: "wrong_passphrase", message: "the passphrase does not open the key file" } },
        { value: { outcome: "rejected", problem: { problem: "damaged", detail: "page 7 is unreadable" } } },
        { value: { outcome: "backup_failed", detail: "the disk is full" } },
        { error: { code: "network", detail: "bucket_offline", message: "the bucket cannot be reached" } },
        { value: { outcome: "restored", bookmarks: 40, previous: "tessalytack.before-restore-1.db", offline_left_out: true, feeds_left_out: true } },
      ],
    });
    const { page, problems, close } = await openPage(url, { bridge, onlyServed: true, clock: CLOCK, storage: OPEN_BACKUPS });
    try {
      await openSettings(page);
      await page.click("[data-testid=settings-restore]");
      const dialog = page.locator("[data-testid=backup-dialog]");
      await dialog.locator("[data-testid=archive-open]").click();
      const buckets = dialog.locator("[data-testid=archive-buckets] label");
      await buckets.first().waitFor();
      equal(await buckets.allInnerTexts(), ["tack/tessaly-tack/ · s3.example.com\nLast archive: Yesterday at 9:00 AM", "Another bucket"], "the saved bucket and another");
      await dialog.locator("[data-testid=archive-find]").click();
      const rows = dialog.locator("[data-archive]");
      await rows.first().waitFor();
      equal(await rows.allInnerTexts(), ["Today at 10:00 AM\nlaptop · 1.5 MB\nEncrypted", "Feb 20, 2026, 10:00 AM\nlaptop · 2 kB"], "newest first, size and the sealed mark");

      const passphrase = dialog.locator("[data-testid=archive-passphrase]");
      await rows.nth(0).click();
      equal([await passphrase.getAttribute("type"), await passphrase.getAttribute("autocomplete")], ["password", "off"], "the passphrase is a password field");
      expect((await dialog.locator("[data-testid=archive-confirm]").innerText()).startsWith("Restore this archive?"), "asks first");
      expect(await dialog.locator("[data-testid=archive-confirm-run]").isDisabled(), "a sealed archive waits for its passphrase");
      await passphrase.fill("not it");
      await dialog.locator("[data-testid=archive-confirm-run]").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=archive-passphrase]")?.getAttribute("aria-invalid") === "true");
      equal(await dialog.locator("[data-testid=archive-passphrase-note]").innerText(), "The passphrase is wrong.", "the field is marked wrong");

      // Back to the list, and the plain archive: no passphrase asked or sent.
      await dialog.getByRole("button", { name: "Back" }).click();
      const refusals = [
        ["This copy is damaged: page 7 is unreadable\n\nNothing was changed.", "rejected"],
        ["Couldn’t keep a copy of the current library first, so nothing was restored: the disk is full\n\nNothing was changed.", "backup_failed"],
        ["The restore failed: Couldn't reach the storage. Check the connection and the endpoint.\n\nNothing was changed.", "a failed call"],
      ];
      for (const [says, outcome] of refusals) {
        await rows.nth(1).click();
        equal(await passphrase.count(), 0, "a plain archive asks no passphrase");
        await dialog.locator("[data-testid=archive-confirm-run]").click();
        equal(await dialog.locator("[data-testid=archive-refused]").innerText(), says, outcome);
        await dialog.locator("[data-testid=archive-back]").click();
      }
      await rows.nth(0).click();
      await passphrase.fill("the right one");
      await dialog.locator("[data-testid=archive-confirm-run]").click();
      const report = dialog.locator("[data-testid=archive-report]");
      await report.waitFor();
      equal(
        lines(await report.innerText()),
        [
          "Restored the archive from Today at 10:00 AM. Bookmarks: 40.",
          "The offline copies in the archive couldn’t be put back; the bookmarks are restored without them.",
          "The feed posts in the archive couldn’t be put back; the feeds fetch them again.",
          "The library as it was is kept as tessalytack.before-restore-1.db. Show",
        ],
        "the report",
      );
      const restores = await sent(page, "restore_archive");
      equal(
        restores.map((r) => [r.bucket, r.key, r.passphrase]),
        [
          [{ saved: "b1" }, "tessaly-tack/c1-new.tvarc", "not it"],
          [{ saved: "b1" }, "tessaly-tack/c1-old.tvarc", null],
          [{ saved: "b1" }, "tessaly-tack/c1-old.tvarc", null],
          [{ saved: "b1" }, "tessaly-tack/c1-old.tvarc", null],
          [{ saved: "b1" }, "tessaly-tack/c1-new.tvarc", "the right one"],
        ],
        "what was sent",
      );
      await dialog.getByRole("button", { name: "Done" }).click();

      // Another bucket is sent as given, with its secret; an empty one says so.
      await page.click("[data-testid=settings-restore]");
      await dialog.locator("[data-testid=archive-open]").click();
      await dialog.getByText("Another bucket").click();
      await fill(dialog, { endpoint: "s3.other.example/", ...KEYS });
      await dialog.locator("[data-testid=archive-find]").click();
      await dialog.locator("[data-testid=archive-empty]").waitFor();
      equal(
        (await sent(page, "list_archives")).at(-1),
        { bucket: { given: { endpoint: "https://s3.other.example", region: "", bucket: "tack", prefix: "tessaly-tack/", path_style: true, key_id: "AKIA1", plain_http_ok: false }, secret: "s3cr3t-key" } },
        "the given bucket",
      );
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the demo imitates the destinations: a bucket added with a key, its archives restored with the passphrase", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { ...OPEN_BACKUPS, "tessalytack.demo.backupFolder": "bucket_wrong_keys" } });
    try {
      await page.locator("[data-card]").first().waitFor();
      await openSettings(page);
      await page.getByText("Unreachable: the keys were refused").waitFor();
      await page.click("[data-testid=destination-add-bucket]");
      const dialog = page.locator("[data-testid=bucket-dialog]");
      await fill(dialog, { endpoint: "s3.example.com", name: "with-key", "key-id": "demo", secret: "demo-secret" });
      await dialog.locator("[data-testid=bucket-test]").click();
      await dialog.locator("[data-testid=bucket-existing-key]").waitFor();
      await fill(dialog, { passphrase: "correct horse" });
      await dialog.locator("[data-testid=bucket-save]").click();
      await dialog.waitFor({ state: "detached" });
      await page.getByText("with-key/tessaly-tack/ · s3.example.com").waitFor();

      await page.click("[data-testid=settings-restore]");
      const restore = page.locator("[data-testid=backup-dialog]");
      await restore.locator("[data-testid=archive-open]").click();
      await restore.locator("[data-testid=archive-buckets] label", { hasText: "with-key" }).click();
      await restore.locator("[data-testid=archive-find]").click();
      await restore.locator("[data-archive]").first().click();
      await restore.locator("[data-testid=archive-passphrase]").fill("correct horse");
      await restore.locator("[data-testid=archive-confirm-run]").click();
      // The newest demo archive is two hours old, so shortly after midnight it is yesterday's.
      expect(/^Restored the archive from (Today|Yesterday) at /.test(await restore.locator("[data-testid=archive-summary]").innerText()), "restored");
      await restore.getByRole("button", { name: "Done" }).click();
      const stored = await page.evaluate(() => Object.values(localStorage).join("\n"));
      expect(!stored.includes("demo-secret") && !stored.includes("correct horse"), "no secret in the demo's saved state");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("in Japanese, Russian and Serbian (Latin) the bucket form, the destinations and the archive dialog fit their boxes", async ({ url }) => {
    for (const language of ["ja", "ru", "sr-Latn"]) {
      const storage = { ...OPEN_BACKUPS, "tessalytack.language": language, "tessalytack.demo.backupFolder": "bucket_no_bucket" };
      const { page, problems, close } = await openPage(url, { storage, viewport: { width: 960, height: 640 } });
      const overflowing = (selector) =>
        page.evaluate((root) => {
          const found = [];
          for (const element of document.querySelectorAll(`${root} *`)) {
            const text = element.childElementCount === 0 ? element.textContent.trim() : "";
            if (text !== "" && element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== "auto") found.push(`${element.tagName} "${text}"`);
          }
          return found;
        }, selector);
      try {
        await page.locator("[data-card]").first().waitFor();
        await openSettings(page);
        equal(await overflowing("[data-testid=settings-destinations]"), [], `${language}: destinations`);
        await page.click("[data-testid=destination-add-bucket]");
        await page.locator("[data-testid=bucket-endpoint]").fill("http://192.168.1.20:9000");
        await page.locator("[data-testid=bucket-encrypt]").uncheck();
        await page.locator("[data-testid=bucket-encrypt]").check();
        equal(await overflowing("[data-testid=bucket-dialog]"), [], `${language}: bucket form`);
        await page.screenshot({ path: screenshotPath(`bucket-form-${language}.png`) });
        await page.keyboard.press("Escape");
        await page.click("[data-testid=settings-restore]");
        await page.click("[data-testid=archive-open]");
        await page.locator("[data-testid=archive-buckets]").waitFor();
        equal(await overflowing("[data-testid=backup-dialog]"), [], `${language}: choosing the bucket`);
        await page.click("[data-testid=archive-find]");
        await page.locator("[data-archive]").first().waitFor();
        equal(await overflowing("[data-testid=backup-dialog]"), [], `${language}: the archives`);
        await page.locator("[data-archive]").first().click();
        equal(await overflowing("[data-testid=backup-dialog]"), [], `${language}: the confirmation`);
        equal(problems, [], "page problems");
      } finally {
        await close();
      }
    }
  });
}
