// Reading mode's queue: the Reading list (loaded in pages up to a thousand bookmarks, reloaded
// shortly after any change) or the list being shown. Its order is frozen when it opens; bookmarks
// that join later go to the end, and changed ones are updated in place.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../ipc/client";
import type { Bookmark, PageCursor } from "../ipc/programRecords";

export type QueueSource = "reading" | "section";

const PAGE = 200;
const MOST = 1000;
const RELOAD_AFTER_MS = 250;

async function readingList(): Promise<Bookmark[]> {
  const items: Bookmark[] = [];
  let after: PageCursor | null = null;
  do {
    const page = await api.getBookmarks({ onlyReading: true }, { limit: PAGE, ...(after ? { after } : {}) });
    items.push(...page.items);
    after = page.next;
  } while (after && items.length < MOST);
  return items.slice(0, MOST);
}

/** Keeps the order of `held` and appends what is new in `fresh`; records are taken from `fresh`. */
export function mergeQueue(held: readonly Bookmark[], fresh: readonly Bookmark[]): Bookmark[] {
  const byId = new Map(fresh.map((b) => [b.id, b]));
  const kept = held.map((b) => byId.get(b.id) ?? b);
  const known = new Set(held.map((b) => b.id));
  return [...kept, ...fresh.filter((b) => !known.has(b.id))];
}

export function useReadingQueue(source: QueueSource, section: readonly Bookmark[]) {
  const [queue, setQueue] = useState<Bookmark[] | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const sourceNow = useRef(source);
  sourceNow.current = source;

  const reload = useCallback(() => {
    const asked = sourceNow.current;
    readingList().then(
      (items) => asked === sourceNow.current && setQueue((held) => (held ? mergeQueue(held, items) : items)),
      () => asked === sourceNow.current && setQueue((held) => held ?? []),
    );
  }, []);

  useEffect(() => {
    setQueue(source === "section" ? [...section] : null);
    if (source === "reading") reload();
    // The section's list is read once when the source is chosen; later it only adds and updates.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source, reload]);

  useEffect(() => {
    if (source === "section") setQueue((held) => (held ? mergeQueue(held, section) : [...section]));
  }, [source, section]);

  useEffect(() => {
    if (source !== "reading") return;
    const later = () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(reload, RELOAD_AFTER_MS);
    };
    const offs = [api.onBookmarkChanged(later), api.onBookmarksChanged(later), api.onLibraryInvalidated(later)];
    return () => {
      offs.forEach((off) => off());
      if (timer.current) clearTimeout(timer.current);
    };
  }, [source, reload]);

  /** Takes a changed record at once, before any reload. */
  const update = useCallback((b: Bookmark) => setQueue((held) => held?.map((x) => (x.id === b.id ? b : x)) ?? held), []);
  return { queue, update };
}
