// What the page sets up on the document before its first render.
import { readPref, THEMES, type Theme } from "./prefs";

export function themeFor(preference: Theme, systemDark: boolean): "light" | "dark" {
  return preference === "dark" || (preference === "system" && systemDark) ? "dark" : "light";
}

export function seasonOf(date: Date): "winter" | "spring" | "summer" | "autumn" {
  const month = date.getMonth();
  if (month === 11 || month <= 1) return "winter";
  if (month <= 4) return "spring";
  if (month <= 7) return "summer";
  return "autumn";
}

const root = () => document.documentElement;
const darkQuery = () => window.matchMedia("(prefers-color-scheme: dark)");

export function applyTheme(preference: Theme = readPref("theme", THEMES, "system")): void {
  root().dataset.theme = themeFor(preference, darkQuery().matches);
}

function followSeason(): void {
  const now = new Date();
  root().dataset.season = seasonOf(now);
  const nextMonth = new Date(now.getFullYear(), now.getMonth() + 1, 1, 0, 0, 1);
  setTimeout(followSeason, Math.min(nextMonth.getTime() - now.getTime(), 2 ** 31 - 1));
}

function measureScrollbar(): void {
  const probe = document.createElement("div");
  probe.style.cssText = "position:absolute;top:-9999px;width:100px;height:40px;overflow-y:scroll;visibility:hidden";
  document.body.appendChild(probe);
  root().style.setProperty("--scrollbar-room", `${probe.offsetWidth - probe.clientWidth}px`);
  probe.remove();
}

const NOT_TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);

export function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement && !NOT_TEXT_INPUTS.has(target.type);
}

const KEY_MOVES = new Set(["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

export function boot(): void {
  applyTheme();
  darkQuery().addEventListener("change", () => applyTheme());
  followSeason();
  const agent = navigator.userAgent;
  if (/Linux|X11/.test(agent) && !/Android/.test(agent)) root().dataset.linux = "";
  measureScrollbar();
  window.addEventListener("focus", measureScrollbar);
  // The page is an application, not a document: no browser menu or reload, print and save keys.
  document.addEventListener("contextmenu", (event) => {
    if (!isEditable(event.target)) event.preventDefault();
  });
  window.addEventListener(
    "keydown",
    (event) => {
      const ctrl = (event.ctrlKey || event.metaKey) && !event.altKey;
      if (event.key === "F5" || (ctrl && ["r", "p", "s"].includes(event.key.toLowerCase()))) {
        event.preventDefault();
        // Ctrl+R goes on to the feeds view, which checks the feeds with it.
        if (event.key.toLowerCase() !== "r") event.stopImmediatePropagation();
        return;
      }
      if (KEY_MOVES.has(event.key)) root().dataset.input = "keys";
    },
    { capture: true },
  );
  window.addEventListener("pointerdown", () => (root().dataset.input = "pointer"), { capture: true });
}
