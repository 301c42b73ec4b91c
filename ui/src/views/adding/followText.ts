// The follow dialog's own words for what went wrong while it looked at a site or followed a feed;
// the shared error texts speak of saving links and sending messages.
import type { TFunction } from "i18next";
import { toCommandError } from "../../ipc/errors";
import { errorText } from "../../i18n/errors";

const FOLLOW_DETAILS: Record<string, string> = {
  invalid_url: "follow.error.notLink",
  unsupported_url: "follow.error.notPublic",
  no_connection: "follow.error.unreadable",
  service_failed: "follow.error.noAnswer",
};

export function followErrorText(t: TFunction, error: unknown): string {
  const key = FOLLOW_DETAILS[toCommandError(error).detail ?? ""];
  return key ? t(key) : errorText(t, error);
}
