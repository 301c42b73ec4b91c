// How an error record is put into words: a full sentence, or a clause for a longer sentence.
import type { TFunction } from "i18next";
import { toCommandError } from "../ipc/errors";

const STORAGE_CODES = new Set(["disk_full", "read_only", "database_busy"]);
const PLAIN_CODES = new Set(["not_found", "conflict", "invalid_request"]);

function withoutFinalStop(message: string): string {
  return message.endsWith(".") ? message.slice(0, -1) : message;
}

// A detail's text may name the file its message names after the first ": ".
function named(message: string): { file: string } {
  const at = message.indexOf(": ");
  return { file: at < 0 ? "" : message.slice(at + 2) };
}

export function errorText(t: TFunction, error: unknown): string {
  const record = toCommandError(error);
  if (record.detail) return t(`errors.detail.${record.detail}`, named(record.message));
  if (STORAGE_CODES.has(record.code)) return t(`errors.${record.code}`);
  if (PLAIN_CODES.has(record.code)) return t(`errors.code.${record.code}`);
  return t("errors.code.internal", { message: withoutFinalStop(record.message) });
}

export function errorReason(t: TFunction, error: unknown): string {
  const record = toCommandError(error);
  if (record.detail) return t(`errors.reason.${record.detail}`, named(record.message));
  if (STORAGE_CODES.has(record.code) || PLAIN_CODES.has(record.code)) return t(`errors.reason.${record.code}`);
  return t("errors.reason.internal", { message: withoutFinalStop(record.message) });
}
