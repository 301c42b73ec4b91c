// The library list: loaded page by page with a cursor and kept current from change events
// without reloading, so that a scrolled list stays where the person left it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../ipc/client";
import type { Filters } from "../../ipc/query";
import type { Bookmark, ChangeEvent, Collection } from "../../ipc/records";
import { RevisionBook } from "../../ipc/revisions";
import { groupStarts, groupsApply, timeOf } from "./layout";
import { compare, matches, place } from "./membership";

export const PAGE_SIZE = 100;
const ONE_QUERY_ABOVE = 8;
const CATALOG_DELAY_MS = 150;
const COUNT_DELAY_MS = 250;
const SCROLLED_PX = 20;

type Cursor = Record<string, unknown> | null;

export interface BookmarkList {
  items: Bookmark[] | null;
  total: number;
  pending: Bookmark[];
  error: unknown;
  /** The first page is being asked for. */
  loading: boolean;
  loadingMore: boolean;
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
  refreshCatalog: () => void,
): BookmarkList {
  const [items, setItems] = useState<Bookmark[] | null>(null);
  const [total, setTotal] = useState(0);
  const [pending, setPending] = useState<Bookmark[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [starts, setStarts] = useState<string[] | null>(null);
  const [sinceCounts, setSinceCounts] = useState<number[] | null>(null);
  const startsNow = useRef<string[] | null>(null);
  const revisions = useMemo(() => new RevisionBook(), []);
  const live = useRef({ items: [] as Bookmark[], next: null as Cursor, pending: [] as Bookmark[] });
  const listSeq = useRef(0);
  const moreSeq = useRef(0);
  const eventsDuringLoad = useRef(false);
  const loadRunning = useRef(false);
  const catalogTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const countTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const countSeq = useRef(0);
  const context = useRef({ filters, sort, collections, scrolledDown, refreshCatalog });
  context.current = { filters, sort, collections, scrolledDown, refreshCatalog };

  const show = useCallback((next: Bookmark[]) => {
    live.current.items = next;
    setItems(next);
  }, []);
  const hold = useCallback((next: Bookmark[]) => {
    live.current.pending = next;
    setPending(next);
  }, []);

  const reload = useCallback(() => {
    const mine = ++listSeq.current;
    moreSeq.current++;
    eventsDuringLoad.current = false;
    loadRunning.current = true;
    setLoading(true);
    setLoadingMore(false);
    const since = groupsApply(filters, sort) ? groupStarts() : null;
    api.getBookmarks(filters, { sort, limit: PAGE_SIZE, ...(since ? { since } : {}) }).then(
      (page) => {
        if (mine !== listSeq.current) return;
        loadRunning.current = false;
        // A change that raced with this answer may be missing from it: ask once more.
        if (eventsDuringLoad.current) return reload();
        setLoading(false);
        revisions.saw(page.items);
        live.current.next = (page.next as Cursor) ?? null;
        hold([]);
        show(page.items);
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
  }, [filters, sort, revisions, show, hold]);

  const loadMore = useCallback(() => {
    const after = live.current.next;
    if (after === null || loadingMore || error !== null) return;
    const mine = ++moreSeq.current;
    setLoadingMore(true);
    api.getBookmarks(filters, { sort, limit: PAGE_SIZE, after }).then(
      (page) => {
        if (mine !== moreSeq.current) return;
        const shown = new Set([...live.current.items, ...live.current.pending].map((b) => b.id));
        const fresh = page.items.filter((b) => !shown.has(b.id));
        revisions.saw(fresh);
        live.current.next = (page.next as Cursor) ?? null;
        show([...live.current.items, ...fresh]);
        setLoadingMore(false);
      },
      (failure: unknown) => {
        if (mine !== moreSeq.current) return;
        setLoadingMore(false);
        setError(failure);
      },
    );
  }, [filters, sort, loadingMore, error, revisions, show]);

  const reveal = useCallback(() => {
    const { filters: f, sort: s } = context.current;
    let next = live.current.items;
    for (const b of live.current.pending) next = place(next, b, f, s);
    hold([]);
    show(next);
  }, [hold, show]);

  useEffect(reload, [reload]);

  useEffect(() => {
    const catalogSoon = () => {
      clearTimeout(catalogTimer.current);
      catalogTimer.current = setTimeout(() => context.current.refreshCatalog(), CATALOG_DELAY_MS);
    };
    // When an event alone cannot tell whether the list grew or shrank, one small page says.
    const countSoon = () => {
      if (countTimer.current !== undefined) return;
      countTimer.current = setTimeout(() => {
        countTimer.current = undefined;
        const { filters: f, sort: s } = context.current;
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
      }, COUNT_DELAY_MS);
    };
    // A bookmark that leaves or joins the list changes the counts of the groups it falls in.
    const countGroups = (b: Bookmark, by: number) => {
      const begun = startsNow.current;
      if (!begun) return;
      const time = Date.parse(timeOf(b));
      setSinceCounts((counts) => counts && counts.map((n, i) => (time >= Date.parse(begun[i] ?? "") ? Math.max(0, n + by) : n)));
    };
    const settle = (event: ChangeEvent, member: boolean) => {
      const { filters: f, sort: s, scrolledDown: scrolled } = context.current;
      const { items: shown, next } = live.current;
      const had = shown.some((b) => b.id === event.id) || live.current.pending.some((b) => b.id === event.id);
      const b = event.bookmark;
      if (!member || !b) {
        if (had) {
          const gone = [...shown, ...live.current.pending].find((x) => x.id === event.id);
          if (gone) countGroups(gone, -1);
          show(shown.filter((x) => x.id !== event.id));
          hold(live.current.pending.filter((x) => x.id !== event.id));
          setTotal((n) => Math.max(0, n - 1));
        } else if (next !== null) countSoon();
        return;
      }
      const last = shown[shown.length - 1];
      // Beyond the cursor it is not loaded yet; the next page brings it. Only a creation is surely new.
      if (!had && next !== null && last && compare(b, last, f, s) > 0) {
        if (event.kind !== "created") return countSoon();
        setTotal((n) => n + 1);
        countGroups(b, 1);
        return;
      }
      if (!had) {
        setTotal((n) => n + 1);
        countGroups(b, 1);
      }
      if (!had && event.kind === "created" && s === "newest" && !f.onlyTrash && !f.onlyReading && scrolled()) {
        hold([b, ...live.current.pending.filter((x) => x.id !== b.id)]);
        return;
      }
      if (live.current.pending.some((x) => x.id === b.id)) {
        hold(live.current.pending.map((x) => (x.id === b.id ? b : x)));
        return;
      }
      show(place(shown, b, f, s));
    };
    const handle = (events: ChangeEvent[]) => {
      if (loadRunning.current) eventsDuringLoad.current = true;
      const { filters: f, collections: cols } = context.current;
      const accepted = events.filter((event) => {
        const shown = live.current.items.find((b) => b.id === event.id);
        return revisions.accept(event, shown);
      });
      if (accepted.length === 0) return;
      catalogSoon();
      const unsure: ChangeEvent[] = [];
      for (const event of accepted) {
        const member = event.bookmark ? matches(event.bookmark, f, cols) : false;
        if (member === undefined) unsure.push(event);
        else settle(event, member);
      }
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
        (members) => seq === listSeq.current && unsure.forEach((e, i) => settle(e, members[i] === true)),
        () => reload(),
      );
    };
    const offs = [
      api.onBookmarkChanged((event) => handle([event])),
      api.onBookmarksChanged(handle),
      api.onLibraryInvalidated(reload),
      api.onResumed(reload),
    ];
    return () => {
      offs.forEach((off) => off());
      clearTimeout(catalogTimer.current);
      clearTimeout(countTimer.current);
      countTimer.current = undefined;
    };
  }, [reload, revisions, show, hold]);

  // The date groups move at midnight.
  useEffect(() => {
    const now = new Date();
    const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
    const timer = setTimeout(reload, midnight - now.getTime() + 1000);
    return () => clearTimeout(timer);
  }, [reload, starts]);

  return { items, total, pending, error, loading, loadingMore, starts, sinceCounts, reload, loadMore, reveal };
}

export function scrolledBeyond(element: HTMLElement | null): boolean {
  return (element?.scrollTop ?? 0) > SCROLLED_PX;
}
