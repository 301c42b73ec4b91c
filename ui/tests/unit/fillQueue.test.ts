import { describe, expect, it } from "vitest";
import { FillQueue } from "../../src/views/library/fillQueue";

/** Frames run by hand; `filled` records the rows let in, frame by frame. */
function setUp(perFrame: number) {
  let pending: (() => void) | null = null;
  const queue = new FillQueue(perFrame, {
    request: (run) => {
      pending = run;
      return 1;
    },
    cancel: () => (pending = null),
  });
  const filled: string[] = [];
  const rows = new Map<string, object>();
  const row = (name: string) => rows.get(name) ?? rows.set(name, {}).get(name)!;
  const wait = (name: string, order: number, cards: number) => queue.wait(row(name), order, cards, () => filled.push(name));
  const frame = () => {
    const run = pending;
    pending = null;
    filled.length = 0;
    run?.();
    return [...filled];
  };
  return { queue, row, wait, frame, scheduled: () => pending !== null };
}

describe("filling drawn rows a few cards per frame", () => {
  it("lets rows in by order, within the frame's cards, at least one row per frame", () => {
    const q = setUp(12);
    q.wait("around-1", 1_000_000_001, 5);
    q.wait("view-3", 3, 5);
    q.wait("view-2", 2, 5);
    q.wait("view-4", 4, 5);
    const first = q.frame();
    expect(first).toEqual(["view-2", "view-3"]);
    // Nothing more is let in until those rows show their cards.
    expect(q.frame()).toEqual([]);
    first.forEach((name) => q.queue.done(q.row(name)));
    expect(q.frame()).toEqual(["view-4", "around-1"]);

    const wide = setUp(12);
    wide.wait("huge", 1, 40);
    wide.wait("next", 2, 1);
    expect(wide.frame()).toEqual(["huge"]);
  });

  it("fills a row in view at once while the frame has room, and never ahead of rows let in earlier", () => {
    const q = setUp(12);
    expect(q.queue.now(5)).toBe(true);
    expect(q.queue.now(5)).toBe(true);
    expect(q.queue.now(5)).toBe(false);
    // A new frame gives room again.
    q.frame();
    expect(q.queue.now(5)).toBe(true);
    q.frame();
    q.wait("queued", 1, 5);
    expect(q.frame()).toEqual(["queued"]);
    expect(q.queue.now(1)).toBe(false);
  });

  it("forgets a row that leaves before its turn, and moves a row whose order changes", () => {
    const q = setUp(5);
    q.wait("gone", 1, 5);
    q.wait("stays", 2, 5);
    q.wait("late", 3, 5);
    q.queue.done(q.row("gone"));
    q.wait("late", 0, 5);
    expect(q.frame()).toEqual(["late"]);
    q.queue.done(q.row("late"));
    expect(q.frame()).toEqual(["stays"]);
    q.queue.done(q.row("stays"));
    q.frame();
    expect(q.scheduled()).toBe(false);
  });
});
