// The add dialog's row about the page's feed: already followed, or a switch to follow it with the
// feed's pace and where its new posts go.
import { useTranslation } from "react-i18next";
import type { FeedDestination } from "../../ipc/records";
import type { FeedOffer } from "./feedOffer";
import { feedPace, relativeTime } from "./feedOffer";
import type { useFeedFollow } from "./useLookup";

const DESTINATIONS: [FeedDestination, string][] = [
  ["feeds", "add.feedDestFeeds"],
  ["inbox", "add.feedDestInbox"],
  ["notify", "add.feedDestNotify"],
];

export function FeedOfferRow(props: {
  offer: FeedOffer;
  follow: ReturnType<typeof useFeedFollow>;
  /** The follow-a-site dialog always follows, so it has no switch. */
  withSwitch: boolean;
  disabled: boolean;
  onShowFeed(uid: string): void;
}) {
  const { t, i18n } = useTranslation();
  const { offer, follow } = props;
  if (offer.kind === "none") return null;
  if (offer.kind === "followed")
    return (
      <div className="mt-3 flex items-center gap-2 rounded-lg bg-well px-3 py-2 text-sm" data-testid="feed-offer">
        <span className="flex-1">{t("add.feedFollowed", { site: offer.site })}</span>
        <button type="button" className="font-medium text-accent" onClick={() => props.onShowFeed(offer.uid)}>
          {t("add.feedShow")}
        </button>
      </div>
    );

  const look = follow.look;
  let status: string;
  if (!follow.on) status = t("add.feedOffHint");
  else if (look === null || look.state === "looking") status = t("add.feedLooking");
  else if (look.state === "unreadable") status = t("add.feedUnreadable");
  else {
    const pace = feedPace(look.preview.posts_per_day);
    const parts = [
      ...(pace ? [t(pace.key, { count: pace.count })] : []),
      ...(look.preview.last_post_at ? [t("add.feedLast", { time: relativeTime(look.preview.last_post_at, i18n.language) })] : []),
    ];
    status = parts.length > 0 ? parts.join(" · ") : t("add.feedOffHint");
  }
  const heading = offer.kind === "feed" ? t("add.feedFollowTitle") : t("add.feedHas", { site: offer.site });

  return (
    <div className="mt-3 flex flex-col gap-2 rounded-lg bg-well px-3 py-2 text-sm" data-testid="feed-offer">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 font-medium">{heading}</span>
        {props.withSwitch && (
          <label className="flex items-center gap-1.5">
            <span>{t("add.feedToggle")}</span>
            <input
              type="checkbox"
              role="switch"
              data-testid="feed-toggle"
              checked={follow.switchedOn}
              disabled={props.disabled}
              onChange={(e) => follow.setSwitchedOn(e.target.checked)}
            />
          </label>
        )}
      </div>
      {follow.candidates.length > 1 && (
        <label className="flex items-center gap-2">
          <span className="text-muted">{t("add.feedChoose")}</span>
          <select
            data-testid="feed-choice"
            value={follow.choice}
            disabled={props.disabled}
            onChange={(e) => follow.setChoice(Number(e.target.value))}
            className="min-w-0 flex-1 rounded-md bg-card px-1.5 py-0.5"
          >
            {follow.candidates.map((candidate, index) => (
              <option key={candidate.url} value={index}>
                {candidate.title ?? candidate.url}
              </option>
            ))}
          </select>
        </label>
      )}
      <span className="text-muted" data-testid="feed-status" aria-live="polite">
        {status}
      </span>
      {follow.on && (
        <div className="flex flex-wrap gap-1.5" role="group" aria-label={t("add.feedToggle")}>
          {DESTINATIONS.map(([value, key]) => (
            <button
              key={value}
              type="button"
              aria-pressed={follow.destination === value}
              data-feed-destination={value}
              disabled={props.disabled}
              onClick={() => follow.setDestination(value)}
              className={`rounded-full px-2.5 py-1 ${follow.destination === value ? "bg-ink-btn text-on-ink-btn" : "bg-card hover:bg-hover"}`}
            >
              {t(key)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
