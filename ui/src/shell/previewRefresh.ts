// The preview refresh as the program last reported it, shared by the settings' row and the
// notification centre: read once when first wanted, then followed through `preview-refresh`.
// A finished run's result stays offered until it is dismissed; the dismissed run's start time is
// kept, so that the same result does not come back after a restart.
import { useSyncExternalStore } from "react";
import { api } from "../ipc/client";
import type { PreviewRefreshProgress } from "../ipc/records";
import { serves } from "../ipc/serving";
import { readJsonPref, writePref } from "./prefs";
import { ITEM_PLACE, registerItemSource, type ItemContext, type NotificationItem } from "./notificationItems";

let run: PreviewRefreshProgress | null = null;
let dismissed: string | null = readJsonPref("previewRefresh.dismissed", (v): v is string => typeof v === "string", null);
let following = false;
const listeners = new Set<() => void>();

const isRun = (value: unknown): value is PreviewRefreshProgress => typeof (value as PreviewRefreshProgress | null)?.state === "string";

function tell(): void {
  for (const listener of [...listeners]) listener();
}

const ended = (state: PreviewRefreshProgress["state"]) => state !== "idle" && state !== "running";

/**
 * Whether `next` is at least as new as `current`. A start's answer or the first read can arrive
 * after a later progress event, and must not move the shown run back: a later run is newer than an
 * earlier one (no run at all is the oldest), an ended run newer than its running states, and a
 * running state with fewer bookmarks done or accepted older than one with more.
 */
export function isNewerRun(next: PreviewRefreshProgress, current: PreviewRefreshProgress | null): boolean {
  if (!current) return true;
  const [a, b] = [next.started_at ?? "", current.started_at ?? ""];
  if (a !== b) return a > b;
  if (ended(next.state) !== ended(current.state)) return ended(next.state);
  return ended(next.state) || (next.done >= current.done && next.total >= current.total);
}

export function setPreviewRun(next: unknown): void {
  if (!isRun(next) || !isNewerRun(next, run)) return;
  run = next;
  if (next.state === "done" && next.check_ids.length > 0 && next.started_at && handoff?.key !== next.started_at)
    handoff = { key: next.started_at, ids: next.check_ids, phase: "waiting" };
  tell();
}

// Pages that did not answer the refresh are handed to a link check. The next check that starts
// with at most those bookmarks is theirs; when it goes idle, how many of them are gone or moved is
// the refresh's link result. The general notice of a finished check keeps quiet just after it.
export const HANDOFF_QUIET_MS = 1000;
let handoff: { key: string; ids: number[]; phase: "waiting" | "running" } | null = null;
let links: { key: string; gone: number; moved: number } | null = null;
let linksDismissed: string | null = null;
let handedAt = -Infinity;

export function linkCheckEvent(payload: unknown): void {
  const check = (payload ?? {}) as { state?: string; total?: number };
  const mine = handoff;
  if (!mine) return;
  if (check.state === "running") {
    if (mine.phase === "waiting" && (check.total ?? Infinity) <= mine.ids.length) mine.phase = "running";
    return;
  }
  if (mine.phase !== "running") return;
  handoff = null;
  if (check.state !== "idle") return;
  handedAt = Date.now();
  api.getLinkCheck().then(
    (report) => {
      const ids = new Set(mine.ids);
      const count = (group: { bookmark: { id: number } }[] | undefined) => (group ?? []).filter((r) => ids.has(r.bookmark.id)).length;
      const checked = report as { gone?: { bookmark: { id: number } }[]; moved?: { bookmark: { id: number } }[] };
      links = { key: mine.key, gone: count(checked.gone), moved: count(checked.moved) };
      handedAt = Date.now();
      tell();
    },
    () => {},
  );
}

/** Whether a finished link check was a refresh's own a moment ago, so that its result is offered here instead. */
export const linkResultJustHanded = (now = Date.now()): boolean => now - handedAt < HANDOFF_QUIET_MS;

function follow(): void {
  if (following || !serves("get_preview_refresh")) return;
  following = true;
  api.getPreviewRefresh().then(setPreviewRun, () => {});
  api.onPreviewRefresh(setPreviewRun);
  if (serves("get_link_check")) api.onLinkCheck(linkCheckEvent);
}

function subscribe(listener: () => void): () => void {
  follow();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The current run (null until the program told it), and whether its result was dismissed. */
export function usePreviewRefresh(): {
  run: PreviewRefreshProgress | null;
  dismissed: string | null;
  links: { key: string; gone: number; moved: number } | null;
} {
  const current = useSyncExternalStore(subscribe, () => run);
  const gone = useSyncExternalStore(subscribe, () => dismissed);
  const result = useSyncExternalStore(subscribe, () => (links?.key === linksDismissed ? null : links));
  return { run: current, dismissed: gone, links: result };
}

export function dismissPreviewResult(startedAt: string | null): void {
  dismissed = startedAt ?? "";
  writePref("previewRefresh.dismissed", JSON.stringify(dismissed));
  tell();
}

export function previewItems({ t }: { t: (key: string, values?: Record<string, unknown>) => string }): NotificationItem[] {
  if (!run || run.state === "idle" || !run.started_at) return [];
  const key = `previews:${run.started_at}`;
  if (run.state === "running")
    return [
      {
        key: `${key}:running`,
        kind: "task",
        quiet: true,
        title: t("notifications.refreshRunning", { done: run.done, total: run.total }),
        text: t("notifications.refreshRunningText"),
        progress: run.total === 0 ? 0 : run.done / run.total,
        action: { label: t("notifications.refreshStop"), stay: true, run: () => void api.stopPreviewRefresh().catch(() => {}) },
      },
    ];
  if (dismissed === run.started_at) return [];
  const title = run.state === "offline" ? "notifications.refreshOffline" : run.state === "stopped" ? "notifications.refreshStopped" : "notifications.refreshDone";
  const text =
    run.state === "offline"
      ? t("notifications.refreshOfflineText", { done: run.done, total: run.total })
      : run.check_ids.length > 0
        ? t("notifications.refreshResultChecking")
        : t("notifications.refreshResult", { updated: run.updated, unchanged: run.unchanged, failed: run.failed });
  const startedAt = run.started_at;
  return [{ key: `${key}:${run.state}`, kind: "task", title: t(title), text, dismiss: { label: t("notifications.refreshHide"), run: () => dismissPreviewResult(startedAt) } }];
}

registerItemSource(ITEM_PLACE.previews, previewItems);

export function linkResultItems({ t, navigation }: ItemContext): NotificationItem[] {
  if (!links || links.key === linksDismissed) return [];
  const { key, gone, moved } = links;
  const total = gone + moved;
  const counts = [
    t("notifications.linksCount", { group: t("links.group_gone"), count: gone }),
    t("notifications.linksCount", { group: t("links.group_moved"), count: moved }),
  ];
  return [
    {
      key: `previews:${key}:links`,
      kind: "task",
      title: total > 0 ? t("links.finished", { count: total }) : t("links.allOpenTitle"),
      text: counts.join(" · "),
      ...(total > 0 ? { action: { label: t("notifications.linksShow"), run: navigation.openLinks } } : {}),
      dismiss: {
        label: t("notifications.refreshHide"),
        run: () => {
          linksDismissed = key;
          tell();
        },
      },
    },
  ];
}

registerItemSource(ITEM_PLACE.linkResults, linkResultItems);
