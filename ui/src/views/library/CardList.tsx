// The windowed list of cards and date headers. It is its own component so that a scroll renders
// only the list, not the page around it.
import { memo, useEffect, useLayoutEffect, useMemo, type RefObject } from "react";
import type { TFunction } from "i18next";
import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import type { Bookmark } from "../../ipc/records";
import { FilledInTurn, GridCard, ListRow, type CardHandlers } from "./Cards";
import { FillQueue } from "./fillQueue";
import { HEADER, type Geometry, type Rows } from "./layout";
import type { Rect } from "./rubberBand";

/** How many freshly drawn cards one frame mounts; see fillQueue.ts. */
const CARDS_PER_FRAME = 8;
/** The next page is asked for when the last drawn row is this close to the end. */
const MORE_WITHIN = { list: 20, grid: 3 };

export type ListVirtualizer = Virtualizer<HTMLDivElement, Element>;

interface Props {
  scroller: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLDivElement | null>;
  /** Set to the list's virtualizer, for scrolling to a row and for the rows' positions. */
  control: RefObject<ListVirtualizer | null>;
  rows: Rows;
  geo: Geometry;
  selected: ReadonlySet<number>;
  cursor: number | null;
  on: CardHandlers;
  t: TFunction;
  /** Free space kept after the last row. */
  roomAtEnd: number;
  band: Rect | null;
  loadMore(): void;
}

export const CardList = memo(function CardList(props: Props) {
  const { rows, geo, selected, cursor, on, t, band, loadMore, control } = props;
  const entries = rows.entries;
  const view = geo.view;
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => props.scroller.current,
    estimateSize: (index) => (entries[index]?.kind === "header" ? HEADER : geo.rowHeight),
    overscan: view === "list" ? 8 : 2,
    paddingEnd: props.roomAtEnd,
  });
  useLayoutEffect(() => {
    control.current = virtualizer;
  }, [control, virtualizer]);
  // Appending changes the count, which the virtualizer follows by itself; only a rebuild can move headers.
  useLayoutEffect(() => virtualizer.measure(), [virtualizer, geo.rowHeight, rows.shape]);
  const drawn = virtualizer.getVirtualItems();
  const inView = virtualizer.range;
  const fillQueue = useMemo(
    () => new FillQueue(CARDS_PER_FRAME, { request: (run) => requestAnimationFrame(run), cancel: (handle) => cancelAnimationFrame(handle) }),
    [],
  );
  useEffect(() => () => fillQueue.stop(), [fillQueue]);
  const lastRow = drawn[drawn.length - 1]?.index ?? -1;
  useEffect(() => {
    const within = view === "list" ? MORE_WITHIN.list : MORE_WITHIN.grid;
    if (lastRow >= entries.length - 1 - within) loadMore();
  }, [lastRow, entries.length, view, loadMore]);

  const cardProps = (b: Bookmark, index: number) => ({
    bookmark: b,
    index,
    selected: selected.has(b.id),
    focused: cursor === null ? index === 0 : cursor === index,
    t,
    on,
  });

  return (
    <div ref={props.content} className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
      {band && (
        <div
          data-testid="rubber-band"
          className="pointer-events-none absolute z-10 rounded border border-accent bg-accent/10"
          style={{ left: band.left, top: band.top, width: band.right - band.left, height: band.bottom - band.top }}
        />
      )}
      {drawn.map((slot) => {
        const entry = entries[slot.index];
        if (!entry) return null;
        if (entry.kind === "header")
          return (
            <h2
              key={`g-${entry.group}`}
              data-group={entry.group}
              className="absolute left-0 flex w-full items-end gap-2 pb-1 text-sm font-semibold text-muted"
              style={{ top: slot.start, height: HEADER }}
            >
              {t(`groups.${entry.group}`)}
              <span className="font-normal tabular-nums text-meta">{entry.size}</span>
            </h2>
          );
        return (
          <div
            key={entry.items[0]!.id}
            className="absolute left-0 flex w-full"
            style={{ top: slot.start, height: geo.rowHeight, columnGap: geo.gapX }}
          >
            <FilledInTurn
              queue={fillQueue}
              index={slot.index}
              inView={inView !== null && slot.index >= inView.startIndex && slot.index <= inView.endIndex}
              eager={cursor !== null && cursor >= entry.first && cursor < entry.first + entry.items.length}
              cards={entry.items.length}
              standIn={entry.items.map((b) => (
                <div
                  key={b.id}
                  data-stand-in
                  className={view === "list" ? "h-[60px] w-full rounded-lg bg-well" : "rounded-xl bg-well"}
                  style={view === "list" ? undefined : { width: geo.cardWidth, height: geo.cardHeight }}
                />
              ))}
            >
              {entry.items.map((b, i) =>
                view === "list" ? (
                  <div key={b.id} className="w-full">
                    <ListRow {...cardProps(b, entry.first + i)} notesColumn={rows.notes} />
                  </div>
                ) : (
                  <div key={b.id} style={{ width: geo.cardWidth }}>
                    <GridCard {...cardProps(b, entry.first + i)} height={geo.cardHeight} dense={view === "dense"} />
                  </div>
                ),
              )}
            </FilledInTurn>
          </div>
        );
      })}
    </div>
  );
});
