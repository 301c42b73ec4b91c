// How the browser connection is put into words: its state, the browsers it reached, the last
// save, the dot's colour and the report a person copies for a bug report.
import type { TFunction } from "i18next";
import type { CaptureStatus } from "../../ipc/records";
import { dayOf, shortDate, shortTime } from "../../lib/days";

/** A browser counts as seen recently for a week after its last contact. */
const RECENT_MS = 7 * 86_400_000;
const DEFAULT_SILENT_DAYS = 3;

const NAMES: Record<string, string> = { chrome: "Chrome", edge: "Edge", firefox: "Firefox", safari: "Safari", chromium: "Chromium" };

export type BrowserEntry = CaptureStatus["browsers"][number];

export function browserName(kind: string): string {
  return NAMES[kind.toLowerCase()] ?? kind;
}

function recent(entry: BrowserEntry, now: number): boolean {
  const seen = new Date(entry.last_seen).getTime();
  return Number.isFinite(seen) && now - seen <= RECENT_MS;
}

const compatible = (capture: CaptureStatus, entry: BrowserEntry) => entry.protocol === undefined || entry.protocol === null || entry.protocol === capture.protocol;

/** The browsers seen recently, newest contact first. */
export function recentBrowsers(capture: CaptureStatus, now = Date.now()): BrowserEntry[] {
  return capture.browsers.filter((entry) => recent(entry, now)).sort((a, b) => b.last_seen.localeCompare(a.last_seen));
}

/** The recently seen browsers whose extension speaks this program's protocol, by name. */
export function connectedNames(capture: CaptureStatus, now = Date.now()): string {
  return recentBrowsers(capture, now)
    .filter((entry) => compatible(capture, entry))
    .map((entry) => browserName(entry.kind))
    .join(", ");
}

export function silentDays(capture: CaptureStatus): number {
  return capture.days_silent ?? DEFAULT_SILENT_DAYS;
}

/** Whether the extension a browser showed lately is newer than this program. */
export function extensionIsNewer(capture: CaptureStatus, now = Date.now()): boolean {
  return recentBrowsers(capture, now).some((entry) => !compatible(capture, entry) && (entry.protocol ?? 0) > capture.protocol);
}

export function stateText(t: TFunction, capture: CaptureStatus | null): string {
  switch (capture?.state) {
    case "connected":
      return t("browser.ready");
    case "lost":
      return t("browser.lost");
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

export function problemText(t: TFunction, capture: CaptureStatus, linux: boolean): string {
  const key = `browser.problem_${capture.problem ?? "channel"}`;
  return linux && t(`${key}_linux`) !== `${key}_linux` ? t(`${key}_linux`) : t(key);
}

export function dotClass(state: CaptureStatus["state"] | undefined): string {
  if (state === "connected") return "bg-green";
  if (state === "lost" || state === "incompatible") return "bg-amber";
  if (state === "failing") return "bg-danger";
  return "bg-faint";
}

export function lastSaveText(t: TFunction, language: string, capture: CaptureStatus): string {
  const at = capture.last_capture;
  if (!at || Number.isNaN(new Date(at).getTime())) return t("browser.noSaves");
  const browser = browserName(recentBrowsers(capture)[0]?.kind ?? capture.browsers[0]?.kind ?? "");
  const time = shortTime(language, at);
  return dayOf(at) === "today" ? t("browser.lastSavedToday", { time, browser }) : t("browser.lastSavedOn", { date: shortDate(language, at), time, browser });
}

/** The lines a person pastes into a bug report about the connection. */
export function captureReport(capture: CaptureStatus, version: string): string {
  const lines = [`Tessaly Tack ${version}`, `Capture: ${capture.state}${capture.problem ? ` (${capture.problem})` : ""}`];
  if (capture.detail) lines.push(`Detail: ${capture.detail}`);
  lines.push(`Protocol: ${capture.protocol}, system: ${typeof capture.system === "string" ? capture.system : JSON.stringify(capture.system ?? null)}`);
  for (const entry of capture.browsers)
    lines.push(`${browserName(entry.kind)}: extension ${entry.extension_version ?? "?"}, protocol ${entry.protocol ?? "?"}, last seen ${entry.last_seen}`);
  return lines.join("\n");
}
