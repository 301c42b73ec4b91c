// The page's own preferences in local storage under "tessalytack.": a stored value outside the
// allowed set reads as the default, and storage failures are ignored.
import { safeStorage } from "../i18n/locales";

const PREFIX = "tessalytack.";

export function readPref<T extends string>(name: string, allowed: readonly T[], fallback: T): T {
  try {
    const value = safeStorage()?.getItem(PREFIX + name);
    return (allowed as readonly string[]).includes(value ?? "") ? (value as T) : fallback;
  } catch {
    return fallback;
  }
}

export function readJsonPref<T>(name: string, valid: (value: unknown) => value is T, fallback: T): T {
  try {
    const text = safeStorage()?.getItem(PREFIX + name);
    if (text == null) return fallback;
    const value: unknown = JSON.parse(text);
    return valid(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

export function writePref(name: string, value: string): void {
  try {
    safeStorage()?.setItem(PREFIX + name, value);
  } catch {
    // A preference that cannot be stored still applies to this page.
  }
}

export const THEMES = ["light", "dark", "system"] as const;
export const VIEWS = ["grid", "dense", "list"] as const;
export const SORTS = ["newest", "oldest", "title", "site"] as const;
export const MODES = ["bookmarks", "feeds"] as const;
export const FOLDS = ["folded", "open"] as const;
export const OPEN_LINKS = ["browser", "reader"] as const;

export type Theme = (typeof THEMES)[number];
export type View = (typeof VIEWS)[number];
export type Sort = (typeof SORTS)[number];
export type Mode = (typeof MODES)[number];
export type OpenLinks = (typeof OPEN_LINKS)[number];

/** Where a bookmark opens on a double click, Enter or its title: read anew each time, as the settings change it. */
export function openLinksIn(): OpenLinks {
  return readPref<OpenLinks>("openLinks", OPEN_LINKS, "reader");
}
