// The collection tree draws only the rows in the sidebar's view (and a few beyond), as the card
// list does: a library with hundreds of collections kept thousands of unseen nodes in the page.
// The tree scrolls with the rest of the sidebar, so its rows are placed from where the tree
// begins inside the sidebar's scroller.
import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";

/**
 * A row's height before it is measured, as the rows are drawn (the menu button's line and the
 * padding). Rows are measured once drawn; a wrong guess only moves rows not yet seen.
 */
const ROW_ESTIMATE_PX = 35;
/** Rows drawn beyond each end of the view, so that a short scroll or a keystroke finds them there. */
const OVERSCAN_ROWS = 6;

export const SIDEBAR_SCROLLER = "[data-sidebar-scroll]";

interface Options {
  list: RefObject<HTMLDivElement | null>;
  count: number;
  keyOf(index: number): number;
  /** Rows drawn wherever the view is: the row that takes the focus, and rows a menu or a field is open on. */
  kept: readonly number[];
}

/** The distance from the top of the scroller's content to the top of the tree. */
function offsetWithin(list: HTMLElement, scroller: HTMLElement): number {
  return list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
}

export function useTreeWindow({ list, count, keyOf, kept }: Options) {
  const scroller = () => list.current?.closest<HTMLElement>(SIDEBAR_SCROLLER) ?? null;
  const [margin, setMargin] = useState(0);
  const measure = useRef(() => {});
  measure.current = () => {
    const element = list.current;
    const outer = scroller();
    if (!element || !outer) return;
    const next = offsetWithin(element, outer);
    setMargin((was) => (Math.abs(was - next) < 0.5 ? was : next));
  };
  // What lies above the tree moves it: rows the sidebar adds draw the tree again, and a change
  // of size above it (the new-collection field, the fonts arriving) is watched.
  useLayoutEffect(() => measure.current());
  useLayoutEffect(() => {
    const outer = scroller();
    if (!list.current || !outer) return;
    const watcher = new ResizeObserver(() => measure.current());
    for (let node: Element | null = list.current; node && node !== outer; node = node.parentElement) {
      if (node !== list.current) watcher.observe(node);
      for (let before = node.previousElementSibling; before; before = before.previousElementSibling) watcher.observe(before);
    }
    return () => watcher.disconnect();
    // The tree's element is there only while it has rows.
  }, [list, count > 0]);

  const keptIndexes = [...new Set(kept)].filter((index) => index >= 0 && index < count);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: scroller,
    estimateSize: () => ROW_ESTIMATE_PX,
    overscan: OVERSCAN_ROWS,
    scrollMargin: margin,
    getItemKey: keyOf,
    rangeExtractor: (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      const extra = keptIndexes.filter((index) => !drawn.includes(index));
      return extra.length === 0 ? drawn : [...drawn, ...extra].sort((a, b) => a - b);
    },
  });
  return { virtualizer, margin };
}
