// The account as the page knows it (who is signed in, a deletion whose outcome never arrived),
// and the rules the two account dialogs share: when a code is ready, the resend countdown and
// how a refusal is put into words.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { TFunction } from "i18next";
import { errorText } from "../../i18n/errors";
import { api } from "../../ipc/client";
import { toCommandError } from "../../ipc/errors";
import type { AccountView } from "../../ipc/programRecords";
import { serves } from "../../ipc/serving";

let current: AccountView | null = null;
let started = false;
const listeners = new Set<() => void>();

function isAccount(value: unknown): value is AccountView {
  const record = value as Partial<AccountView> | null;
  return !!record && typeof record === "object" && "email" in record;
}

export function takeAccount(value: unknown): void {
  if (!isAccount(value)) return;
  current = { email: value.email ?? null, deletion_pending: value.deletion_pending ?? null };
  for (const listener of [...listeners]) listener();
}

/** Reads the account again, after anything that may have changed it. */
export function refreshAccount(): void {
  if (!serves("get_account")) return;
  api.getAccount().then(takeAccount, () => {});
}

function subscribe(listener: () => void): () => void {
  if (!started) {
    started = true;
    refreshAccount();
  }
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useAccount(): AccountView | null {
  return useSyncExternalStore(subscribe, () => current);
}

/** Codes are six digits; the person may write them with a space or a dash between the halves. */
export const CODE_LENGTH = 6;
export const CODE_FIELD_MAX = 7;

export function codeReady(code: string): boolean {
  return code.replace(/[^0-9]/g, "").length >= CODE_LENGTH;
}

export const RESEND_SECONDS = 60;

/** Minutes, a colon and two-digit seconds: 1:00, 0:59 … 0:01. */
export function countdownText(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** The resend countdown: one timer, restarted from 60 by `start`, stopped when the dialog goes. */
export function useCountdown(): { wait: number; start(): void } {
  const [wait, setWait] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const stop = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  };
  useEffect(() => stop, []);
  const start = () => {
    stop();
    setWait(RESEND_SECONDS);
    timer.current = setInterval(() => {
      setWait((left) => {
        if (left <= 1) stop();
        return Math.max(0, left - 1);
      });
    }, 1000);
  };
  return { wait, start };
}

export function signInErrorText(t: TFunction, error: unknown): string {
  const record = toCommandError(error);
  if (record.detail === "too_many_messages") return t("signIn.tooManyCodes");
  if (record.code === "network") return t("signIn.unreachable");
  return errorText(t, record);
}

const DELETION_DETAILS = new Set(["fresh_sign_in", "review_account", "deletion_unknown"]);

export function deletionErrorText(t: TFunction, error: unknown): string {
  const record = toCommandError(error);
  if (record.detail && DELETION_DETAILS.has(record.detail)) return t(`errors.detail.${record.detail}`);
  return signInErrorText(t, record);
}
