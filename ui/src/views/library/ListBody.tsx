// The part of the library pane that follows each loaded page: the rows and the windowed list.
import { useCallback, useMemo, type RefObject } from "react";
import { CardList } from "./CardList";
import { groupSizes, RowBuilder, type Entry } from "./layout";
import { useLoaded, type LoadedStore } from "./loadedStore";

type BodyProps = Omit<Parameters<typeof CardList>[0], "rows"> & {
  shown: LoadedStore;
  rowsNow: RefObject<readonly Entry[]>;
  starts: string[] | null;
  sizes: ReturnType<typeof groupSizes>;
};

// The part of the page that follows each loaded page: the rows and the windowed list. The page
// around it does not render again when a page is appended.
export function ListBody({ shown, rowsNow, starts, sizes, loadMore, ...props }: BodyProps) {
  const now = useLoaded(shown);
  const { items, loaded } = now;
  const columns = props.geo.columns;
  // Kept between renders: an appended page or a bookmark changed in place rebuilds only its rows.
  const rowBuilder = useMemo(() => new RowBuilder(), []);
  const rows = useMemo(
    () => rowBuilder.build(items ?? [], columns, starts, sizes),
    // The group sizes are plain numbers; compare them by value.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [rowBuilder, items, loaded, columns, starts, JSON.stringify(sizes)],
  );
  rowsNow.current = rows.entries;
  // A new one after every answered page, so the list asks again when it is still near its end.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const more = useCallback(() => loadMore(), [loadMore, now]);
  return <CardList {...props} rows={rows} loadMore={more} />;
}
