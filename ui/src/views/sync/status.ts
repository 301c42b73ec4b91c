// The sync status as the page reads it: the record kept by its sequence number, which of the
// dialog's views it calls for, its banners with their actions, and the short status line.
import { useSyncExternalStore } from "react";
import { api } from "../../ipc/client";
import { serves } from "../../ipc/serving";

import type { PauseReason, SyncDevice, SyncNotice, SyncStatus } from "../../ipc/syncRecords";

export type { PauseReason, SyncDevice, SyncNotice, SyncPhase, SyncStatus } from "../../ipc/syncRecords";

/** Whether this program offers sync at all: the page shows nothing of it otherwise. */
export function syncOffered(): boolean {
  return serves("get_sync_status", "enable_sync", "disable_sync");
}

function isStatus(value: unknown): value is SyncStatus {
  const record = value as Partial<SyncStatus> | null;
  return !!record && typeof record === "object" && typeof record.seq === "number" && typeof record.phase === "object" && record.phase !== null;
}

let current: SyncStatus | null = null;
let started = false;
const listeners = new Set<() => void>();

/** Takes a status from an answer or an event; one older than the record shown is ignored. */
export function takeSyncStatus(value: unknown): void {
  if (!isStatus(value)) return;
  if (current && value.seq < current.seq) return;
  current = { ...value, devices: value.devices ?? [], notices: value.notices ?? [] };
  for (const listener of [...listeners]) listener();
}

function start(): void {
  if (started || !syncOffered()) return;
  started = true;
  // Listen first, so that a change between the answer and the subscription is not lost.
  api.onSyncStatus(takeSyncStatus);
  api.getSyncStatus().then(takeSyncStatus, () => {});
}

function subscribe(listener: () => void): () => void {
  start();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function currentSyncStatus(): SyncStatus | null {
  return current;
}

export function useSyncStatus(): SyncStatus | null {
  return useSyncExternalStore(subscribe, () => current);
}

// ---- What the record says ----

export function isMainComputer(status: SyncStatus): boolean {
  return status.is_hub || (!!status.hub && status.hub === status.device?.id);
}

export function mainDevice(status: SyncStatus): SyncDevice | null {
  return status.devices.find((d) => d.id === status.hub) ?? status.devices.find((d) => d.is_hub) ?? null;
}

/** The main computer's name as the texts show it, or null for the texts' own word for it. */
export function mainName(status: SyncStatus): string | null {
  if (status.pairing?.role === "asking" && status.pairing.peer_name) return status.pairing.peer_name;
  return mainDevice(status)?.name ?? null;
}

export function activeComputers(status: SyncStatus): number {
  return Math.max(1, status.devices.filter((d) => d.status === "active").length);
}

export function othersOffline(status: SyncStatus): boolean {
  const others = status.devices.filter((d) => d.status === "active" && d.id !== status.device?.id);
  return others.length > 0 && others.every((d) => !d.online);
}

function mainOffline(status: SyncStatus): boolean {
  const main = mainDevice(status);
  return !!main && main.id !== status.device?.id && !main.online;
}

export type SyncView = "setup" | "pairHub" | "mainAsked" | "waiting" | "receiving" | "overview";

/** The dialog's view; the first rule that matches wins. */
export function syncView(status: SyncStatus): SyncView {
  const phase = status.phase;
  if (!status.enabled || phase.state === "off") return "setup";
  if (isMainComputer(status) && status.pairing?.role === "hub" && status.pairing.code) return "pairHub";
  if (status.hub_change?.role === "hub") return "mainAsked";
  if (status.pairing?.role === "asking" || phase.state === "pending") return "waiting";
  if (status.device?.status === "pending" && phase.state === "paused" && phase.reason === "update_needed") return "waiting";
  if (phase.state === "syncing" && !isMainComputer(status) && !status.last_sync_at) return "receiving";
  return "overview";
}

/**
 * What the shell opens the dialog for by itself: a pairing code or a main-role request for this
 * main computer, named by peer and code so that each opens it once.
 */
export function requestKey(status: SyncStatus | null): string | null {
  if (!status?.enabled) return null;
  if (isMainComputer(status) && status.pairing?.role === "hub" && status.pairing.code) return `pair:${status.pairing.peer}:${status.pairing.code}`;
  if (status.hub_change?.role === "hub") return `main:${status.hub_change.peer}`;
  return null;
}

// ---- Banners and the short status ----

export type BannerAction = "retry" | "update" | "signIn" | "join" | "addAgain" | "startOver" | "review";

/** A text by key with what it inserts. */
export interface Words {
  key: string;
  values?: Record<string, unknown>;
}

export interface Banner {
  id: string;
  title: Words;
  body?: Words;
  action?: BannerAction;
  /** The notice a review marks seen. */
  notice?: SyncNotice;
  tone: "problem" | "info";
}

/** What the banner texts need beyond the record: the names and times in the page's language. */
export interface BannerContext {
  main: string;
  /** The count of computers in words ("2 computers"). */
  computers: string;
  relative(at: string): string;
  /** A clock offset in the language's own form. */
  offset(ms: number): string;
}

const PROBLEM_ACTIONS: Record<string, BannerAction | null> = {
  pairing_rejected: "retry",
  pairing_timeout: "retry",
  pairing_bad_signature: "retry",
  pairing_hub_update_needed: "retry",
  pairing_too_many_attempts: "retry",
  relay_refused: "retry",
  peer_error: "retry",
  library_failed: "retry",
  pairing_update_needed: "update",
  hub_offline: "startOver",
  untrusted_hub: "startOver",
  stale_sign_in: "startOver",
  start_over_unavailable: "startOver",
  library_replaced: "addAgain",
  pairing_busy: null,
  not_allowed: null,
  hub_change_denied: null,
  hub_change_timeout: null,
  key_lost: null,
};

export const PROBLEMS = Object.keys(PROBLEM_ACTIONS);

export function problemBanner(status: SyncStatus, problem: string, context: BannerContext): Banner {
  // A problem key this page does not know yet still gets a sentence.
  const key = problem in PROBLEM_ACTIONS ? problem : "other";
  let action = PROBLEM_ACTIONS[key] ?? undefined;
  // Starting over is for the computers that lost the main one, never for the main one itself.
  if (action === "startOver" && isMainComputer(status)) action = undefined;
  const values = { name: context.main };
  return { id: `problem:${key}`, title: { key: `sync.problem.${key}`, values }, body: { key: `sync.problem.${key}Body`, values }, action, tone: "problem" };
}

export const CLOCK_SHOWN_MS = 500;

function phaseBanner(status: SyncStatus, context: BannerContext): Banner | null {
  const phase = status.phase;
  const banner = (key: string, extra: Partial<Banner> = {}, values?: Record<string, unknown>): Banner => ({
    id: `phase:${key}`,
    title: { key: `sync.banner.${key}`, values },
    tone: "info",
    ...extra,
  });
  switch (phase.state) {
    case "paused":
      switch (phase.reason) {
        case "offline":
          return banner("offline");
        case "clock_skew": {
          const offset = status.clock_offset_ms;
          return offset !== null && Math.abs(offset) >= CLOCK_SHOWN_MS
            ? banner("clockBy", { action: "retry", tone: "problem" }, { amount: context.offset(offset) })
            : banner("clock", { action: "retry", tone: "problem" });
        }
        case "update_needed": {
          const from = status.devices.find((d) => d.id === status.update_from);
          return from ? banner("updateFrom", { action: "update", tone: "problem" }, { name: from.name }) : banner("update", { action: "update", tone: "problem" });
        }
        case "revoked":
          return banner("revoked", { action: "addAgain", tone: "problem" });
        case "device_limit":
          return banner("deviceLimit", { action: "retry", tone: "problem" });
        case "replaced":
          return banner("replaced", { action: "retry", tone: "problem" });
        case "signed_out":
          return banner("signedOut", { action: "signIn", tone: "problem" });
        case "started_over":
          if (status.notices.some((n) => n.kind === "started_over")) return null;
          return banner("startedOverSomewhere", { action: "join", tone: "problem" });
        default:
          return banner("connecting");
      }
    case "unavailable":
      return banner(phase.reason === "no_service" ? "noService" : "notReady", { tone: "problem" });
    case "connecting":
    case "off":
      return banner("connecting");
    case "pending":
      return banner("pending", { action: "retry" }, { name: context.main });
    case "syncing":
      return banner("syncing", { body: { key: "sync.banner.syncingBody", values: { done: phase.done, total: phase.total } } });
    case "online": {
      if (status.hub_change?.role === "asking") return banner("askingMain");
      if (othersOffline(status)) return banner("othersOffline");
      const body: Words = mainOffline(status)
        ? { key: "sync.banner.mainOffline", values: { name: context.main } }
        : status.bookmarks !== null
          ? { key: "sync.banner.syncedBody", values: { computers: context.computers, count: status.bookmarks } }
          : { key: "sync.computers", values: { count: activeComputers(status) } };
      return status.last_sync_at
        ? banner("synced", { body }, { time: context.relative(status.last_sync_at) })
        : banner("notSynced", { body });
    }
    default:
      return null;
  }
}

function noticeBanner(notice: SyncNotice, context: BannerContext): Banner {
  const time = context.relative(notice.at);
  if (notice.kind === "started_over")
    return { id: `notice:${notice.id}`, title: { key: "sync.banner.startedOver", values: { name: notice.by_name ?? "" } }, action: "join", notice, tone: "problem" };
  return {
    id: `notice:${notice.id}`,
    title: { key: "sync.banner.added", values: { name: notice.name ?? "" } },
    body: notice.by_name ? { key: "sync.banner.addedBy", values: { name: notice.by_name, time } } : { key: "sync.banner.addedAt", values: { time } },
    action: "review",
    notice,
    tone: "info",
  };
}

/** The overview's banners in order: the problem or the phase, then one per notice. */
export function syncBanners(status: SyncStatus, context: BannerContext): Banner[] {
  const first = status.error ? problemBanner(status, status.error, context) : phaseBanner(status, context);
  return [...(first ? [first] : []), ...status.notices.map((notice) => noticeBanner(notice, context))];
}

/** The short status of the settings row and summary; null shows nothing. */
export function shortStatus(status: SyncStatus | null, context: Pick<BannerContext, "main" | "relative">): Words | null {
  if (!status?.enabled) return null;
  if (status.error === "pairing_update_needed") return { key: "sync.short.update" };
  if (status.error) return { key: "sync.short.problem" };
  const phase = status.phase;
  const computers = activeComputers(status);
  switch (phase.state) {
    case "off":
      return null;
    case "unavailable":
      return { key: "sync.short.stopped" };
    case "paused": {
      const byReason: Partial<Record<PauseReason, string>> = {
        offline: "offline",
        clock_skew: "clock",
        update_needed: "update",
        started_over: "startedOver",
        revoked: "removed",
        signed_out: "signedOut",
        device_limit: "deviceLimit",
      };
      return { key: `sync.short.${byReason[phase.reason] ?? "stopped"}` };
    }
    case "pending":
      return { key: "sync.short.waitingMain", values: { name: context.main } };
    case "connecting":
      return { key: "sync.short.connecting" };
    case "syncing":
      return { key: "sync.short.syncing" };
    case "online":
      if (othersOffline(status)) return { key: "sync.short.othersOffline" };
      return status.last_sync_at
        ? { key: "sync.short.on", values: { count: computers, time: context.relative(status.last_sync_at) } }
        : { key: "sync.short.notYet", values: { count: computers } };
    default:
      return null;
  }
}

// ---- Times ----

const MINUTE = 60_000;

/** "just now" under a minute, else the language's own relative time. */
export function relativeTime(language: string, at: string, justNow: string, now = Date.now()): string {
  const elapsed = now - new Date(at).getTime();
  if (!Number.isFinite(elapsed) || elapsed < MINUTE) return justNow;
  const format = new Intl.RelativeTimeFormat(language, { numeric: "auto" });
  const minutes = Math.floor(elapsed / MINUTE);
  if (minutes < 60) return format.format(-minutes, "minute");
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return format.format(-hours, "hour");
  return format.format(-Math.floor(hours / 24), "day");
}

export function offsetText(language: string, ms: number): string {
  return new Intl.NumberFormat(language, { style: "unit", unit: "second", unitDisplay: "short", maximumFractionDigits: 1 }).format(Math.abs(ms) / 1000);
}
