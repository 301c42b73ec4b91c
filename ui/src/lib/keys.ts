// Shortcut hints and the key tests the shell shares.
import type { TFunction } from "i18next";

export const APPLE = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.userAgent);

/** "Ctrl K" on other systems, "⌘K" on Apple ones; Shift likewise; Delete as "Del" or "⌫". */
export function shortcutHint(t: TFunction, key: string, options: { shift?: boolean } = {}): string {
  const shown = key === "Delete" ? (APPLE ? "⌫" : "Del") : key;
  if (APPLE) return `⌘${options.shift ? "⇧" : ""}${shown}`;
  return `${t("common.ctrl")} ${options.shift ? `${t("common.shift")} ` : ""}${shown}`;
}

export function isComposing(event: KeyboardEvent): boolean {
  return event.isComposing || event.keyCode === 229;
}

/** Ctrl, or Meta on Apple keyboards. */
export function hasCtrl(event: KeyboardEvent): boolean {
  return APPLE ? event.metaKey : event.ctrlKey;
}
