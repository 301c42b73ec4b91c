// The library list: loaded page by page with a cursor and kept current from change events
// without reloading, so that a scrolled list stays where the person left it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../ipc/client";
import type { Filters } from "../../ipc/query";
import type { Bookmark, ChangeEvent, Collection } from "../../ipc/records";
import { RevisionBook } from "../../ipc/revisions";
import { onLanguageChange } from "../../i18n";
import { afterFirstAsk } from "../../lib/soon";
import { groupStarts, groupsApply, timeOf } from "./layout";
import { appendPage, ListDraft, loadedList, type Counted, type LoadedList } from "./listDraft";
import { LoadedStore } from "./loadedStore";
import { matches } from "./membership";
import { onRestored, type RestoreMode } from "../../shell/libraryRestored";

export const PAGE_SIZE = 100;
const ONE_QUERY_ABOVE = 8;
const COUNT_DELAY_MS = 250;
const SEARCH_DELAY_MS = 150;
const SCROLLED_PX = 20;
// Events are settled once per frame; a hidden window draws no frames, so a timer stands in.
const SETTLE_LATEST_MS = 100;

type Cursor = Record<string, unknown> | null;

export interface BookmarkList {
  /** The loaded bookmarks; read through the store, so that a new page does not render the caller. */
  shown: LoadedStore;
  total: number;
  pending: Bookmark[];
  error: unknown;
  /** The first page is being asked for. */
  loading: boolean;
  /** The date-group starts the list was loaded with (null when groups do not apply), and the program's counts since each. */
  starts: string[] | null;
  sinceCounts: number[] | null;
  reload(): void;
  loadMore(): void;
  reveal(): void;
}

export function useBookmarkList(
  filters: Filters,
  sort: string,
  collections: Collection[],
  scrolledDown: () => boolean,
  /** Told of bookmarks that leave the selection: deleted for good, or moved into or out of the trash against the view. */
  unselect: (ids: number[]) => void,
): BookmarkList {
  const store = useMemo(() => new LoadedStore(), []);
  const setItems = useCallback((next: Bookmark[], appended = false) => store.set(next, appended), [store]);
  const [total, setTotal] = useState(0);
  const [pending, setPending] = useState<Bookmark[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  // Not drawn anywhere: kept out of state so that asking for a page renders nothing.
  const loadingMore = useRef(false);
  const [starts, setStarts] = useState<string[] | null>(null);
  const [sinceCounts, setSinceCounts] = useState<number[] | null>(null);
  const startsNow = useRef<string[] | null>(null);
  const revisions = useMemo(() => new RevisionBook(), []);
  const live = useRef<LoadedList>(loadedList([]));
  const cursor = useRef<Cursor>(null);
  const listSeq = useRef(0);
  const moreSeq = useRef(0);
  const eventsDuringLoad = useRef(false);
  const loadRunning = useRef(false);
  const countSeq = useRef(0);
  const context = useRef({ filters, sort, collections, scrolledDown, unselect });
  context.current = { filters, sort, collections, scrolledDown, unselect };
  // What the loaded list was asked with; while a typed search waits, the list still shows these.
  const shown = useRef({ filters, sort });

  // The total and the group counts follow each bookmark that left or joined, in order.
  const count = useCallback((counted: readonly Counted[]) => {
    if (counted.length === 0) return;
    setTotal((n) => counted.reduce((sum, c) => Math.max(0, sum + c.by), n));
    const begun = startsNow.current;
    if (!begun) return;
    const startMs = begun.map((start) => Date.parse(start));
    setSinceCounts((counts) => {
      if (!counts) return counts;
      const next = [...counts];
      for (const { bookmark, by } of counted) {
        const time = Date.parse(timeOf(bookmark));
        next.forEach((n, i) => time >= (startMs[i] ?? NaN) && (next[i] = Math.max(0, n + by)));
      }
      return next;
    });
  }, []);
  // When an event alone cannot tell whether the list grew or shrank, one small page says.
  const counting = useMemo(
    () =>
      afterFirstAsk(() => {
        const { filters: f, sort: s } = shown.current;
        const begun = startsNow.current;
        const mine = ++countSeq.current;
        const seq = listSeq.current;
        api.getBookmarks(f, { sort: s, limit: 1, ...(begun ? { since: begun } : {}) }).then(
          (page) => {
            if (mine !== countSeq.current || seq !== listSeq.current) return;
            if (typeof page.total === "number") setTotal(page.total);
            if (begun && Array.isArray(page.since_counts)) setSinceCounts(page.since_counts);
          },
          () => {},
        );
      }, COUNT_DELAY_MS),
    [],
  );
  const countSoon = counting.ask;
  const commit = useCallback(
    (draft: ListDraft) => {
      const settled = draft.finish();
      live.current = settled.list;
      if (settled.countUnknown) countSoon();
      if (settled.itemsChanged) setItems(settled.list.items);
      if (settled.pendingChanged) setPending(settled.list.pending as Bookmark[]);
      count(settled.counted);
    },
    [count, countSoon, setItems],
  );

  const reload = useCallback(() => {
    const { filters, sort } = context.current;
    shown.current = { filters, sort };
    const mine = ++listSeq.current;
    moreSeq.current++;
    eventsDuringLoad.current = false;
    loadRunning.current = true;
    setLoading(true);
    loadingMore.current = false;
    const since = groupsApply(filters, sort) ? groupStarts() : null;
    api.getBookmarks(filters, { sort, limit: PAGE_SIZE, ...(since ? { since } : {}) }).then(
      (page) => {
        if (mine !== listSeq.current) return;
        loadRunning.current = false;
        // A change that raced with this answer may be missing from it: ask once more.
        if (eventsDuringLoad.current) return reload();
        setLoading(false);
        revisions.saw(page.items);
        cursor.current = (page.next as Cursor) ?? null;
        live.current = loadedList(page.items, [], cursor.current !== null);
        setPending([]);
        setItems(live.current.items);
        setTotal(page.total ?? page.items.length);
        startsNow.current = since;
        setStarts(since);
        setSinceCounts(since && Array.isArray(page.since_counts) ? page.since_counts : null);
        setError(null);
      },
      (failure: unknown) => {
        if (mine !== listSeq.current) return;
        loadRunning.current = false;
        setLoading(false);
        setError(failure);
      },
    );
  }, [revisions, setItems]);

  const loadMore = useCallback(() => {
    const after = cursor.current;
    if (after === null || loadingMore.current || error !== null) return;
    const mine = ++moreSeq.current;
    loadingMore.current = true;
    const { filters: f, sort: s } = shown.current;
    api.getBookmarks(f, { sort: s, limit: PAGE_SIZE, after }).then(
      (page) => {
        if (mine !== moreSeq.current) return;
        cursor.current = (page.next as Cursor) ?? null;
        revisions.saw(page.items);
        const placing = { filters: f, sort: s, scrolled: context.current.scrolledDown };
        live.current = appendPage(live.current, page.items, cursor.current !== null, placing);
        setItems(live.current.items, true);
        loadingMore.current = false;
      },
      (failure: unknown) => {
        if (mine !== moreSeq.current) return;
        loadingMore.current = false;
        setError(failure);
      },
    );
  }, [error, revisions, setItems]);

  const draft = useCallback(() => {
    const { filters: f, sort: s } = shown.current;
    return new ListDraft(live.current, { filters: f, sort: s, scrolled: context.current.scrolledDown });
  }, []);

  const reveal = useCallback(() => {
    const d = draft();
    d.reveal();
    commit(d);
  }, [draft, commit]);

  // Typing a search asks the program once the typing pauses; any other change asks at once.
  const asked = useRef<Filters | null>(null);
  useEffect(() => {
    const before = asked.current;
    asked.current = filters;
    if (before !== null && onlySearchDiffers(before, filters)) {
      const timer = setTimeout(reload, SEARCH_DELAY_MS);
      return () => clearTimeout(timer);
    }
    reload();
  }, [filters, sort, reload]);

  useEffect(() => {
    let queued: ChangeEvent[] = [];
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stopSettling = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      timer = undefined;
    };
    // Everything that arrived since the last frame is settled in one pass over the list.
    const settleQueued = () => {
      stopSettling();
      const events = queued;
      queued = [];
      const { collections: cols, unselect } = context.current;
      const f = shown.current.filters;
      const d = draft();
      const { unsure, unselected } = d.settleAll(events, revisions, (b) => matches(b, f, cols));
      commit(d);
      if (unselected.length > 0) unselect(unselected);
      if (unsure.length === 0) return;
      const asked =
        unsure.length > ONE_QUERY_ABOVE
          ? api.getBookmarkIds(f).then((ids) => {
              const set = new Set(ids);
              return unsure.map((e) => set.has(e.id));
            })
          : Promise.all(unsure.map((e) => api.getBookmarks(f, { id: e.id, limit: 1 }).then((p) => p.items.length > 0)));
      const seq = listSeq.current;
      asked.then(
        (members) => {
          if (seq !== listSeq.current) return;
          const later = draft();
          unsure.forEach((e, i) => later.settle(e, members[i] === true));
          commit(later);
        },
        () => reload(),
      );
    };
    const handle = (events: ChangeEvent[]) => {
      if (loadRunning.current) eventsDuringLoad.current = true;
      for (const event of events) queued.push(event);
      if (timer !== undefined) return;
      frame = requestAnimationFrame(settleQueued);
      timer = setTimeout(settleQueued, SETTLE_LATEST_MS);
    };
    // The shell sends the sort language first; the list is asked for after it.
    const afterShell = (then: () => void) => () => queueMicrotask(then);
    // A replaced library numbers its revisions afresh, and nothing held for the old one applies.
    const replaced = () => {
      stopSettling();
      queued = [];
      revisions.forget();
      live.current.beyond.clear();
      live.current = { ...live.current, pending: [] };
      setPending([]);
      reload();
    };
    // After a replace, bookmarks held back for the old library are not shown; the reload shows the new one.
    const dropPending = (mode: RestoreMode) => {
      if (mode !== "replace") return;
      live.current = { ...live.current, pending: [] };
      setPending([]);
    };
    const offs = [
      onRestored(dropPending),
      api.onBookmarkChanged((event) => handle([event])),
      api.onBookmarksChanged(handle),
      api.onLibraryInvalidated(afterShell(replaced)),
      api.onResumed(reload),
      onLanguageChange(
        afterShell(() => {
          // Only the orders by title or site follow the language; the trash and Reading are by time.
          const { sort: s, filters: f } = shown.current;
          if ((s === "title" || s === "site") && !f.onlyTrash && !f.onlyReading) reload();
        }),
      ),
    ];
    return () => {
      offs.forEach((off) => off());
      counting.cancel();
      stopSettling();
    };
  }, [reload, revisions, draft, commit, counting]);

  // The date groups move at midnight.
  useEffect(() => {
    const now = new Date();
    const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
    const timer = setTimeout(reload, midnight - now.getTime() + 1000);
    return () => clearTimeout(timer);
  }, [reload, starts]);

  return { shown: store, total, pending, error, loading, starts, sinceCounts, reload, loadMore, reveal };
}

function onlySearchDiffers(a: Filters, b: Filters): boolean {
  const { search: x, ...restA } = a;
  const { search: y, ...restB } = b;
  return x !== y && JSON.stringify(restA) === JSON.stringify(restB);
}

export function scrolledBeyond(element: HTMLElement | null): boolean {
  return (element?.scrollTop ?? 0) > SCROLLED_PX;
}
