// The feeds' items in the notification centre: new posts of the feeds set to notify, and each
// feed that has failed to update for a week or more.
import { api } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { pictureCandidates } from "../../ipc/images";
import type { FeedSummary } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { errorText } from "../../i18n/errors";
import { ITEM_PLACE, registerItemSource, type ItemContext, type NotificationItem } from "../../shell/notificationItems";
import { feedsNow, followFeeds, shownName } from "./feedList";

export const FAILING_SHOWN_AFTER_MS = 7 * 24 * 3600 * 1000;

const icon = (feed: FeedSummary) =>
  pictureCandidates({ kind: "feedIcon", id: feed.uid, webAddress: feed.icon_url, insideProgram: facts.insideProgram })[0];

export function newPostsItem({ t, navigation }: ItemContext, feeds = feedsNow().feeds): NotificationItem[] {
  const waiting = feeds
    .filter((f) => f.destination === "notify" && f.unread > 0 && f.newest_at !== null)
    .sort((a, b) => (b.newest_at! > a.newest_at! ? 1 : b.newest_at! < a.newest_at! ? -1 : b.unread - a.unread));
  const [first, second] = waiting;
  if (!first) return [];
  const unread = waiting.reduce((sum, f) => sum + f.unread, 0);
  const text = !second
    ? t("notifications.feedsFromOne", { name: shownName(first) })
    : waiting.length === 2
      ? t("notifications.feedsFromTwo", { first: shownName(first), second: shownName(second) })
      : t("notifications.feedsFromMore", { first: shownName(first), second: shownName(second), count: waiting.length - 2 });
  return [
    {
      key: `feeds:${first.newest_at}`,
      kind: "feeds",
      title: t("notifications.feedsTitle", { count: unread }),
      text,
      time: first.newest_at,
      thumbnails: waiting.slice(0, 3).flatMap((f) => icon(f) ?? []),
      action: { label: t("notifications.feedsRead"), run: () => navigation.openFeeds(second ? null : first.uid) },
    },
  ];
}

export function failingFeedItems({ t, navigation, say }: ItemContext, feeds = feedsNow().feeds, now = Date.now()): NotificationItem[] {
  return feeds.flatMap((feed): NotificationItem[] => {
    const health = feed.health;
    if (health.state !== "failing" || !(now - Date.parse(health.since) >= FAILING_SHOWN_AFTER_MS)) return [];
    const name = shownName(feed);
    const unfollow = () =>
      api.unsubscribeFeed(feed.uid).then(
        () => say(t("feeds.notice.unfollowed", { name })),
        (error: unknown) => say(errorText(t, error), true),
      );
    return [
      {
        key: `feed-failing:${feed.uid}:${health.since}`,
        kind: "problem",
        title: t("notifications.feedsFailing", { name }),
        text: t("notifications.feedsFailingText"),
        action: { label: t("notifications.feedsShow"), run: () => navigation.openFeeds(feed.uid) },
        ...(serves("unsubscribe_feed") ? { secondary: { label: t("notifications.feedsUnfollow"), run: () => void unfollow() } } : {}),
        help: "feedsDontUpdate",
      },
    ];
  });
}

const follow = (changed: () => void) => {
  if (serves("list_feeds")) followFeeds(changed);
};
registerItemSource(ITEM_PLACE.newPosts, (context) => newPostsItem(context), follow);
registerItemSource(ITEM_PLACE.failingFeeds, (context) => failingFeedItems(context));
