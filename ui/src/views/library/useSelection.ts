// The selection: a set of ids with the last one chosen, which anchors Shift ranges.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../ipc/client";
import { EMPTY_FILTERS } from "../../ipc/query";

export interface Selection {
  ids: ReadonlySet<number>;
  last: number | null;
  click(id: number, order: readonly number[], modifiers: { toggle: boolean; range: boolean }): void;
  add(ids: readonly number[]): void;
  /** The selection becomes exactly these ids (a rubber band's sweep). */
  replace(ids: Iterable<number>): void;
  drop(ids: readonly number[]): void;
  /** Moves the anchor within the selection (the quick view's current bookmark). */
  setLast(id: number): void;
  clear(): void;
}

/** `inTrash`: the selection holds bookmarks of the trash rather than of the library. */
export function useSelection(inTrash: boolean): Selection {
  const [state, setState] = useState<{ ids: ReadonlySet<number>; last: number | null }>({ ids: new Set(), last: null });
  const chosen = useRef(state.ids);
  chosen.current = state.ids;
  const click = useCallback((id: number, order: readonly number[], { toggle, range }: { toggle: boolean; range: boolean }) => {
    setState((s) => {
      if (range && s.last !== null && order.includes(s.last)) {
        const a = order.indexOf(s.last);
        const b = order.indexOf(id);
        const span = order.slice(Math.min(a, b), Math.max(a, b) + 1);
        return { ids: new Set([...s.ids, ...span]), last: s.last };
      }
      if (toggle) {
        const ids = new Set(s.ids);
        if (ids.has(id)) ids.delete(id);
        else ids.add(id);
        return { ids, last: id };
      }
      return { ids: new Set([id]), last: id };
    });
  }, []);
  const add = useCallback((ids: readonly number[]) => setState((s) => ({ ids: new Set([...s.ids, ...ids]), last: s.last })), []);
  const drop = useCallback(
    (ids: readonly number[]) =>
      setState((s) => {
        if (!ids.some((id) => s.ids.has(id))) return s;
        const next = new Set(s.ids);
        for (const id of ids) next.delete(id);
        return { ids: next, last: s.last !== null && next.has(s.last) ? s.last : null };
      }),
    [],
  );
  const replace = useCallback(
    (ids: Iterable<number>) =>
      setState((s) => {
        const next = new Set(ids);
        return { ids: next, last: s.last !== null && next.has(s.last) ? s.last : ([...next].pop() ?? null) };
      }),
    [],
  );
  const clear = useCallback(() => setState({ ids: new Set(), last: null }), []);
  const setLast = useCallback((id: number) => setState((s) => (s.ids.has(id) ? { ...s, last: id } : s)), []);
  // A replaced library keeps only the chosen bookmarks it still has on this side of the trash.
  useEffect(
    () =>
      api.onLibraryInvalidated(() => {
        const asked = [...chosen.current];
        if (asked.length === 0) return;
        api.getBookmarkIds({ ...EMPTY_FILTERS, onlyTrash: inTrash }).then((ids) => {
          const still = new Set(ids);
          drop(asked.filter((id) => !still.has(id)));
        }, () => {});
      }),
    [inTrash, drop],
  );
  return { ...state, click, add, replace, drop, clear, setLast };
}
