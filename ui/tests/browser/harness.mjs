// A small harness for the browser suite: serves the built page the way the program does (with
// the program's content-security policy), starts Debian's Chromium through playwright-core with a fresh
// profile per test, and installs a scripted fake bridge when a test asks for one.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";

export const UI = resolve(import.meta.dirname, "..", "..");
export const DIST = join(UI, "dist");
export const OUTPUT = join(UI, "test-output");
export const CHROMIUM = process.env.TESSALYTACK_CHROMIUM || "/usr/bin/chromium";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * What the program serves the page with, as tools/page_catalogue wrote it from the program's own
 * sources: the content-security policy and the capabilities record.
 */
const PROGRAM = JSON.parse(readFileSync(join(UI, "src", "ipc", "program.json"), "utf8"));
export const POLICY = PROGRAM.policy;
/** The commands the program serves; any other name it refuses with its not-found text. */
export const SERVED = new Set(Object.keys(PROGRAM.commands));

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

/** Serves dist/ on 127.0.0.1; unknown paths get the page document, as in the program. */
export function serve() {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname).replace(/\/$/, "");
    let file = normalize(join(DIST, path || "index.html"));
    if (!file.startsWith(DIST) || !existsSync(file) || !extname(file)) file = join(DIST, "index.html");
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = POLICY;
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () => done({ server, url: `http://127.0.0.1:${server.address().port}/` })),
  );
}

/**
 * The fake bridge, run in the page before its scripts. `script` maps a command name to a list
 * of steps used in turn (the last one repeats): {value}, {error} (a rejection value) and an
 * optional {delay} in ms; shell operations are scripted as "shell:" + the operation. `events` are sent a delay after a command's first call:
 * {after, event, payload, delay}. Calls are recorded in window.__calls, the names of the scripted
 * answers as they are handed to the page in window.__answered; window.__emit(event, payload)
 * delivers an event to the page's listeners. With `served` (a list of names), any other command
 * is refused as the program refuses a name outside its table, scripted or not.
 */
function installFakeBridge({ script, events, record, served }) {
  const listeners = new Map();
  let nextId = 1;
  const used = {};
  window.__calls = [];
  window.__answered = [];
  window.__emit = (event, payload) => {
    for (const handler of listeners.get(event)?.values() ?? []) handler(payload);
  };
  const bridge = {
    invoke(command, args) {
      window.__calls.push({ command, args });
      // Events timed from a command's first call, so that timing does not depend on the test's pace.
      for (const timed of events) {
        if (timed.after === command && !timed.sent) {
          timed.sent = true;
          setTimeout(() => window.__emit(timed.event, timed.payload), timed.delay ?? 0);
        }
      }
      if (served && !command.startsWith("shell:") && !served.includes(command))
        return Promise.reject(`Command ${command} not found`);
      const steps = script[command];
      if (!steps) return Promise.resolve(null);
      const index = Math.min(used[command] ?? 0, steps.length - 1);
      used[command] = (used[command] ?? 0) + 1;
      const step = steps[index];
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          window.__answered.push(command);
          "error" in step ? reject(step.error) : resolve(step.value ?? null);
        }, step.delay ?? 0),
      );
    },
    shell(operation, args) {
      return bridge.invoke(`shell:${operation}`, args);
    },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => listeners.get(event)?.delete(id);
    },
  };
  Object.defineProperty(window, "__TESSALY_BRIDGE__", { value: Object.freeze(bridge), configurable: false });
  Object.defineProperty(window, "__TESSALY__", { value: Object.freeze(record), configurable: false });
}

export const PROGRAM_RECORD = PROGRAM.app_info;

/** Pages still open, so that a failing test can say what they showed. */
export const openPages = new Set();
/** What the last closed page showed, for the failure report. */
export const lastShown = [];

/**
 * A fresh browser profile and page; `bridge` scripts the program, `storage` presets local storage,
 * `onlyServed` has the bridge refuse the commands the program does not serve.
 * `clock` ({time, timezoneId}) starts the page's clock at a fixed instant in a fixed time zone, for
 * tests whose outcome depends on the day or the hour; the clock then runs on from there.
 * `bypassCSP` serves the page without its content-security policy, for tests that must show the
 * page itself keeps remote markup from running.
 * `capabilities` changes fields of the program's capabilities record; `browserArgs` adds flags to
 * the browser's own.
 */
export async function openPage(
  url,
  {
    bridge,
    events = [],
    storage,
    watchText,
    clock,
    onlyServed = false,
    colorScheme = "light",
    viewport = { width: 1280, height: 800 },
    bypassCSP = false,
    capabilities = {},
    browserArgs = [],
  } = {},
) {
  const profile = mkdtempSync(join(tmpdir(), "tessalytack-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...browserArgs],
    viewport,
    colorScheme,
    locale: "en-US",
    bypassCSP,
    ...(clock ? { timezoneId: clock.timezoneId } : {}),
  });
  const page = context.pages()[0] ?? (await context.newPage());
  if (clock) await page.clock.install({ time: clock.time });
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  // The suite may run where this machine has no network but loopback (the test command's own
  // namespace), where the browser would tell the page it is offline: the page is online until a
  // test says otherwise with window.__setOnline(false).
  await page.addInitScript(() => {
    let online = true;
    Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => online });
    window.__setOnline = (value) => {
      online = value;
      window.dispatchEvent(new Event(value ? "online" : "offline"));
    };
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) =>
      console.error(`policy blocked ${event.violatedDirective}: ${event.blockedURI}`),
    );
  });
  if (storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("__seeded")) return;
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      sessionStorage.setItem("__seeded", "1");
    }, storage);
  }
  if (watchText) {
    // Notes whether a text is ever shown, from before the page's first script.
    await page.addInitScript((wanted) => {
      window.__sawText = false;
      new MutationObserver(() => {
        if (document.body?.innerText.includes(wanted)) window.__sawText = true;
      }).observe(document, { subtree: true, childList: true, characterData: true });
    }, watchText);
  }
  if (bridge) {
    const served = onlyServed ? [...SERVED] : undefined;
    const record = { ...PROGRAM_RECORD, capabilities: { ...PROGRAM_RECORD.capabilities, ...capabilities } };
    await page.addInitScript(installFakeBridge, { script: bridge, events, record, served });
  }
  await page.goto(url);
  const entry = { page, problems };
  openPages.add(entry);
  const close = async () => {
    openPages.delete(entry);
    lastShown.length = 0;
    lastShown.push({
      text: await page.evaluate(() => document.body.innerText.slice(0, 400)).catch(() => ""),
      problems,
    });
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { page, problems, close };
}

export function screenshotPath(name) {
  mkdirSync(OUTPUT, { recursive: true });
  return join(OUTPUT, name);
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

export function equal(actual, wanted, what) {
  const a = JSON.stringify(actual);
  const w = JSON.stringify(wanted);
  if (a !== w) throw new Error(`${what}: got ${a}, wanted ${w}`);
}
