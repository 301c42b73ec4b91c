// Browser tests of the settings' Connections group and its two dialogs: the browser connection
// over the capture statuses the program answers, the connect-browser dialog, the assistants'
// switch and the assistant set-up dialog, on the demo store and on a program that serves only
// what the real one serves.
import { equal, expect, openPage } from "./harness.mjs";
import { bookmark, listProgram } from "./library.mjs";

// A fixed noon in a fixed zone, so "today" and the times shown hold on any machine.
const CLOCK = { time: new Date("2026-03-02T12:00:00Z"), timezoneId: "UTC" };

/** A browser the program heard from two minutes before the fixed noon, in the program's shape. */
const contact = (browser, extra = {}) => ({
  browser,
  last_seen: "2026-03-02T11:58:00Z",
  extension_version: "1.4.0",
  extension_protocol: 2,
  compatible: true,
  recent: true,
  ...extra,
});
const capture = (extra = {}) => ({
  state: "none",
  browsers: [],
  last_capture: null,
  days_silent: null,
  problem: null,
  detail: null,
  protocol: 2,
  system: "linux",
  ...extra,
});
const mcp = (extra = {}) => ({ access: "off", mode: "read", last_client: null, last_at: null, ...extra });

const program = (extra = {}) => listProgram([{ items: [bookmark(1)], total: 1, next: null, since_counts: null }], extra);
const calls = (page, command) => page.evaluate((name) => window.__calls.filter((c) => c.command === name).map((c) => c.args), command);
const shown = (page, testId) => page.locator(`[data-testid=${testId}]`).innerText();
const openSettings = (page) => page.click("[data-testid=row-settings]");
const emit = (page, event, payload) => page.evaluate(([name, value]) => window.__emit(name, value), [event, payload]);
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
/** Events sent before the page's first status is in would be replaced by it. */
/**
 * Every drawn element under the selector that shows interface text of its own and is wider inside
 * than its box; the commands and paths to copy scroll in their own boxes on purpose.
 */
const OVERFLOWING = (scope) => {
  const found = [];
  for (const element of document.querySelectorAll(`${scope}, ${scope} *`)) {
    if (!(element instanceof HTMLElement) || element.closest("pre") !== null) continue;
    if (element.getClientRects().length === 0 || element.clientWidth === 0) continue;
    const text = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent.trim()).join(" ").trim();
    if (text !== "" && element.scrollWidth > element.clientWidth) found.push(`${element.tagName} "${text}" ${element.scrollWidth} > ${element.clientWidth}`);
  }
  return found;
};
const statusRead = (page, command) => page.waitForFunction((name) => window.__answered.includes(name), command);

export function connectionTests(test) {
  test("a failing browser connection opens the connections group by itself each time; folding it is stored", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { "tessalytack.demo.capture": "failing", "tessalytack.settingsGroups": "general" } });
    try {
      await page.click("[data-testid=row-settings]");
      const group = page.locator("[data-testid=settings-group-connections]");
      const capture = page.locator("[data-testid=settings-capture][data-state=failing]");
      await capture.waitFor();
      expect((await capture.innerText()).startsWith("Saving from the browser doesn’t work"), await capture.innerText());
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.settingsGroups")), "general", "opening by itself is not stored");
      await group.locator(":scope > button").click();
      await page.locator("[data-testid=settings-summary-connections]").waitFor();
      await page.getByRole("button", { name: "General" }).click();
      equal(await capture.count(), 0, "stays folded while the page is open");
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.settingsGroups")), "", "the folded set is stored");
      await page.click("[data-testid=row-all]");
      await page.click("[data-testid=row-settings]");
      await capture.waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the browser connection says what each capture status of the program means", async ({ url }) => {
    const bridge = program({ get_capture_status: [{ value: capture() }] });
    const { page, problems, close } = await openPage(url, { bridge, clock: CLOCK, onlyServed: true, storage: { "tessalytack.settingsGroups": "connections" } });
    try {
      await openSettings(page);
      await statusRead(page, "get_capture_status");
      const cases = [
        ["none", capture(), "No browser connected", "Add the extension to your browser to save pages with one click.", "Connect a browser"],
        [
          "connected with Chrome and Firefox",
          capture({
            state: "connected",
            browsers: [contact("chrome", { last_seen: "2026-03-02T11:59:00Z" }), contact("firefox")],
            last_capture: { at: "2026-03-02T11:30:00Z", browser: "firefox" },
          }),
          "Saving from the browser works",
          "Connected to Chrome, Firefox\nLast saved today at 11:30 AM from Firefox",
          "Connect another browser",
        ],
        [
          "lost for 5 days",
          capture({ state: "lost", browsers: [contact("chrome", { last_seen: "2026-02-25T10:00:00Z", recent: false })], days_silent: 5 }),
          "Browser not heard from",
          "No browser has been heard from for 5 days or more. Open your browser and check that the extension is on.",
          "How to connect",
        ],
        [
          "lost without a count of days",
          capture({ state: "lost", browsers: [contact("chrome", { recent: false })] }),
          "Browser not heard from",
          "No browser has been heard from for 3 days or more. Open your browser and check that the extension is on.",
          "How to connect",
        ],
        [
          "incompatible with an extension of protocol 3",
          capture({ state: "incompatible", browsers: [contact("firefox", { extension_version: "2.0.0", extension_protocol: 3, compatible: false })] }),
          "Tessaly Tack needs an update",
          "The extension in Firefox (2.0.0) is newer than Tessaly Tack. Update Tessaly Tack to keep saving.",
          "How to update",
        ],
        [
          "incompatible with an extension of protocol 1 that gave no version",
          capture({ state: "incompatible", browsers: [contact("chrome", { extension_version: null, extension_protocol: 1, compatible: false })] }),
          "The extension needs an update",
          "The extension in Chrome (?) is too old for this Tessaly Tack. Update the extension to keep saving.",
          "How to update",
        ],
      ];
      const row = page.locator("[data-testid=settings-capture]");
      for (const [name, status, state, hint, button] of cases) {
        await emit(page, "capture-status", status);
        await page.locator(`[data-testid=settings-capture][data-state=${status.state}]`).waitFor();
        equal(await shown(page, "settings-capture-state"), state, `${name}: the state`);
        equal(await row.locator("p.text-muted").allInnerTexts().then((lines) => lines.join("\n")), hint, `${name}: the hint`);
        equal(await shown(page, "settings-connect-browser"), button, `${name}: the button`);
      }

      await emit(page, "capture-status", capture({ state: "failing", problem: "registration", detail: "cannot write the manifest" }));
      const failing = page.locator("[data-testid=settings-capture][data-state=failing]");
      await failing.waitFor();
      equal(await shown(page, "settings-capture-state"), "Saving from the browser doesn’t work", "failing: the state");
      equal(
        await shown(page, "settings-capture-problem"),
        "The browsers can't find Tessaly Tack: its browser files are missing or damaged. Reinstall the tessalytack package — links will wait in the extension.",
        "failing: the Linux problem text",
      );
      equal(
        await page.locator("[data-testid=row-capture]").getAttribute("title"),
        "The browser can't send bookmarks: Tessaly Tack's browser files are missing. Links wait in the extension.",
        "failing: the Linux banner on the sidebar's row",
      );
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("a failing status from the program opens the folded group; the report is copied as it stands and retry shows the repair's answer", async ({ url }) => {
    const detail = "Another program is answering on /home/a/.local/state/tessalytack/capture.sock";
    const failing = capture({
      state: "failing",
      problem: "channel",
      detail,
      browsers: [contact("chrome"), contact("firefox", { last_seen: "2026-03-01T09:00:00Z", extension_version: null, extension_protocol: null, compatible: false })],
    });
    const repaired = capture({ state: "connected", browsers: [contact("chrome")] });
    const bridge = program({
      get_capture_status: [{ value: failing }],
      repair_capture: [{ value: repaired, delay: 100 }],
      "shell:app.version": [{ value: "1.2.3" }],
    });
    const { page, problems, close } = await openPage(url, { bridge, clock: CLOCK, onlyServed: true, storage: { "tessalytack.settingsGroups": "general" } });
    try {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await openSettings(page);
      const row = page.locator("[data-testid=settings-capture][data-state=failing]");
      await row.waitFor();
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.settingsGroups")), "general", "opening by itself is not stored");

      await page.click("[data-testid=settings-capture-report]");
      await page.locator("[data-testid=notice]", { hasText: "Copied" }).waitFor();
      equal(
        await clipboard(page),
        [
          "Tessaly Tack 1.2.3",
          "Capture: failing (channel)",
          `Detail: ${detail}`,
          "Protocol: 2, system: linux",
          "Chrome: extension 1.4.0, protocol 2, last seen 2026-03-02T11:58:00Z",
          "Firefox: extension ?, protocol ?, last seen 2026-03-01T09:00:00Z",
        ].join("\n"),
        "the report",
      );
      // The paths in the report are the person's to paste: no command carries them anywhere.
      const sent = await page.evaluate(() => JSON.stringify(window.__calls));
      expect(!sent.includes("capture.sock"), `a command carried the detail: ${sent}`);

      await page.click("[data-testid=settings-capture-retry]");
      await page.locator("[data-testid=settings-capture][data-state=connected]").waitFor();
      equal(await shown(page, "settings-capture-state"), "Saving from the browser works", "the repair's answer");
      equal((await calls(page, "repair_capture")).length, 1, "repair_capture sent once");

      // Failing again: the group stays open by itself; folding it then is stored.
      await emit(page, "capture-status", failing);
      await row.waitFor();
      await page.locator("[data-testid=settings-group-connections] > button").click();
      await page.locator("[data-testid=settings-summary-connections]").waitFor();
      equal(await row.count(), 0, "folded");
      equal(await page.evaluate(() => localStorage.getItem("tessalytack.settingsGroups")), "general", "the folded set is stored");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the connect-browser dialog: the Linux browsers in order, the first one shown, the Snap note and the help for a connection that is not healthy", async ({ url }) => {
    const bridge = program({ get_capture_status: [{ value: capture() }] });
    const { page, problems, close } = await openPage(url, { bridge, clock: CLOCK, onlyServed: true });
    try {
      await statusRead(page, "get_capture_status");
      const cases = [
        [
          "the browser of the last save",
          capture({ state: "connected", browsers: [contact("edge")], last_capture: { at: "2026-03-01T10:00:00Z", browser: "firefox" } }),
          "firefox",
          "addExtension",
        ],
        [
          "a browser seen lately when the last save's is not offered",
          capture({
            state: "incompatible",
            browsers: [contact("chrome", { recent: false }), contact("edge", { extension_protocol: 1, compatible: false })],
            last_capture: { at: "2026-02-01T10:00:00Z", browser: "safari" },
          }),
          "edge",
          "savingFails",
        ],
        ["the first without any contact", capture(), "chrome", "addExtension"],
        ["the first when no browser was seen lately", capture({ state: "lost", browsers: [contact("firefox", { recent: false })], days_silent: 4 }), "chrome", "savingFails"],
      ];
      const dialog = page.locator("[data-testid=connect-dialog]");
      for (const [name, status, first, help] of cases) {
        await emit(page, "capture-status", status);
        await page.click("[data-testid=row-capture]");
        await dialog.waitFor();
        equal(await dialog.locator("[role=tab]").evaluateAll((tabs) => tabs.map((tab) => tab.dataset.browser)), ["chrome", "edge", "chromium", "firefox"], `${name}: the order`);
        equal(await dialog.locator("[role=tab][aria-selected=true]").getAttribute("data-browser"), first, `${name}: the first browser`);
        equal(await dialog.locator("[data-testid=connect-state] [data-topic]").getAttribute("data-topic"), help, `${name}: the help link`);
        equal(await dialog.locator("[data-testid=connect-snap]").count(), first === "firefox" ? 1 : 0, `${name}: the Snap note`);
        // This build names no store pages.
        equal(await dialog.locator("[data-testid=connect-open-store]").count(), 0, `${name}: no store button`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      }
      await emit(page, "capture-status", capture());
      await page.click("[data-testid=row-capture]");
      await dialog.locator("[data-browser=firefox]").click();
      equal(
        await shown(page, "connect-snap"),
        "Firefox installed as a Snap can't talk to other programs. Install Firefox from your distribution's packages or from Mozilla instead.",
        "the Snap note for Firefox",
      );
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the assistants' switch moves only on the program's answer and names the last client", async ({ url }) => {
    const bridge = program({
      get_mcp_status: [{ value: mcp({ mode: "read_and_add" }) }],
      set_mcp_access: [
        { error: { code: "database_busy", message: "database is locked" }, delay: 300 },
        { value: mcp({ access: "read_and_add", mode: "read_and_add" }), delay: 300 },
        { value: mcp({ mode: "read_and_add" }) },
      ],
    });
    const { page, problems, close } = await openPage(url, { bridge, clock: CLOCK, onlyServed: true, storage: { "tessalytack.settingsGroups": "connections" } });
    try {
      await openSettings(page);
      const toggle = page.locator("[data-testid=settings-assistants]");
      const hint = page.locator("[data-testid=settings-assistants-hint]");
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-assistants]")?.disabled === false);
      equal(await hint.innerText(), "No assistant can reach your library", "off");
      await statusRead(page, "get_mcp_status");

      await toggle.click();
      equal(await toggle.isChecked(), false, "not on while the program has not answered");
      await page.locator("[data-testid=notice]", { hasText: "Another program is using the library" }).waitFor();
      equal(await toggle.isChecked(), false, "a refused change leaves the switch off");

      await toggle.click();
      equal(await toggle.isChecked(), false, "still off while the second change is asked");
      await page.locator("[data-access=read_and_add]:checked").waitFor();
      equal(await toggle.isChecked(), true, "on once the program holds it");
      equal(await hint.innerText(), "No assistant has asked yet", "on, before a request");

      const hints = [
        [{ last_client: "Claude Code", last_at: "2026-03-02T11:58:00Z" }, "Last request today at 11:58 AM from Claude Code"],
        [{ last_client: null, last_at: "2026-02-20T09:05:00Z" }, "Last request on February 20 at 9:05 AM from an assistant"],
        [{ last_client: "", last_at: "2026-03-02T08:00:00Z" }, "Last request today at 8:00 AM from an assistant"],
      ];
      for (const [request, wanted] of hints) {
        await emit(page, "mcp-status", mcp({ access: "read_and_add", mode: "read_and_add", ...request }));
        await page.waitForFunction((text) => document.querySelector("[data-testid=settings-assistants-hint]")?.textContent === text, wanted);
      }

      await toggle.click();
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-assistants]")?.checked === false);
      equal(await hint.innerText(), "No assistant can reach your library", "off again");
      equal(await calls(page, "set_mcp_access"), [{ access: "read_and_add" }, { access: "read_and_add" }, { access: "off" }], "the accesses sent");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the assistant set-up dialog copies the program's set-up texts as they are, and saves the bundle", async ({ url }) => {
    // A path with a quote in it, quoted for the shell by the program.
    const server = "/home/a/it's mine/tessalytack-mcp";
    const setup = {
      server,
      installed: true,
      claude_code: "claude mcp add --scope user tessaly-tack -- '/home/a/it'\\''s mine/tessalytack-mcp'",
      codex: "codex mcp add tessaly-tack -- '/home/a/it'\\''s mine/tessalytack-mcp'",
      json: JSON.stringify({ mcpServers: { "tessaly-tack": { command: server } } }, null, 2),
    };
    const bridge = program({
      get_mcp_status: [{ value: mcp({ access: "read", mode: "read" }) }],
      get_mcp_setup: [{ value: setup }, { value: { ...setup, installed: false } }],
      save_mcpb: [{ value: null }, { value: "/home/a/Downloads/tessaly-tack.mcpb" }],
    });
    const { page, problems, close } = await openPage(url, { bridge, clock: CLOCK, onlyServed: true, storage: { "tessalytack.settingsGroups": "connections" } });
    try {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await openSettings(page);
      await page.click("[data-testid=settings-assistant-setup]");
      const dialog = page.locator("[data-testid=assistant-dialog]");
      equal(await dialog.locator("[data-testid=assistant-status]").innerText(), "Assistants may read your library.", "the access line");
      equal(await dialog.locator("[role=tab]").allInnerTexts(), ["Claude Desktop", "Claude Code", "ChatGPT", "Other clients"], "the tabs");
      const copies = [
        ["Claude Code", "assistant-claude-code", setup.claude_code],
        ["ChatGPT", "assistant-server", setup.server],
        ["ChatGPT", "assistant-codex", setup.codex],
        ["Other clients", "assistant-json", setup.json],
      ];
      for (const [tab, testId, text] of copies) {
        await dialog.getByRole("tab", { name: tab }).click();
        await page.evaluate(() => navigator.clipboard.writeText(""));
        await dialog.locator(`[data-testid=${testId}] + button`).click();
        await page.waitForFunction(() => navigator.clipboard.readText().then((copied) => copied !== ""));
        equal(await clipboard(page), text, `${tab}: ${testId} copied`);
      }

      await dialog.getByRole("tab", { name: "Claude Desktop" }).click();
      const save = dialog.locator("[data-testid=assistant-save-bundle]");
      // A cancelled save dialog says nothing; a saved bundle is named.
      await save.click();
      await page.waitForFunction(() => window.__answered.includes("save_mcpb"));
      await save.click();
      await page.locator("[data-testid=notice]", { hasText: "Saved tessaly-tack.mcpb: open it to install" }).waitFor();
      equal(await page.locator("[data-testid=notice]", { hasText: "Saved" }).count(), 1, "one notice, for the saved bundle");
      equal(await dialog.locator("[data-testid=assistant-missing]").count(), 0, "nothing missing");
      await page.keyboard.press("Escape");

      // The next set-up says the server is not installed.
      await page.click("[data-testid=settings-assistant-setup]");
      await dialog.locator("[data-testid=assistant-missing]").waitFor();
      equal(await shown(page, "assistant-missing"), "Part of Tessaly Tack (tessalytack-mcp) is missing. Reinstall Tessaly Tack.", "the missing server");
      equal(await save.isDisabled(), true, "no bundle without the server");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the demo's assistants: turning access on asks for reading, the set-up dialog shows the shell-quoted commands", async ({ url }) => {
    const { page, problems, close } = await openPage(url, { storage: { "tessalytack.settingsGroups": "connections" } });
    try {
      await openSettings(page);
      const toggle = page.locator("[data-testid=settings-assistants]");
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-assistants]")?.disabled === false);
      await toggle.click();
      await page.locator("[data-access=read]:checked").waitFor();
      await page.check("[data-access=read_and_add]");
      await page.click("[data-testid=settings-assistant-setup]");
      const dialog = page.locator("[data-testid=assistant-dialog]");
      equal(await dialog.locator("[data-testid=assistant-status]").innerText(), "Assistants may read your library and add bookmarks.", "the access line");
      await dialog.getByRole("tab", { name: "Claude Code" }).click();
      equal(await shown(page, "assistant-claude-code"), "claude mcp add --scope user tessaly-tack -- '/usr/lib/tessalytack/tessalytack-mcp'", "the command");
      await page.keyboard.press("Escape");
      // Off and on again brings back the access last chosen.
      await toggle.click();
      await page.waitForFunction(() => document.querySelector("[data-testid=settings-assistants]")?.checked === false);
      await toggle.click();
      await page.locator("[data-access=read_and_add]:checked").waitFor();
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("the connection's paths go out with feedback only in the report the person attaches", async ({ url }) => {
    const detail = "Another program is answering on /home/a/.local/state/tessalytack/capture.sock";
    const report = `Tessaly Tack 1.0.0\nCapture: failing (channel)\nDetail: ${detail}`;
    const bridge = program({
      get_capture_status: [{ value: capture({ state: "failing", problem: "channel", detail }) }],
      feedback_report: [{ value: report }],
      send_feedback: [{ value: null }],
    });
    const { page, problems, close } = await openPage(url, { bridge, clock: CLOCK, onlyServed: true });
    try {
      await openSettings(page);
      await page.getByRole("button", { name: "Support" }).click();
      const send = async (attach) => {
        await page.click("[data-testid=settings-feedback]");
        await page.fill("[data-testid=feedback-message]", "Saving stopped");
        await page.setChecked("[data-testid=feedback-attach]", attach);
        await page.click("[data-testid=feedback-send]");
        await page.locator("[data-testid=feedback-sent]").waitFor();
        await page.getByRole("button", { name: "Done" }).click();
        return (await calls(page, "send_feedback")).at(-1).feedback.report;
      };
      equal(await send(false), null, "the report left off");
      const others = await page.evaluate(() => JSON.stringify(window.__calls.filter((c) => c.command !== "send_feedback")));
      expect(!others.includes("capture.sock"), `another command carried the path: ${others}`);
      equal(await send(true), report, "the report attached");
      equal(problems, [], "page problems");
    } finally {
      await close();
    }
  });

  test("in Japanese, Russian and Serbian (Latin) no text of the Connections group or its dialogs overflows its box", async ({ url }) => {
    const statuses = [
      capture({ state: "failing", problem: "registration", detail: "cannot write the manifest" }),
      capture({ state: "lost", browsers: [contact("chrome", { recent: false })], days_silent: 12 }),
      capture({ state: "incompatible", browsers: [contact("firefox", { extension_version: "2.0.0", extension_protocol: 3, compatible: false })] }),
      capture({ state: "connected", browsers: [contact("chrome"), contact("edge"), contact("firefox")], last_capture: { at: "2026-02-20T09:05:00Z", browser: "edge" } }),
    ];
    const server = "/home/a/.local/share/Tessaly/Tack/host/tessalytack-mcp";
    for (const language of ["ja", "ru", "sr-Latn"]) {
      const bridge = program({
        get_capture_status: [{ value: statuses[0] }],
        get_mcp_status: [{ value: mcp({ access: "read_and_add", mode: "read_and_add", last_client: "Claude Desktop", last_at: "2026-02-20T09:05:00Z" }) }],
        get_mcp_setup: [{ value: { server, installed: false, claude_code: "claude", codex: "codex", json: "{}" } }],
      });
      const storage = { "tessalytack.language": language, "tessalytack.settingsGroups": "connections" };
      const { page, problems, close } = await openPage(url, { bridge, clock: CLOCK, storage });
      try {
        await openSettings(page);
        await statusRead(page, "get_capture_status");
        const overflowing = [];
        const look = async (where, scope) => overflowing.push(...(await page.evaluate(OVERFLOWING, scope)).map((line) => `${language}, ${where}: ${line}`));
        for (const status of statuses) {
          await emit(page, "capture-status", status);
          await page.locator(`[data-testid=settings-capture][data-state=${status.state}]`).waitFor();
          await look(`the group, ${status.state}`, "[data-testid=settings-group-connections]");
          await page.click("[data-testid=settings-connect-browser]");
          for (const browser of ["chrome", "edge", "chromium", "firefox"]) {
            await page.click(`[data-testid=connect-dialog] [data-browser=${browser}]`);
            await look(`the connect dialog, ${status.state}, ${browser}`, "[data-testid=connect-dialog]");
          }
          await page.keyboard.press("Escape");
        }
        await page.click("[data-testid=settings-assistant-setup]");
        for (const tab of ["desktop", "code", "chatgpt", "custom"]) {
          await page.click(`[data-testid=assistant-dialog] [data-tab=${tab}]`);
          await look(`the assistant dialog, ${tab}`, "[data-testid=assistant-dialog]");
        }
        equal(overflowing, [], "texts wider than their boxes");
        equal(problems, [], "page problems");
      } finally {
        await close();
      }
    }
  });
}
