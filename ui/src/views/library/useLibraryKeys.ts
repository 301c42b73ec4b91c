// The library pane's keys: arrows walk the cards and take the selection along (Shift extends it), Space opens the quick view, Enter follows the
// focused card, the menu key opens its menu, Ctrl+A selects the section, Delete and E act on the
// selection, Escape lets it go. Keys typed into a field, or while a dialog, menu or the editor is
// open, are left alone.
import { useEffect, useRef } from "react";
import type { Bookmark } from "../../ipc/records";
import { hasCtrl } from "../../lib/keys";
import type { Selection } from "./useSelection";

export interface LibraryKeys {
  /** Something else owns the keys now: a dialog, a menu, the editor, the quick view. */
  blocked: boolean;
  trashView: boolean;
  busy: boolean;
  selection: Selection;
  items: () => readonly Bookmark[];
  cursor: number | null;
  /** The index the arrow key moves to from the cursor, or null. */
  neighbour: (key: string) => number | null;
  /** Focuses the card at the index and selects it, or extends the selection to it. */
  moveTo: (index: number, extend: boolean) => void;
  quickView: (anchor: number | null, only?: number) => void;
  selectAll: () => void;
  follow: (b: Bookmark) => void;
  openMenu: (b: Bookmark) => void;
  trash: (ids: number[]) => void;
  purge: (ids: number[]) => void;
  edit: (id: number) => void;
}

/** Focus is on a card and not on one of its buttons or links, which take Enter themselves. */
function onCardItself(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  return !!element?.closest?.("[data-card]") && !element.closest("[data-control]");
}

export function useLibraryKeys(keys: LibraryKeys): void {
  const now = useRef(keys);
  now.current = keys;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const k = now.current;
      const typing = (event.target as HTMLElement | null)?.closest?.("input, textarea, select, [contenteditable=true]");
      // A widget with keys of its own (the collections tree) has taken the key already.
      if (typing || k.blocked || event.defaultPrevented || (event.target as HTMLElement | null)?.closest?.("[role=tree]")) return;
      const { selection } = k;
      const key = event.key.toLowerCase();
      const items = k.items();
      const current = k.cursor === null ? undefined : items[k.cursor];
      if (event.key === " " && !event.repeat && !hasCtrl(event) && !event.altKey && !event.shiftKey && !k.trashView) {
        const on = (event.target as HTMLElement | null)?.closest?.("[data-card], button, a, [role=menuitem]");
        const card = on?.matches("[data-card]") ? Number((on as HTMLElement).dataset.card) : null;
        if (card !== null) {
          event.preventDefault();
          k.quickView(selection.ids.has(card) ? card : null, card);
        } else if (!on && selection.ids.size > 0) {
          event.preventDefault();
          k.quickView(selection.last);
        }
      } else if (hasCtrl(event) && key === "a" && !event.shiftKey && !event.altKey) {
        event.preventDefault();
        k.selectAll();
      } else if (event.key.startsWith("Arrow") && !event.altKey && !hasCtrl(event) && items.length > 0) {
        const next = k.neighbour(event.key);
        if (next === null) return;
        event.preventDefault();
        k.moveTo(next, event.shiftKey);
      } else if (event.key === "Enter" && current && onCardItself(event.target)) {
        event.preventDefault();
        k.follow(current);
      } else if ((event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) && current) {
        event.preventDefault();
        k.openMenu(current);
      } else if (event.key === "Delete" && selection.ids.size > 0 && !k.busy) {
        event.preventDefault();
        if (k.trashView) k.purge([...selection.ids]);
        else k.trash([...selection.ids]);
      } else if (key === "e" && !hasCtrl(event) && !event.altKey && selection.last !== null && !k.trashView) {
        event.preventDefault();
        k.edit(selection.last);
      } else if (event.key === "Escape" && selection.ids.size > 0) {
        event.preventDefault();
        selection.clear();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
