// The rubber band's pure rules: which cards a rectangle touches, and how fast the list scrolls
// while the pointer rests near its top or bottom edge.
import type { Entry, Geometry } from "./layout";

export const BAND_START_PX = 4;
export const EDGE_ZONE_PX = 48;
export const EDGE_STEP_MAX = 40;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function rectOf(x1: number, y1: number, x2: number, y2: number): Rect {
  return { left: Math.min(x1, x2), top: Math.min(y1, y2), right: Math.max(x1, x2), bottom: Math.max(y1, y2) };
}

/**
 * Ids of the cards the rectangle intersects, in the list's own coordinates. `starts` gives each
 * entry's top; a card fills its row's height less the gap below it.
 */
export function swept(rect: Rect, rows: readonly Entry[], starts: readonly number[], geo: Geometry, cardHeight: number): number[] {
  const hit: number[] = [];
  rows.forEach((entry, index) => {
    if (entry.kind !== "row") return;
    const top = starts[index] ?? 0;
    if (top > rect.bottom || top + cardHeight < rect.top) return;
    entry.items.forEach((b, column) => {
      const left = column * (geo.cardWidth + geo.gapX);
      if (left <= rect.right && left + geo.cardWidth >= rect.left) hit.push(b.id);
    });
  });
  return hit;
}

/** Pixels to scroll this frame: up (negative) or down near an edge, else 0. */
export function edgeStep(pointerY: number, top: number, bottom: number, zone = EDGE_ZONE_PX, max = EDGE_STEP_MAX): number {
  const step = (into: number) => Math.min(max, Math.ceil(into / 3));
  if (pointerY < top + zone) return -step(top + zone - pointerY);
  if (pointerY > bottom - zone) return step(pointerY - (bottom - zone));
  return 0;
}
