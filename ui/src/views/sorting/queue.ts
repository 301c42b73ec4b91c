// The inbox sorting queue: the inbox as loaded, where the person is in it, and what was done.
// Pure functions over an immutable value, so the view's state changes stay easy to follow.
import type { Bookmark } from "../../ipc/records";

export type StepKind = "keep" | "trash" | "move" | "favorite" | "tag" | "edit";

export interface Step {
  id: number;
  title: string;
  kind: StepKind;
  collectionId: number | null;
  command: number | null;
  movedOn: boolean;
}

export interface Queue {
  ids: number[];
  items: ReadonlyMap<number, Bookmark>;
  position: number;
  fresh: number;
  steps: Step[];
  /** A bookmark acted on without moving on stays current although the program marked it sorted. */
  held: number | null;
}

export function newQueue(bookmarks: Bookmark[]): Queue {
  const items = new Map<number, Bookmark>();
  const ids: number[] = [];
  for (const b of bookmarks) {
    if (items.has(b.id)) continue;
    items.set(b.id, b);
    ids.push(b.id);
  }
  return { ids, items, position: 0, fresh: 0, steps: [], held: null };
}

function counts(queue: Queue, id: number): boolean {
  const b = queue.items.get(id);
  if (!b || b.deleted_at !== null) return false;
  return b.triaged_at === null || queue.held === id;
}

/** The index of the current bookmark: the first counting entry at or after the position, or -1. */
export function currentIndex(queue: Queue): number {
  for (let i = Math.max(0, queue.position); i < queue.ids.length; i++) if (counts(queue, queue.ids[i]!)) return i;
  return -1;
}

export function current(queue: Queue): Bookmark | null {
  const at = currentIndex(queue);
  return at < 0 ? null : (queue.items.get(queue.ids[at]!) ?? null);
}

/** "n of total": the current position plus one, never past the total. */
export function progress(queue: Queue): { current: number; total: number } {
  const at = currentIndex(queue);
  const total = queue.ids.length;
  return { current: Math.min((at < 0 ? total : at) + 1, total), total };
}

/** The queue after a step on the current bookmark; one that moves on goes past it. */
export function afterStep(queue: Queue, step: Step, changed: Bookmark | null): Queue {
  const items = new Map(queue.items);
  if (changed) items.set(changed.id, newer(items.get(changed.id), changed));
  const at = queue.ids.indexOf(step.id);
  return {
    ...queue,
    items,
    steps: [...queue.steps, step],
    position: step.movedOn && at >= 0 ? at + 1 : queue.position,
    held: step.movedOn ? null : step.id,
  };
}

/**
 * Lets go of a bookmark that may have been sorted outside the queue's own steps (the editor's
 * save): once the program reports it sorted it no longer counts, and the queue moves past it.
 */
export function release(queue: Queue, id: number): Queue {
  return queue.held === id ? { ...queue, held: null } : queue;
}

function newer(stored: Bookmark | undefined, incoming: Bookmark): Bookmark {
  return stored && stored.revision > incoming.revision ? stored : incoming;
}

/** A change the program reports: an older revision never replaces a newer one. */
export function applyChange(queue: Queue, kind: "created" | "updated" | "deleted", id: number, bookmark: Bookmark | null): Queue {
  if (kind === "deleted") {
    if (!queue.items.has(id)) return queue;
    const items = new Map(queue.items);
    items.delete(id);
    return { ...queue, items };
  }
  if (!bookmark) return queue;
  if (queue.items.has(id)) {
    const stored = queue.items.get(id)!;
    if (stored.revision >= bookmark.revision) return queue;
    return { ...queue, items: new Map(queue.items).set(id, bookmark) };
  }
  // A bookmark that arrives in the inbox while sorting joins the end of the queue.
  if (kind !== "created" || bookmark.triaged_at !== null || bookmark.deleted_at !== null) return queue;
  return { ...queue, ids: [...queue.ids, id], items: new Map(queue.items).set(id, bookmark), fresh: queue.fresh + 1 };
}

/** The queue once the last step is undone: back to its bookmark when the step had moved on. */
export function afterUndo(queue: Queue, undone: boolean, restored: Bookmark[]): Queue {
  const step = queue.steps[queue.steps.length - 1];
  if (!step) return queue;
  const items = new Map(queue.items);
  for (const b of restored) items.set(b.id, newer(items.get(b.id), b));
  const at = queue.ids.indexOf(step.id);
  const back = undone && step.movedOn && at >= 0;
  return { ...queue, items, steps: queue.steps.slice(0, -1), position: back ? at : queue.position, held: back ? null : queue.held };
}

/** The tags after adding one: the tag moves to the end when it is there already. */
export function withTag(tags: readonly string[] | null, tag: string): string[] {
  return [...(tags ?? []).filter((t) => t !== tag), tag];
}

/** The numbered shortcuts: the suggested collection first, then the others in order, at most nine. */
export function shortcuts<T extends { id: number }>(collections: readonly T[], suggested: number | null): T[] {
  const first = collections.filter((c) => c.id === suggested);
  return [...first, ...collections.filter((c) => c.id !== suggested)].slice(0, 9);
}
