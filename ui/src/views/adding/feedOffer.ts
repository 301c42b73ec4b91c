// What a looked-at page means for following: nothing, a feed already followed, the page being a
// feed itself, or feeds the page names; and how a feed's pace is put into words.
import type { DiscoveredFeed, LinkPreview } from "../../ipc/records";
import { sameLink } from "../../library/links";

export type FeedOffer =
  | { kind: "none" }
  | { kind: "followed"; uid: string; site: string }
  | { kind: "feed" | "offer"; candidates: DiscoveredFeed[]; site: string };

/** The feed offer of a page; `followed` lists the feeds already followed, by address. */
export function feedOfferOf(page: LinkPreview, followed: readonly { uid: string; url: string }[] = []): FeedOffer {
  const site = page.metadata.site_name ?? page.metadata.title ?? page.metadata.domain.replace(/^www\./, "");
  if (page.subscribed_uid) return { kind: "followed", uid: page.subscribed_uid, site };
  const known = followed.find((feed) => page.feeds.some((candidate) => sameLink(candidate.url, feed.url)));
  if (known) return { kind: "followed", uid: known.uid, site };
  if (page.is_feed) {
    const candidate = page.feeds[0] ?? { url: page.url, title: page.metadata.title, kind: "rss" as const };
    return { kind: "feed", candidates: [candidate], site };
  }
  if (page.feeds.length > 0) return { kind: "offer", candidates: page.feeds, site };
  return { kind: "none" };
}

/** A feed's pace: posts a day from one a day up, else posts a week (at least one); none when it never posts. */
export function feedPace(postsPerDay: number | null): { key: "add.feedPerDay" | "add.feedPerWeek"; count: number } | null {
  if (postsPerDay === null || !Number.isFinite(postsPerDay) || postsPerDay <= 0) return null;
  if (postsPerDay >= 1) return { key: "add.feedPerDay", count: Math.round(postsPerDay) };
  return { key: "add.feedPerWeek", count: Math.max(1, Math.round(postsPerDay * 7)) };
}

const STEPS: [Intl.RelativeTimeFormatUnit, number][] = [
  ["second", 60],
  ["minute", 60],
  ["hour", 24],
  ["day", 30],
  ["month", 12],
  ["year", Infinity],
];

/** "3 hours ago", "yesterday": the largest whole unit, in the interface language. */
export function relativeTime(at: string, language: string, now = Date.now()): string {
  let amount = (Date.parse(at) - now) / 1000;
  const format = new Intl.RelativeTimeFormat(language, { numeric: "auto" });
  for (const [unit, size] of STEPS) {
    if (Math.abs(amount) < size) return format.format(Math.round(amount), unit);
    amount /= size;
  }
  return format.format(Math.round(amount), "year");
}
