// What the shell hands to every view.
import { createContext, useContext } from "react";
import type { Filters } from "../ipc/query";
import type { CaptureStatus, Collection, Counts, TagCount } from "../ipc/records";
import type { Mode, Sort, View } from "./prefs";
import type { NavState, Surface } from "./navigation";

export interface Shell {
  nav: NavState;
  changeFilters(patch: Partial<Filters>): void;
  navigate(section: Partial<Filters>): void;
  openTriage(): void;
  finishTriage(): void;
  openDuplicates(): void;
  openLinks(): void;
  openFeeds(uid: string | null, today?: boolean): void;
  switchMode(mode: Mode): void;
  openSettings(): void;
  /** Bookmarks mode on the library page, inbox sorting ended. */
  goToLibrary(): void;
  setView(view: View): void;
  setSort(sort: Sort): void;
  setSurface(surface: Surface | null): void;
  setEditing(id: number | null, opener?: HTMLElement | null): void;
  say(text: string, alert?: boolean, undo?: () => void): void;
  /** Takes the notice away, so that its undo is not offered over a newer change. */
  clearNotice(): void;
  counts: Counts;
  collections: Collection[];
  tags: TagCount[];
  capture: CaptureStatus | null;
  narrow: boolean;
  wide: boolean;
  /** Reading mode and open menus, set by the areas that own them. */
  readingOpen: boolean;
  menuOpen: boolean;
  /** Fetch the counts, collections and tags again. */
  refreshLibrary(): void;
  /** Why the last catalog load failed, or null. */
  catalogError: unknown;
}

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("useShell outside the shell");
  return shell;
}
