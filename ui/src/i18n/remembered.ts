// The library page draws again for every page of bookmarks it loads and asks the same few dozen
// texts each time; i18next builds every answer anew, which made the texts a good part of all the
// garbage while scrolling. The answers are kept per language instead (one `t` per language).
import type { TFunction } from "i18next";

/** Enough for every text a page asks, with room for counts that change; beyond it the answers start afresh. */
const KEPT_ANSWERS = 2000;

const kept = new WeakMap<TFunction, TFunction>();

/**
 * `t` that answers a key with the same values from memory after the first time. It keeps its
 * identity for as long as `t` does, so components that compare it do not draw again.
 */
export function remembered(t: TFunction): TFunction {
  let found = kept.get(t);
  if (found === undefined) {
    const answers = new Map<string, unknown>();
    const asking = t as unknown as (...args: unknown[]) => unknown;
    const ask = (key: unknown, values?: unknown): unknown => {
      if (typeof key !== "string" || !plain(values)) return asking(key, values);
      const asked = values === undefined ? key : `${key}\u0000${JSON.stringify(values)}`;
      if (answers.has(asked)) return answers.get(asked);
      if (answers.size >= KEPT_ANSWERS) answers.clear();
      const answer = values === undefined ? asking(key) : asking(key, values);
      answers.set(asked, answer);
      return answer;
    };
    found = ask as unknown as TFunction;
    kept.set(t, found);
  }
  return found;
}

/** Values that name a text exactly when written out: none, or plain strings, numbers and booleans. */
function plain(values: unknown): boolean {
  if (values === undefined) return true;
  if (typeof values !== "object" || values === null || Object.getPrototypeOf(values) !== Object.prototype) return false;
  return Object.values(values).every((v) => typeof v === "string" || typeof v === "number" || typeof v === "boolean");
}
