// The loaded posts of the feed place: 50 a page, the next page on request, and a reload that
// asks again for as many as were shown. A failed load shows nothing and is tried once more.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../ipc/client";
import type { FeedItem, FeedItemPage } from "../../ipc/programRecords";

export const PAGE = 50;
export const MOST_PER_REQUEST = 500;
export const RETRY_MS = 2000;

export interface PostQuery {
  feed_uid: string | null;
  unread_only: boolean;
  search: string;
  since: string | null;
}

export interface Posts {
  items: FeedItem[];
  more: boolean;
  loading: boolean;
  /** Whether the first page has been answered for this query. */
  ready: boolean;
  loadMore(): Promise<boolean>;
  reload(): void;
  /** Changes loaded posts in place (read marks, saves) without asking again. */
  patch(id: number, change: Partial<FeedItem>): void;
}

function request(query: PostQuery, keep: number[], limit: number, after: string | null) {
  const record: Record<string, unknown> = { unread_only: query.unread_only, limit };
  if (query.feed_uid !== null) record.feed_uid = query.feed_uid;
  if (query.unread_only && keep.length > 0) record.keep = keep;
  const search = query.search.trim();
  if (search !== "") record.search = search;
  if (query.since !== null) record.since = query.since;
  if (after !== null) record.after = after;
  return api.listFeedItems(record) as Promise<FeedItemPage>;
}

/** `keep` is read when a request goes out: the posts that stay listed although read. */
export function usePosts(query: PostQuery, keep: () => number[]): Posts {
  const [items, setItems] = useState<FeedItem[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [ready, setReady] = useState(false);
  const generation = useRef(0);
  const now = useRef({ items, next, loading });
  now.current = { items, next, loading };
  const keepNow = useRef(keep);
  keepNow.current = keep;
  const key = JSON.stringify(query);
  const queryNow = useRef(query);
  queryNow.current = query;

  // Loads `count` posts from the start, in requests of at most 500, and replaces the list.
  const loadFromStart = useCallback((count: number, retry: boolean) => {
    const mine = ++generation.current;
    setLoading(true);
    const q = queryNow.current;
    const collected: FeedItem[] = [];
    const step = (after: string | null): Promise<string | null> =>
      request(q, keepNow.current(), Math.min(MOST_PER_REQUEST, count - collected.length), after).then((page) => {
        collected.push(...page.items);
        if (page.next !== null && collected.length < count) return step(page.next);
        return page.next;
      });
    step(null).then(
      (after) => {
        if (mine !== generation.current) return;
        setItems(collected);
        setNext(after);
        setLoading(false);
        setReady(true);
      },
      () => {
        if (mine !== generation.current) return;
        setItems([]);
        setNext(null);
        setLoading(false);
        setReady(true);
        if (retry) setTimeout(() => mine === generation.current && loadFromStart(count, false), RETRY_MS);
      },
    );
  }, []);

  useEffect(() => {
    setReady(false);
    setItems([]);
    setNext(null);
    loadFromStart(PAGE, true);
  }, [key, loadFromStart]);

  const loadMore = useCallback(async () => {
    const { next: after, loading: busy } = now.current;
    if (after === null || busy) return false;
    const mine = generation.current;
    setLoading(true);
    try {
      const page = await request(queryNow.current, keepNow.current(), PAGE, after);
      if (mine !== generation.current) return false;
      setItems((was) => {
        const known = new Set(was.map((post) => post.id));
        return [...was, ...page.items.filter((post) => !known.has(post.id))];
      });
      setNext(page.next);
      return page.items.length > 0;
    } catch {
      return false;
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  const reload = useCallback(
    () => loadFromStart(Math.max(PAGE, now.current.items.length), true),
    [loadFromStart],
  );
  const patch = useCallback(
    (id: number, change: Partial<FeedItem>) =>
      setItems((was) => was.map((post) => (post.id === id ? { ...post, ...change } : post))),
    [],
  );
  return { items, more: next !== null, loading, ready, loadMore, reload, patch };
}
