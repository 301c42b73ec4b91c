// The card of a link just added glows for a moment, so the eye finds it in the reloaded list.
import { useSyncExternalStore } from "react";

export const HIGHLIGHT_MS = 2200;

let lit: number | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;
const watchers = new Set<() => void>();
const tell = () => watchers.forEach((watcher) => watcher());

export function highlightCard(id: number): void {
  clearTimeout(timer);
  lit = id;
  tell();
  timer = setTimeout(() => {
    lit = null;
    tell();
  }, HIGHLIGHT_MS);
}

function watch(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

export function useHighlighted(id: number): boolean {
  return useSyncExternalStore(watch, () => lit === id);
}
