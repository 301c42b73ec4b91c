// Which day a time falls on, seen from now in the local zone, and its short forms in a language.
const DAY_MS = 86_400_000;

export type Day = "today" | "yesterday" | "earlier";

export function dayOf(at: string, now = new Date()): Day {
  const time = new Date(at).getTime();
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (time >= startOfToday) return "today";
  if (time >= startOfToday - DAY_MS) return "yesterday";
  return "earlier";
}

export function shortTime(language: string, at: string): string {
  return new Date(at).toLocaleTimeString(language, { timeStyle: "short" });
}

/** The day and month, and the year too when it is not this year's. */
export function shortDate(language: string, at: string, now = new Date()): string {
  const date = new Date(at);
  const sameYear = date.getFullYear() === now.getFullYear();
  return date.toLocaleDateString(language, sameYear ? { day: "numeric", month: "long" } : { dateStyle: "medium" });
}
