// How the browser connection is put into words: its state, the browsers it reached, the last
// save, the dot's colour and the report a person copies for a bug report.
import type { TFunction } from "i18next";
import type { CaptureConnection, CaptureStatus } from "../ipc/records";
import { dayOf, shortDate, shortTime } from "../lib/days";

/** What the program counts when it has not said how long the browsers have been silent. */
const DEFAULT_SILENT_DAYS = 3;

const NAMES: Record<string, string> = { chrome: "Chrome", edge: "Edge", firefox: "Firefox", safari: "Safari", chromium: "Chromium" };

export function browserName(kind: string): string {
  return NAMES[kind] ?? kind;
}

const seenAt = (entry: CaptureConnection) => {
  const time = new Date(entry.last_seen).getTime();
  return Number.isFinite(time) ? time : -Infinity;
};

/** The browsers the program heard from lately, newest contact first. */
export function recentBrowsers(capture: CaptureStatus): CaptureConnection[] {
  return capture.browsers.filter((entry) => entry.recent).sort((a, b) => seenAt(b) - seenAt(a));
}

/** The recently seen browsers whose extension speaks this program's protocol, by name. */
export function connectedNames(capture: CaptureStatus): string {
  return recentBrowsers(capture)
    .filter((entry) => entry.compatible)
    .map((entry) => browserName(entry.browser))
    .join(", ");
}

export function silentDays(capture: CaptureStatus): number {
  return capture.days_silent ?? DEFAULT_SILENT_DAYS;
}

/** The newest recent browser whose extension does not fit this program. */
export function outdatedBrowser(capture: CaptureStatus): CaptureConnection | undefined {
  return recentBrowsers(capture).find((entry) => !entry.compatible);
}

/** Whether an extension seen lately speaks a newer protocol than this program. */
export function extensionIsNewer(capture: CaptureStatus): boolean {
  return recentBrowsers(capture).some((entry) => !entry.compatible && (entry.extension_protocol ?? 0) > capture.protocol);
}

/** The program says which system it runs on; a page without its answer goes by its own. */
export function onLinux(capture: CaptureStatus | null): boolean {
  return capture ? capture.system === "linux" : document.documentElement.dataset.linux !== undefined;
}

export function stateText(t: TFunction, capture: CaptureStatus | null): string {
  switch (capture?.state) {
    case "connected":
      return t("browser.ready");
    case "lost":
      return t("browser.lost", { days: silentDays(capture) });
    case "incompatible":
      return t(extensionIsNewer(capture) ? "browser.updateApp" : "browser.update");
    case "failing":
      return t("browser.failing");
    case "none":
      return t("browser.notConnected");
    default:
      return t("browser.checking");
  }
}

export function problemText(t: TFunction, capture: CaptureStatus): string {
  const key = `browser.problem_${capture.problem ?? "channel"}`;
  return onLinux(capture) ? t(`${key}_linux`) : t(key);
}

/** The one-line notice of a failing connection; Linux words only the registration apart. */
export function bannerText(t: TFunction, capture: CaptureStatus): string {
  const problem = capture.problem ?? "channel";
  return t(onLinux(capture) && problem === "registration" ? "browser.banner_registration_linux" : `browser.banner_${problem}`);
}

export function dotClass(state: CaptureStatus["state"] | undefined): string {
  if (state === "connected") return "bg-green";
  if (state === "lost" || state === "incompatible") return "bg-amber";
  if (state === "failing") return "bg-danger";
  return "bg-faint";
}

export function lastSaveText(t: TFunction, language: string, capture: CaptureStatus): string {
  const last = capture.last_capture;
  if (!last || Number.isNaN(new Date(last.at).getTime())) return t("browser.noSaves");
  const browser = browserName(last.browser);
  const time = shortTime(language, last.at);
  return dayOf(last.at) === "today" ? t("browser.lastSavedToday", { time, browser }) : t("browser.lastSavedOn", { date: shortDate(language, last.at), time, browser });
}

/**
 * The lines a person pastes into a bug report about the connection. The detail may name paths in
 * the home folder: it goes to the clipboard for the person to read, and nowhere else.
 */
export function captureReport(capture: CaptureStatus, version: string): string {
  const lines = [`Tessaly Tack ${version}`, `Capture: ${capture.state}${capture.problem ? ` (${capture.problem})` : ""}`];
  if (capture.detail) lines.push(`Detail: ${capture.detail}`);
  lines.push(`Protocol: ${capture.protocol}, system: ${capture.system}`);
  for (const entry of capture.browsers)
    lines.push(`${browserName(entry.browser)}: extension ${entry.extension_version ?? "?"}, protocol ${entry.extension_protocol ?? "?"}, last seen ${entry.last_seen}`);
  return lines.join("\n");
}

const STATES = new Set(["connected", "lost", "incompatible", "failing", "none"]);

/** Whether a payload has the capture status's shape, so a foreign one leaves the shown status. */
export function isCaptureStatus(value: unknown): value is CaptureStatus {
  const status = value as CaptureStatus | null;
  return typeof status === "object" && status !== null && STATES.has(status.state) && Array.isArray(status.browsers) && typeof status.protocol === "number";
}
