// The loaded bookmarks, held outside React state: appending a page then renders only the list and
// whatever reads a part of the loaded bookmarks that changed, not the whole library page.
import { useEffect, useReducer, useRef } from "react";
import type { Bookmark } from "../../ipc/records";

export interface Loaded {
  /** Grows in place when a page is appended; `loaded` changes then, so what reads `items` depends on both. */
  items: Bookmark[] | null;
  /** How many bookmarks `items` holds. */
  loaded: number;
  /** Counts every change other than an appended page: a new list, or bookmarks changed, added or removed. */
  changes: number;
}

export class LoadedStore {
  private now: Loaded = { items: null, loaded: 0, changes: 0 };
  private readonly listeners = new Set<() => void>();

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  readonly snapshot = (): Loaded => this.now;

  /** The bookmarks as loaded now, for what is read at the moment of an event rather than drawn. */
  readonly items = (): readonly Bookmark[] => this.now.items ?? [];

  set(items: Bookmark[], appended: boolean) {
    this.now = { items, loaded: items.length, changes: this.now.changes + (appended ? 0 : 1) };
    this.listeners.forEach((listener) => listener());
  }
}

export function useLoaded(store: LoadedStore): Loaded {
  return useLoadedValue(store, () => store.snapshot());
}

/**
 * One value worked out from the loaded bookmarks. The component renders again only when the value
 * changes by `same`, so a value that a new page does not change costs no render. A change asks for
 * a render the way a state update does, in a task of its own, rather than at once inside whatever
 * answered the page: drawing a page then stays out of the task that drew the one before.
 */
export function useLoadedValue<T>(
  store: LoadedStore,
  pick: (items: readonly Bookmark[] | null) => T,
  same: (a: T, b: T) => boolean = Object.is,
): T {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const last = useRef<{ value: T; pick: typeof pick; same: typeof same } | null>(null);
  const fresh = pick(store.snapshot().items);
  const value = last.current && same(last.current.value, fresh) ? last.current.value : fresh;
  last.current = { value, pick, same };
  useEffect(() => {
    const check = () => {
      const now = last.current;
      if (now && !now.same(now.value, now.pick(store.snapshot().items))) redraw();
    };
    // A change between this render and the subscription would otherwise go unseen.
    check();
    return store.subscribe(check);
  }, [store]);
  return value;
}

export function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}
