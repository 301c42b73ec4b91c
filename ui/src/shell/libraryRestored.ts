// Told when a restore has put content into the library, so that what the page holds for the
// library it had (the selection, bookmarks waiting to be shown, the shared list) can let it go.
export type RestoreMode = "merge" | "replace";

const listeners = new Set<(mode: RestoreMode) => void>();

export function tellRestored(mode: RestoreMode): void {
  for (const listener of [...listeners]) listener(mode);
}

export function onRestored(listener: (mode: RestoreMode) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
