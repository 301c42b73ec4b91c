// The program's update status, read once and then followed through its event, shared by the
// sidebar's update row, the settings' version row and the update dialog.
import { useSyncExternalStore } from "react";
import { desktopApi } from "../ipc/client";
import { facts } from "../ipc/facts";
import { serves } from "../ipc/serving";

export type UpdateProblem = "no_connection" | "bad_signature" | "password_cancelled" | "install_failed" | "failed";

export interface UpdateStatus {
  state: "unknown" | "checking" | "up_to_date" | "check_failed" | "available" | "downloading" | "installing" | "failed" | "pacman";
  checked_at?: string;
  version?: string;
  notes?: string[];
  notes_url?: string;
  received?: number;
  total?: number | null;
  problem?: UpdateProblem;
}

const UNKNOWN: UpdateStatus = { state: "unknown" };

/** Whether the status names a version the update dialog can be about. */
export function carriesVersion(status: UpdateStatus): boolean {
  return ["available", "downloading", "installing", "failed"].includes(status.state) && !!status.version;
}

/** Whole percent of a download whose size is known, at most 100; null otherwise. */
export function downloadPercent(status: UpdateStatus): number | null {
  if (status.state !== "downloading" || !status.total || status.total <= 0) return null;
  return Math.min(100, Math.floor(((status.received ?? 0) * 100) / status.total));
}

/** A whole percent in the language's own form ("50 %", "50%"). */
export function percentText(language: string, percent: number): string {
  return new Intl.NumberFormat(language, { style: "percent" }).format(percent / 100);
}

/** Whether the program reports update statuses to this page. */
export function followsUpdates(): boolean {
  return !!desktopApi && serves("get_update_status");
}

/** Whether checking and installing are offered: the build updates itself. */
export function updatesItself(): boolean {
  return facts.capabilities.updates === "self" && followsUpdates() && serves("check_for_updates", "install_update", "cancel_update");
}

let current: UpdateStatus = UNKNOWN;
let started = false;
const listeners = new Set<() => void>();

/** Takes a status from the program; anything that is not one reads as unknown. */
export function setUpdateStatus(status: unknown): void {
  const record = status as Partial<UpdateStatus> | null;
  current = record && typeof record === "object" && typeof record.state === "string" ? (record as UpdateStatus) : UNKNOWN;
  for (const listener of [...listeners]) listener();
}

function start(): void {
  if (started || !followsUpdates()) return;
  started = true;
  // An event that arrives before the first answer is newer than it.
  let heard = false;
  desktopApi!.onUpdateStatus((status) => {
    heard = true;
    setUpdateStatus(status);
  });
  desktopApi!.getUpdateStatus().then(
    (status) => !heard && setUpdateStatus(status),
    () => {},
  );
}

function subscribe(listener: () => void): () => void {
  start();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useUpdateStatus(): UpdateStatus {
  return useSyncExternalStore(subscribe, () => current);
}
