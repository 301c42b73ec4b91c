// The notification centre's items, derived from the current state. Areas that add items
// (feeds, preview refresh, link results, the import offer) register a source here.
import { sortingAvailable } from "./sortingView";
import type { TFunction } from "i18next";
import type { Counts } from "../ipc/records";
import type { Catalogue } from "./catalogueContext";
import type { Navigation } from "./navigationContext";
import type { HelpTopic } from "../lib/site";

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
  linux: boolean;
  /** The inbox item stays hidden until a bookmark newer than this arrives. */
  inboxHiddenAt: string | null | undefined;
  hideInbox(): void;
  inboxThumbnails: string[];
}

export type ItemSource = (context: ItemContext) => NotificationItem[];

export function captureItem({ t, navigation, catalogue, linux }: ItemContext): NotificationItem[] {
  const capture = catalogue.capture;
  if (capture?.state !== "failing") return [];
  const problem = capture.problem ?? "channel";
  const linuxKey = `browser.problem_${problem}_linux`;
  return [
    {
      key: `capture:${problem}`,
      kind: "problem",
      title: t("browser.failing"),
      text: linux && t(linuxKey) !== linuxKey ? t(linuxKey) : t(`browser.problem_${problem}`),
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

const sources: ItemSource[] = [captureItem, inboxItem];

/** Adds a source after the built-in ones; the order of registration is the order shown. */
export function registerItemSource(source: ItemSource): void {
  sources.push(source);
}

export function notificationItems(context: ItemContext): NotificationItem[] {
  return sources.flatMap((source) => source(context));
}
