// While a collection is dragged, the whole window follows the pointer: moves, the release, and
// Escape or leaving the window, which cancel.
import { useEffect, useRef } from "react";

export interface DragHandlers {
  move(event: PointerEvent): void;
  up(): void;
  cancel(): void;
}

export function useDragListeners(active: boolean, handlers: DragHandlers): void {
  // The listeners call the newest handlers, so they are set up once per drag.
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    if (!active) return;
    const onMove = (event: PointerEvent) => latest.current.move(event);
    const onUp = () => latest.current.up();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      latest.current.cancel();
    };
    const onBlur = () => latest.current.cancel();
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [active]);
}
