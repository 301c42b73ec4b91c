// The notification centre's items, derived from the current state. Areas that add items
// (feeds, preview refresh, link results, the import offer) register a source here, in their place
// of the centre's order, with a way to tell the centre when what they derive from changes.
import { sortingAvailable } from "./sortingView";
import type { TFunction } from "i18next";
import type { Counts } from "../ipc/records";
import type { Catalogue } from "./catalogueContext";
import type { Navigation } from "./navigationContext";
import type { HelpTopic } from "../lib/site";
import { problemText } from "../i18n/capture";

export const INBOX_MANY = 20;

export interface NotificationItem {
  key: string;
  kind: "problem" | "inbox" | "offer" | "feeds" | "task";
  title: string;
  text?: string;
  time?: string | null;
  thumbnails?: string[];
  progress?: number;
  action?: { label: string; run(): void; stay?: boolean };
  secondary?: { label: string; run(): void };
  help?: HelpTopic;
  dismiss?: { label: string; run(): void };
  quiet?: boolean;
}

export interface ItemContext {
  t: TFunction;
  navigation: Navigation;
  catalogue: Catalogue;
  /** The inbox item stays hidden until a bookmark newer than this arrives. */
  inboxHiddenAt: string | null | undefined;
  hideInbox(): void;
  inboxThumbnails: string[];
  say(text: string, alert?: boolean): void;
}

export type ItemSource = (context: ItemContext) => NotificationItem[];

export function captureItem({ t, navigation, catalogue }: ItemContext): NotificationItem[] {
  const capture = catalogue.capture;
  if (capture?.state !== "failing") return [];
  return [
    {
      key: `capture:${capture.problem ?? "channel"}`,
      kind: "problem",
      title: t("browser.failing"),
      text: problemText(t, capture),
      action: { label: t("browser.details"), run: navigation.openSettings },
      help: "savingFails",
    },
  ];
}

/** Where the waiting links came from, and what to do with them. */
export function inboxText(t: TFunction, counts: Counts): string {
  const { inbox, inbox_imported: imported } = counts;
  const origin = imported >= inbox ? t("notifications.inboxFromImport") : imported > 0 ? t("notifications.inboxImported") : "";
  const advice =
    inbox > INBOX_MANY
      ? t("notifications.inboxMany")
      : inbox === 1
        ? t("notifications.inboxTextOne")
        : t("notifications.inboxText");
  return origin ? `${origin} ${advice}` : advice;
}

export function inboxItem(context: ItemContext): NotificationItem[] {
  const { t, navigation, catalogue } = context;
  const { inbox, inbox_newest: newest } = catalogue.counts;
  if (inbox === 0) return [];
  if (context.inboxHiddenAt !== undefined && (newest ?? "") <= (context.inboxHiddenAt ?? "")) return [];
  return [
    {
      key: `inbox:${newest ?? inbox}`,
      kind: "inbox",
      title: t("notifications.inboxTitle", { count: inbox }),
      text: inboxText(t, catalogue.counts),
      time: newest,
      thumbnails: context.inboxThumbnails.slice(0, 3),
      ...(sortingAvailable() ? { action: { label: t("inbox.sort"), run: navigation.openTriage } } : {}),
      dismiss: { label: t("inbox.hide"), run: context.hideInbox },
    },
  ];
}

/** The places of the centre's items, top to bottom. */
export const ITEM_PLACE = { capture: 1, inbox: 2, importOffer: 3, newPosts: 4, failingFeeds: 5, previews: 6, linkResults: 7 } as const;

interface Registered {
  place: number;
  source: ItemSource;
}

const sources: Registered[] = [
  { place: ITEM_PLACE.capture, source: captureItem },
  { place: ITEM_PLACE.inbox, source: inboxItem },
];
// Called once, when the centre is first drawn, with the call that tells it to derive its items anew.
const followers: ((changed: () => void) => void)[] = [];
let version = 0;
let following = false;
const listeners = new Set<() => void>();

function changed(): void {
  version++;
  for (const listener of [...listeners]) listener();
}

/** Adds a source at its place; `follow`, when given, starts watching what the source reads. */
export function registerItemSource(place: number, source: ItemSource, follow?: (changed: () => void) => void): void {
  sources.push({ place, source });
  sources.sort((a, b) => a.place - b.place);
  if (!follow) return;
  followers.push(follow);
  if (following) follow(changed);
}

/** For the centre: subscribes to the sources' changes, starting their watches on the first call. */
export function subscribeItemSources(listener: () => void): () => void {
  if (!following) {
    following = true;
    followers.forEach((follow) => follow(changed));
  }
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const itemSourcesVersion = (): number => version;

export function notificationItems(context: ItemContext): NotificationItem[] {
  return sources.flatMap(({ source }) => source(context));
}
