// Where the person is in the window and the moves between places, for every view.
import { createContext, useContext } from "react";
import type { Filters } from "../ipc/query";
import type { Mode, Sort, View } from "./prefs";
import type { NavState, Surface } from "./navigation";

export interface Navigation {
  nav: NavState;
  changeFilters(patch: Partial<Filters>): void;
  navigate(section: Partial<Filters>): void;
  openTriage(): void;
  finishTriage(): void;
  openDuplicates(): void;
  openLinks(): void;
  openFeeds(uid: string | null, today?: boolean): void;
  /** Opens a post of the feed place in the reader, or closes it with null. */
  openPost(id: number | null): void;
  switchMode(mode: Mode): void;
  openSettings(): void;
  /** Bookmarks mode on the library page, inbox sorting ended. */
  goToLibrary(): void;
  setView(view: View): void;
  setSort(sort: Sort): void;
  setSurface(surface: Surface | null): void;
  setEditing(id: number | null, opener?: HTMLElement | null): void;
  narrow: boolean;
  wide: boolean;
  /** Reading mode and open menus, set by the areas that own them. */
  readingOpen: boolean;
  menuOpen: boolean;
}

export const NavigationContext = createContext<Navigation | null>(null);

export function useNavigation(): Navigation {
  const navigation = useContext(NavigationContext);
  if (!navigation) throw new Error("useNavigation outside the shell");
  return navigation;
}
