// The command scenarios that the program's own test runs on its dispatcher, run here on the demo
// store: both must answer them alike.
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDemo, LIBRARY_KEY } from "../../src/demo/store";
import { CommandError } from "../../src/ipc/errors";

interface Step {
  call: string;
  args: Record<string, unknown>;
  answer?: unknown;
  error?: { code: string; detail?: string; message?: string };
  events?: string[];
  keep?: Record<string, string>;
}
interface Scenario {
  name: string;
  steps: Step[];
}

const file = new URL("../../../tests/fixtures/command_scenarios.json", import.meta.url);
const { scenarios } = JSON.parse(readFileSync(file, "utf8")) as { scenarios: Scenario[] };

const EVENTS = ["bookmark-changed", "bookmarks-changed", "library-invalidated", "duplicates-changed"];

/** Puts kept values in place of "$name" texts. */
function resolve(value: unknown, kept: Map<string, unknown>): unknown {
  if (typeof value === "string" && value.startsWith("$")) {
    if (!kept.has(value.slice(1))) throw new Error(`nothing kept as ${value}`);
    return kept.get(value.slice(1));
  }
  if (Array.isArray(value)) return value.map((v) => resolve(v, kept));
  if (value && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, resolve(v, kept)]));
  return value;
}

/** The answer cut down to what the pattern names, so a difference shows as a plain diff. */
function cut(answer: unknown, pattern: unknown): unknown {
  if (Array.isArray(pattern))
    return Array.isArray(answer) && answer.length === pattern.length ? answer.map((a, i) => cut(a, pattern[i])) : answer;
  if (pattern && typeof pattern === "object") {
    if (!answer || typeof answer !== "object") return answer;
    return Object.fromEntries(Object.keys(pattern).map((k) => [k, cut((answer as Record<string, unknown>)[k], (pattern as Record<string, unknown>)[k])]));
  }
  return answer;
}

function at(value: unknown, path: string): unknown {
  return path.split(".").reduce<unknown>((v, key) => (v as Record<string, unknown> | null)?.[key], value);
}

class MemoryStorage {
  private readonly values = new Map<string, string>();
  getItem = (key: string) => this.values.get(key) ?? null;
  setItem = (key: string, value: string) => void this.values.set(key, value);
  removeItem = (key: string) => void this.values.delete(key);
}

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe("command scenarios on the demo store", () => {
  it.each(scenarios.map((s) => [s.name, s] as const))("%s", async (_, scenario) => {
    const storage = new MemoryStorage();
    storage.setItem(LIBRARY_KEY, JSON.stringify({ bookmarks: [], collections: [] }));
    const { transport } = createDemo(storage as unknown as Storage);
    const heard: string[] = [];
    for (const event of EVENTS) transport.listen(event, () => heard.push(event));
    const kept = new Map<string, unknown>();
    for (const [index, step] of scenario.steps.entries()) {
      const where = `step ${index + 1}: ${step.call}`;
      heard.length = 0;
      const outcome = await transport.call(step.call, resolve(step.args, kept) as Record<string, unknown>).then(
        (value) => ({ value }),
        (error: unknown) => ({ error }),
      );
      if (step.error) {
        expect("error" in outcome, where).toBe(true);
        const error = (outcome as { error: CommandError }).error;
        expect(error, where).toBeInstanceOf(CommandError);
        const got = { code: error.code, detail: error.detail, ...(step.error.message ? { message: error.message } : {}) };
        expect(got, where).toEqual(step.error);
        continue;
      }
      expect("value" in outcome ? "answered" : (outcome as { error: unknown }).error, where).toBe("answered");
      const value = (outcome as { value: unknown }).value;
      if (step.answer !== undefined) {
        const pattern = resolve(step.answer, kept);
        expect(cut(value, pattern), where).toEqual(pattern);
      }
      if (step.events) expect(heard, where).toEqual(step.events);
      for (const [name, path] of Object.entries(step.keep ?? {})) kept.set(name, at(value, path));
    }
  });
});
