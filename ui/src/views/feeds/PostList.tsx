// The windowed list of posts under their day headings: only the rows in view (and six around
// them) are in the document, and the next page is asked for near the end.
import { memo, useEffect, useLayoutEffect, useMemo, useState, type RefObject } from "react";
import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import type { FeedItem } from "../../ipc/programRecords";
import { facts } from "../../ipc/facts";
import { pictureCandidates } from "../../ipc/images";
import { DAY_HEIGHT, POST_HEIGHT, POST_WITH_PICTURE, type PostRow } from "./posts";

const OVERSCAN = 6;
/** The next page is asked for when the last drawn row is this close to the end. */
const MORE_WITHIN = 6;

export type PostVirtualizer = Virtualizer<HTMLDivElement, Element>;

/** A picture from outside: the program's copy first inside the program, the next address when one fails. */
export function OutsidePicture(props: { kind: "postThumb" | "feedIcon"; id: number | string; address: string | null; className: string }) {
  const candidates = useMemo(
    () => pictureCandidates({ kind: props.kind, id: props.id, webAddress: props.address, insideProgram: facts.insideProgram }),
    [props.kind, props.id, props.address],
  );
  const [tried, setTried] = useState(0);
  const src = candidates[tried];
  if (!src) return null;
  return <img src={src} alt="" loading="lazy" className={props.className} onError={() => setTried((n) => n + 1)} />;
}

interface Props {
  scroller: RefObject<HTMLDivElement | null>;
  control: RefObject<PostVirtualizer | null>;
  rows: readonly PostRow[];
  open: number | null;
  feedName(uid: string): string;
  time(post: FeedItem): string;
  onOpen(post: FeedItem): void;
  loadMore(): void;
}

export const PostList = memo(function PostList(props: Props) {
  const { rows, open, control, loadMore } = props;
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => props.scroller.current,
    estimateSize: (index) => {
      const row = rows[index];
      if (!row || row.kind === "day") return DAY_HEIGHT;
      return row.post.thumbnail_url ? POST_WITH_PICTURE : POST_HEIGHT;
    },
    getItemKey: (index) => {
      const row = rows[index];
      return !row ? index : row.kind === "day" ? `d-${row.key}` : `p-${row.post.id}`;
    },
    overscan: OVERSCAN,
  });
  useLayoutEffect(() => {
    control.current = virtualizer;
  }, [control, virtualizer]);
  const drawn = virtualizer.getVirtualItems();
  const lastRow = drawn[drawn.length - 1]?.index ?? -1;
  useEffect(() => {
    if (rows.length > 0 && lastRow >= rows.length - 1 - MORE_WITHIN) loadMore();
  }, [lastRow, rows.length, loadMore]);

  return (
    <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }} data-testid="post-list">
      {drawn.map((slot) => {
        const row = rows[slot.index];
        if (!row) return null;
        if (row.kind === "day")
          return (
            <h2
              key={slot.key}
              data-index={slot.index}
              ref={virtualizer.measureElement}
              className="absolute left-0 flex w-full items-end px-4 text-xs font-semibold uppercase text-meta"
              style={{ transform: `translateY(${slot.start}px)`, height: DAY_HEIGHT }}
            >
              {row.label}
            </h2>
          );
        const post = row.post;
        const current = post.id === open;
        return (
          <div
            key={slot.key}
            data-index={slot.index}
            ref={virtualizer.measureElement}
            className="absolute left-0 w-full px-2 py-1"
            style={{ transform: `translateY(${slot.start}px)` }}
          >
            <button
              type="button"
              data-post={post.id}
              data-read={post.read ? "" : undefined}
              aria-current={current ? "true" : undefined}
              onClick={() => props.onOpen(post)}
              className={`flex w-full flex-col gap-1 rounded-xl px-3 py-2.5 text-left ${
                current ? "bg-hover" : "hover:bg-hover"
              }`}
            >
              {post.thumbnail_url && (
                <OutsidePicture kind="postThumb" id={post.id} address={post.thumbnail_url} className="mb-1 aspect-[16/9] w-full rounded-lg object-cover" />
              )}
              <span className="flex items-center gap-1.5 text-xs text-meta">
                {!post.read && <span className="h-1.5 w-1.5 rounded-full bg-accent" aria-hidden />}
                <span className="truncate">{props.feedName(post.feed_uid)}</span>
                <span aria-hidden>·</span>
                <span className="shrink-0">{props.time(post)}</span>
              </span>
              <span className={`line-clamp-2 text-md ${post.read ? "text-muted" : "font-semibold text-ink"}`} data-post-title>
                {post.title}
              </span>
              {post.excerpt && <span className="line-clamp-3 text-sm text-muted">{post.excerpt}</span>}
            </button>
          </div>
        );
      })}
    </div>
  );
});
