// The global keyboard shortcuts of the shell.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { api, desktopApi } from "../ipc/client";
import { facts } from "../ipc/facts";
import { serves } from "../ipc/serving";
import { errorText } from "../i18n/errors";
import { hasCtrl, isComposing } from "../lib/keys";
import { isEditable } from "./boot";
import type { Navigation } from "./navigationContext";
import type { Notices } from "./notices";
import { undoNotice } from "./undoNotice";

const SEARCH_FIELD = "[data-search-field]";
const SEARCH_TRIES = 6;

/** Typing: the focus is in a field or editable content; for Ctrl+1/2 a selection counts too. */
function typing(target: EventTarget | null, selectionCounts: boolean): boolean {
  if (isEditable(target)) return true;
  if (target instanceof HTMLSelectElement) return selectionCounts;
  return false;
}

export function focusSearchField(tries = SEARCH_TRIES): void {
  const field = document.querySelector<HTMLInputElement>(SEARCH_FIELD);
  if (field) {
    field.focus();
    field.select();
  } else if (tries > 1) requestAnimationFrame(() => focusSearchField(tries - 1));
}

export function useShortcuts(navigation: Navigation, notices: Pick<Notices, "say">): void {
  const { t } = useTranslation();
  const ref = useRef({ navigation, notices });
  ref.current = { navigation, notices };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isComposing(event) || event.defaultPrevented) return;
      const s = ref.current.navigation;
      const { say } = ref.current.notices;
      const ctrl = hasCtrl(event);
      const key = event.key.toLowerCase();
      const dialog = s.nav.surface !== null;
      if (ctrl && key === "k" && !s.readingOpen) {
        event.preventDefault();
        s.goToLibrary();
        requestAnimationFrame(() => focusSearchField());
        return;
      }
      if (ctrl && key === "q" && !event.shiftKey && !event.altKey && facts.capabilities.quit) {
        event.preventDefault();
        void desktopApi?.quitApp().catch(() => {});
        return;
      }
      if (ctrl && key === "n" && !dialog) {
        event.preventDefault();
        if (s.nav.mode !== "feeds") s.setSurface("add");
        else if (serves("preview_feed", "subscribe_feed")) s.setSurface("follow");
        return;
      }
      if (ctrl && (event.key === "1" || event.key === "2") && !event.shiftKey && !event.altKey) {
        if (typing(event.target, true) || s.readingOpen || dialog) return;
        event.preventDefault();
        s.switchMode(event.key === "1" ? "bookmarks" : "feeds");
        return;
      }
      if (event.key === "Escape" && s.nav.editing !== null && s.nav.page === "library" && !dialog && !s.menuOpen) {
        event.preventDefault();
        s.setEditing(null);
        return;
      }
      if (ctrl && key === "z" && !event.shiftKey) {
        if (typing(event.target, false) || (s.nav.editing !== null && s.nav.page === "library") || s.nav.triage || dialog || s.menuOpen) return;
        event.preventDefault();
        api.undo(null).then(
          (outcome) => say(undoNotice(t, outcome)),
          (error: unknown) => say(errorText(t, error), true),
        );
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [t]);
}
