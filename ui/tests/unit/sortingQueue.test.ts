import { describe, expect, it } from "vitest";
import type { Bookmark } from "../../src/ipc/records";
import { afterStep, afterUndo, applyChange, current, newQueue, progress, release, shortcuts } from "../../src/views/sorting/queue";

const bookmark = (id: number, extra: Partial<Bookmark> = {}): Bookmark => ({
  id, url: `https://example.com/${id}`, title: `B${id}`, description: null, image_url: null, favicon_url: null,
  site_name: null, domain: "example.com", notes: null, is_favorite: false, collection_id: null,
  created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z", tags: [], revision: 1, triaged_at: null,
  deleted_at: null, source: "app", reading_at: null, reading_progress: 0, read_at: null, offline_at: null, ...extra,
});
const sorted = (b: Bookmark) => ({ ...b, triaged_at: "2026-01-02T00:00:00Z", revision: b.revision + 1 });
const step = (id: number, movedOn: boolean) => ({ id, title: `B${id}`, kind: "keep" as const, collectionId: null, command: 1, movedOn });

describe("the sorting queue", () => {
  it("skips a bookmark sorted elsewhere while current, and never takes an older revision", () => {
    let q = newQueue([bookmark(1), bookmark(2), bookmark(3)]);
    q = applyChange(q, "updated", 1, sorted(bookmark(1)));
    expect(current(q)?.id).toBe(2);
    q = applyChange(q, "updated", 1, bookmark(1));
    expect(current(q)?.id).toBe(2);
    q = applyChange(q, "deleted", 2, null);
    expect(current(q)?.id).toBe(3);
    expect(progress(q)).toEqual({ current: 3, total: 3 });
  });

  it("keeps a bookmark current after a step that does not move on, until it is let go", () => {
    let q = newQueue([bookmark(1), bookmark(2)]);
    q = afterStep(q, step(1, false), sorted(bookmark(1)));
    expect(current(q)?.id).toBe(1);
    expect(current(release(q, 1))?.id).toBe(2);
    q = afterStep(q, step(1, true), sorted(sorted(bookmark(1))));
    expect(current(q)?.id).toBe(2);
  });

  it("undo goes back only for an undone step that had moved on", () => {
    let q = newQueue([bookmark(1), bookmark(2)]);
    q = afterStep(q, step(1, true), sorted(bookmark(1)));
    expect(current(afterUndo(q, false, []))?.id).toBe(2);
    const back = afterUndo(q, true, [{ ...bookmark(1), revision: 3 }]);
    expect(current(back)?.id).toBe(1);
    expect(back.steps).toEqual([]);
  });

  it("counts arrivals in the inbox only, at the end of the queue, and progress never passes the total", () => {
    let q = newQueue([bookmark(1)]);
    q = applyChange(q, "created", 5, bookmark(5, { triaged_at: "2026-01-02T00:00:00Z" }));
    q = applyChange(q, "created", 6, bookmark(6));
    expect([q.ids, q.fresh]).toEqual([[1, 6], 1]);
    q = afterStep(afterStep(q, step(1, true), sorted(bookmark(1))), step(6, true), sorted(bookmark(6)));
    expect([current(q), progress(q)]).toEqual([null, { current: 2, total: 2 }]);
  });

  it("numbers the suggested collection first and at most nine", () => {
    const list = Array.from({ length: 12 }, (_, i) => ({ id: i + 1 }));
    expect(shortcuts(list, 11).map((c) => c.id)).toEqual([11, 1, 2, 3, 4, 5, 6, 7, 8]);
    expect(shortcuts(list.slice(0, 2), null).map((c) => c.id)).toEqual([1, 2]);
  });
});
