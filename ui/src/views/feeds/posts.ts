// The post list's rows: posts grouped by the day they were published, with the day's heading.
import type { TFunction } from "i18next";
import type { FeedItem } from "../../ipc/programRecords";
import { dayOf } from "../../lib/days";

export type PostRow = { kind: "day"; key: string; label: string } | { kind: "post"; post: FeedItem; index: number };

/** First estimates of the rows' heights, before they are measured. */
export const DAY_HEIGHT = 22;
export const POST_WITH_PICTURE = 337;
export const POST_HEIGHT = 158;

export function postTime(post: Pick<FeedItem, "published_at" | "fetched_at">): string {
  return post.published_at ?? post.fetched_at;
}

function localDay(at: string): string {
  const date = new Date(at);
  return `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()}`;
}

/** "Today", "Yesterday", else the weekday, day and month (and the year when it is not this one). */
export function dayLabel(t: TFunction, language: string, at: string, now = new Date()): string {
  const day = dayOf(at, now);
  if (day !== "earlier") return t(`groups.${day}`);
  const date = new Date(at);
  const options: Intl.DateTimeFormatOptions = { weekday: "long", day: "numeric", month: "long" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return date.toLocaleDateString(language, options);
}

export function postRows(posts: readonly FeedItem[], label: (at: string) => string): PostRow[] {
  const rows: PostRow[] = [];
  let last = "";
  posts.forEach((post, index) => {
    const at = postTime(post);
    const key = localDay(at);
    if (key !== last) {
      rows.push({ kind: "day", key, label: label(at) });
      last = key;
    }
    rows.push({ kind: "post", post, index });
  });
  return rows;
}

/** The start of today in the local zone, as the program writes times. */
export function localMidnight(now = new Date()): string {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString();
}

/** When a post was published, as the reader's by-line says it. */
export function publishedText(t: TFunction, language: string, at: string, now = new Date()): string {
  const time = new Date(at).toLocaleTimeString(language, { timeStyle: "short" });
  const day = dayOf(at, now);
  if (day === "today") return t("feeds.todayAt", { time });
  if (day === "yesterday") return t("feeds.yesterdayAt", { time });
  const date = new Date(at);
  const options: Intl.DateTimeFormatOptions = { day: "numeric", month: "long" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  return t("feeds.dateAt", { date: date.toLocaleDateString(language, options), time });
}
