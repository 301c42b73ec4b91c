// A new collection being named for the selection: the library page opens it, the sidebar's
// inline field (or the narrow window's dialog) shows it, and Enter creates and moves.
import { useSyncExternalStore } from "react";
import type { Bookmark } from "../../ipc/records";

export interface Draft {
  suggestion: string;
  /** The id the program will give the collection, for its default colour. */
  nextId: number;
  /** How many bookmarks the new collection takes. */
  count: number;
  create(name: string): void;
}

let current: Draft | null = null;
const listeners = new Set<() => void>();

export function openDraft(draft: Draft | null): void {
  current = draft;
  for (const listener of [...listeners]) listener();
}

export function useDraft(): Draft | null {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => current,
  );
}

/** The domain most of the bookmarks share, else a tag all of them carry, else null. */
export function suggestName(bookmarks: readonly Bookmark[]): string | null {
  if (bookmarks.length === 0) return null;
  const domains = new Map<string, number>();
  for (const b of bookmarks) {
    const domain = b.domain.replace(/^www\./, "");
    if (domain !== "") domains.set(domain, (domains.get(domain) ?? 0) + 1);
  }
  for (const [domain, n] of domains) if (n * 2 > bookmarks.length) return domain;
  const [first, ...rest] = bookmarks;
  return (first?.tags ?? []).find((tag) => rest.every((b) => (b.tags ?? []).includes(tag))) ?? null;
}
