// The followed feeds and whether a refresh runs, shared by the sidebar and the feeds view: the
// list is asked for once and then replaced by every feeds-changed the program sends.
import { useSyncExternalStore } from "react";
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import type { FeedSummary } from "../../ipc/records";

export interface FeedsNow {
  feeds: FeedSummary[];
  refreshing: boolean;
  loaded: boolean;
}

let now: FeedsNow = { feeds: [], refreshing: false, loaded: false };
const listeners = new Set<() => void>();
let started = false;

function set(patch: Partial<FeedsNow>): void {
  now = { ...now, ...patch };
  for (const listener of [...listeners]) listener();
}

function start(): void {
  if (started) return;
  started = true;
  let heard = false;
  api.onFeedsChanged((payload) => {
    const feeds = (payload as { feeds?: unknown } | null)?.feeds;
    if (!Array.isArray(feeds)) return;
    heard = true;
    set({ feeds: feeds as FeedSummary[], loaded: true });
  });
  api.onFeedsRefresh((payload) => set({ refreshing: (payload as { running?: unknown } | null)?.running === true }));
  // A list that answers after an event is older than the event's.
  api.listFeeds().then(
    (feeds) => !heard && set({ feeds: Array.isArray(feeds) ? feeds : [], loaded: true }),
    () => !heard && set({ feeds: [], loaded: true }),
  );
}

function subscribe(listener: () => void): () => void {
  start();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useFeeds(): FeedsNow {
  return useSyncExternalStore(subscribe, () => now);
}

/** The same list outside a component: the latest one, and every change after it. */
export const feedsNow = (): FeedsNow => now;
export const followFeeds = (listener: () => void): (() => void) => subscribe(listener);

/** The person's name for a feed, else the feed's own title, else its site's host without "www.". */
export function shownName(feed: Pick<FeedSummary, "title" | "feed_title" | "site_url" | "url">): string {
  if (feed.title) return feed.title;
  if (feed.feed_title) return feed.feed_title;
  try {
    return new URL(feed.site_url ?? feed.url).hostname.replace(/^www\./, "");
  } catch {
    return feed.url;
  }
}

/** What is wrong with a feed, in words, or null when nothing is. */
export function problemText(t: TFunction, language: string, feed: FeedSummary): string | null {
  const health = feed.health;
  switch (health.state) {
    case "failing":
      if (health.reason === "blocked") return t("feeds.blocked");
      return t("feeds.notUpdating", {
        date: new Date(health.since).toLocaleDateString(language, { day: "numeric", month: "long" }),
      });
    case "gone":
      return t("feeds.gone");
    case "moved":
      return t("feeds.moved");
    default:
      return null;
  }
}
