// Presses on the list: a press on empty space sweeps a rubber band, a press on a card drags the
// selection (that card alone when it was not selected) onto the sidebar's targets; both scroll near an edge and end on Escape or blur.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { BAND_START_PX, edgeStep, rectOf, swept, type Rect } from "./rubberBand";
import type { Entry, Geometry } from "./layout";
import type { Selection } from "./useSelection";

export type DropTarget =
  | { kind: "collection"; id: number }
  | { kind: "tag"; name: string }
  | { kind: "favorites" | "reading" | "trash" | "new" | "bundle" };

export interface Dragging {
  count: number;
  x: number;
  y: number;
  target: DropTarget | null;
  /** What the target under the pointer would do, as its element describes it. */
  label: string | null;
}

const SIDEBAR_ZONE_PX = 40;
const SIDEBAR_STEP_MAX = 16;

/** The drop target under a point: a collection row, or any element marked as one. */
export function targetAt(x: number, y: number): { target: DropTarget; element: HTMLElement } | null {
  const element = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-drop-target], [data-collection-row]");
  if (!element) return null;
  const row = element.dataset.collectionRow;
  if (row !== undefined) return { target: { kind: "collection", id: Number(row) }, element };
  const mark = element.dataset.dropTarget ?? "";
  if (mark.startsWith("tag:")) return { target: { kind: "tag", name: mark.slice(4) }, element };
  if (mark === "favorites" || mark === "reading" || mark === "trash" || mark === "new" || mark === "bundle")
    return { target: { kind: mark }, element };
  return null;
}

interface Options {
  scroller: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLDivElement | null>;
  /** Read when the band moves: the rows as drawn then. */
  rows(): readonly Entry[];
  starts(): number[];
  geo: Geometry;
  cardHeight: number;
  selection: Selection;
  canDrag: boolean;
  onDrop(target: DropTarget): void;
}

type Press =
  | { kind: "band"; x: number; y: number; base: number[]; moved: boolean; modifier: boolean }
  | { kind: "drag"; x: number; y: number; moved: boolean; card: number };

export function useListPointer(options: Options) {
  const now = useRef(options);
  now.current = options;
  const press = useRef<Press | null>(null);
  const [band, setBand] = useState<Rect | null>(null);
  const [drag, setDrag] = useState<Dragging | null>(null);
  const over = useRef<HTMLElement | null>(null);
  const frame = useRef(0);
  const pointer = useRef({ x: 0, y: 0 });

  const mark = (element: HTMLElement | null) => {
    if (over.current === element) return;
    over.current?.removeAttribute("data-drop-over");
    element?.setAttribute("data-drop-over", "");
    over.current = element;
  };

  const end = useCallback(() => {
    press.current = null;
    document.body.classList.remove("select-none");
    cancelAnimationFrame(frame.current);
    mark(null);
    setBand(null);
    setDrag(null);
  }, []);

  const contentPoint = (x: number, y: number) => {
    const box = now.current.content.current?.getBoundingClientRect();
    return { x: x - (box?.left ?? 0), y: y - (box?.top ?? 0) };
  };

  const sweep = useCallback(() => {
    const p = press.current;
    if (p?.kind !== "band") return;
    const { rows, starts, geo, cardHeight, selection } = now.current;
    const here = contentPoint(pointer.current.x, pointer.current.y);
    const rect = rectOf(p.x, p.y, here.x, here.y);
    setBand(rect);
    selection.replace(new Set([...p.base, ...swept(rect, rows(), starts(), geo, cardHeight)]));
  }, []);

  // While a press lasts, the list (band) or the sidebar (drag) scrolls when the pointer nears an edge.
  const follow = useCallback(() => {
    const p = press.current;
    if (!p?.moved) return;
    if (p.kind === "band") {
      const box = now.current.scroller.current?.getBoundingClientRect();
      const step = box ? edgeStep(pointer.current.y, box.top, box.bottom) : 0;
      if (step !== 0) {
        now.current.scroller.current?.scrollBy(0, step);
        sweep();
      }
    } else {
      const side = document.querySelector<HTMLElement>("[data-sidebar-scroll]");
      const box = side?.getBoundingClientRect();
      if (side && box && pointer.current.x >= box.left && pointer.current.x <= box.right) {
        const step = edgeStep(pointer.current.y, box.top, box.bottom, SIDEBAR_ZONE_PX, SIDEBAR_STEP_MAX);
        if (step !== 0) side.scrollBy(0, step);
      }
    }
    frame.current = requestAnimationFrame(follow);
  }, [sweep]);

  useEffect(() => {
    const move = (event: PointerEvent) => {
      const p = press.current;
      if (!p) return;
      pointer.current = { x: event.clientX, y: event.clientY };
      if (!p.moved) {
        const start = { x: p.x, y: p.y };
        const here = p.kind === "band" ? contentPoint(event.clientX, event.clientY) : { x: event.clientX, y: event.clientY };
        if (Math.hypot(here.x - start.x, here.y - start.y) <= BAND_START_PX) return;
        p.moved = true;
        // A drag moves cards, not the page's text.
        if (p.kind === "drag") {
          window.getSelection()?.removeAllRanges();
          document.body.classList.add("select-none");
          const { selection } = now.current;
          if (!selection.ids.has(p.card)) selection.replace(new Set([p.card]));
        }
        frame.current = requestAnimationFrame(follow);
      }
      if (p.kind === "band") return sweep();
      const found = targetAt(event.clientX, event.clientY);
      mark(found?.element ?? null);
      setDrag({
        // The selection taken on at the drag's start shows in the next render; count it now.
        count: now.current.selection.ids.has(p.card) ? now.current.selection.ids.size : 1,
        x: event.clientX,
        y: event.clientY,
        target: found?.target ?? null,
        label: found?.element.getAttribute("data-drop-label") ?? found?.element.textContent?.trim() ?? null,
      });
    };
    const up = (event: PointerEvent) => {
      const p = press.current;
      if (!p) return;
      if (p.kind === "band" && !p.moved && !p.modifier) now.current.selection.clear();
      if (p.kind === "drag" && p.moved) {
        const found = targetAt(event.clientX, event.clientY);
        if (found) now.current.onDrop(found.target);
      }
      end();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape" && press.current?.moved) {
        event.preventDefault();
        event.stopImmediatePropagation();
        end();
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", end);
    window.addEventListener("keydown", key, true);
    window.addEventListener("blur", end);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", end);
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("blur", end);
      cancelAnimationFrame(frame.current);
    };
  }, [end, follow, sweep]);

  const onPointerDown = (event: ReactPointerEvent) => {
    if (event.button !== 0 || event.pointerType === "touch") return;
    const target = event.target as HTMLElement;
    if (target.closest("[data-control], input, select, textarea, button, a")) return;
    const modifier = event.ctrlKey || event.metaKey || event.shiftKey;
    const card = target.closest<HTMLElement>("[data-card]");
    const { selection } = now.current;
    pointer.current = { x: event.clientX, y: event.clientY };
    if (card) {
      if (!modifier && now.current.canDrag) {
        press.current = { kind: "drag", x: event.clientX, y: event.clientY, moved: false, card: Number(card.dataset.card) };
      }
      return;
    }
    // Text is not selected while the band sweeps.
    event.preventDefault();
    const at = contentPoint(event.clientX, event.clientY);
    press.current = { kind: "band", ...at, base: modifier ? [...selection.ids] : [], moved: false, modifier };
  };

  return { onPointerDown, band, drag };
}
