// One bookmark as a card (grid layouts) or a row (list layout), with its own buttons.
// Cards are memoised and take the page's texts and one shared set of handlers, so that scrolling
// or appending a page renders only the cards that came into view.
import { memo, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import type { TFunction } from "i18next";
import { BookOpen, Check, CircleCheck, Download, ExternalLink, MoreHorizontal, RotateCcw, Star } from "lucide-react";
import type { Bookmark } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import type { FillQueue } from "./fillQueue";
import { daysLeft, textBlock } from "./layout";
import { useHighlighted } from "./highlight";

function hash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}

const PATTERNS = [
  "radial-gradient(circle at 20% 20%, rgb(255 255 255 / 0.25) 0 18%, transparent 19%)",
  "repeating-linear-gradient(45deg, rgb(255 255 255 / 0.12) 0 6px, transparent 6px 14px)",
  "radial-gradient(circle at 80% 70%, rgb(0 0 0 / 0.12) 0 26%, transparent 27%)",
  "repeating-radial-gradient(circle at 0 100%, rgb(255 255 255 / 0.1) 0 8px, transparent 8px 18px)",
];

/** A picture for a bookmark without one: colours and pattern fixed by its domain and address. */
export function Cover({ bookmark, compact = false }: { bookmark: Bookmark; compact?: boolean }) {
  const domain = bookmark.domain.replace(/^www\./, "");
  const h = hash(domain);
  const hue = h % 360;
  const pattern = PATTERNS[hash(bookmark.url) % PATTERNS.length];
  return (
    <div
      aria-hidden
      data-cover
      className="flex h-full w-full flex-col items-center justify-center gap-1 overflow-hidden text-white"
      style={{
        backgroundImage: `${pattern}, linear-gradient(135deg, hsl(${hue} 45% 52%), hsl(${(hue + 40) % 360} 50% 38%))`,
      }}
    >
      {bookmark.favicon_url ? (
        <img src={bookmark.favicon_url} alt="" className={compact ? "h-5 w-5" : "h-8 w-8"} />
      ) : (
        <span className={`${compact ? "text-lg" : "text-3xl"} font-semibold uppercase`}>{[...domain][0] ?? "?"}</span>
      )}
      {!compact && <span className="max-w-[90%] truncate text-xs opacity-90">{domain}</span>}
    </div>
  );
}

/** Orders above this are the extra rows around the view, which fill after the rows in view. */
const AROUND = 1_000_000_000;

/**
 * One drawn row's cards, shown when the fill queue lets them in: at once when the row is in view
 * and the frame has room, else in a later frame, with stand-ins of the cards' size meanwhile. A
 * row holding the focused card fills at once, so that focus can move to it.
 */
export function FilledInTurn(props: {
  queue: FillQueue;
  /** The row's position in the drawn list. */
  index: number;
  inView: boolean;
  eager: boolean;
  cards: number;
  standIn: ReactNode;
  children: ReactNode;
}) {
  const { queue, index, inView, eager, cards } = props;
  const [filled, setFilled] = useState(false);
  const row = useRef({}).current;
  useLayoutEffect(() => {
    if (filled) return;
    if (eager || (inView && queue.now(cards))) setFilled(true);
    else queue.wait(row, inView ? index : AROUND + index, cards, () => setFilled(true));
    return () => queue.done(row);
  }, [queue, row, filled, eager, inView, index, cards]);
  return filled || eager ? props.children : props.standIn;
}

/** What the cards do; the list passes one object that keeps its identity between renders. */
export interface CardHandlers {
  select(b: Bookmark, index: number, event: MouseEvent): void;
  follow(b: Bookmark): void;
  menu(b: Bookmark, left: number, top: number): void;
  /** The quick view of this bookmark. */
  read(b: Bookmark): void;
  filterDomain(b: Bookmark): void;
  filterTag(tag: string): void;
  favorite(b: Bookmark): void;
  restore(b: Bookmark): void;
  saveOffline(b: Bookmark): void;
  open(b: Bookmark): void;
}

interface CardProps {
  bookmark: Bookmark;
  /** Its position in the loaded list. */
  index: number;
  selected: boolean;
  focused: boolean;
  /** The page's remembered texts (i18n/remembered.ts): a screenful of cards asks the same few. */
  t: TFunction;
  on: CardHandlers;
}

const ICONS = {
  star: Star,
  restore: RotateCcw,
  saved: CircleCheck,
  save: Download,
  read: BookOpen,
  open: ExternalLink,
  menu: MoreHorizontal,
} as const;
const ICON_ID = "card-icon-";

/**
 * The cards' icons, drawn once for the list; each card refers to them, so mounting a card creates
 * two nodes per icon instead of the whole drawing.
 */
export function CardIcons() {
  return (
    <svg aria-hidden className="absolute h-0 w-0 overflow-hidden">
      {Object.entries(ICONS).map(([name, Drawing]) => (
        <symbol key={name} id={ICON_ID + name} viewBox="0 0 24 24">
          {/* Filled from the referring icon, so the star can be drawn filled. */}
          <Drawing fill="inherit" />
        </symbol>
      ))}
    </svg>
  );
}

function Icon({ name, className }: { name: keyof typeof ICONS; className?: string }) {
  return (
    <svg width={14} height={14} fill="none" aria-hidden className={className}>
      <use href={`#${ICON_ID}${name}`} />
    </svg>
  );
}

function IconButton(props: { label: string; onClick(element: HTMLElement): void; children: ReactNode; pressed?: boolean; testId?: string }) {
  return (
    <button
      type="button"
      data-control
      tabIndex={-1}
      data-testid={props.testId}
      aria-label={props.label}
      aria-pressed={props.pressed}
      title={props.label}
      onClick={(e) => {
        e.stopPropagation();
        props.onClick(e.currentTarget);
      }}
      onDoubleClick={(e) => e.stopPropagation()}
      className="rounded-md p-1 text-icon hover:bg-hover hover:text-ink"
    >
      {props.children}
    </button>
  );
}

function TrashLeft({ bookmark, t }: Pick<CardProps, "bookmark" | "t">) {
  if (!bookmark.deleted_at) return null;
  const days = daysLeft(bookmark.deleted_at);
  return (
    <span className="text-xs text-meta" data-testid="days-left">
      {days === 0 ? t("trash.lastDay") : t("trash.daysLeft", { count: days })}
    </span>
  );
}

function Buttons({ bookmark, t, on }: Pick<CardProps, "bookmark" | "t" | "on">) {
  const trashed = bookmark.deleted_at !== null;
  return (
    <span className="flex items-center">
      {!trashed && (
        <IconButton
          label={t(bookmark.is_favorite ? "card.unfavorite" : "card.favorite")}
          pressed={bookmark.is_favorite}
          testId="star"
          onClick={() => on.favorite(bookmark)}
        >
          <Icon name="star" className={bookmark.is_favorite ? "fill-ochre text-ochre" : undefined} />
        </IconButton>
      )}
      {trashed ? (
        <IconButton label={t("trash.restore")} testId="card-restore" onClick={() => on.restore(bookmark)}>
          <Icon name="restore" />
        </IconButton>
      ) : (
        <>
          {bookmark.offline_at ? (
            <span className="p-1 text-green" title={t("card.savedOffline")} aria-label={t("card.savedOffline")} data-testid="offline-mark">
              <Icon name="saved" />
            </span>
          ) : !serves("fetch_reader_page", "save_offline_copy") ? null : (
            <IconButton label={t("card.saveOffline")} testId="card-save-offline" onClick={() => on.saveOffline(bookmark)}>
              <Icon name="save" />
            </IconButton>
          )}
          <IconButton label={t("card.read")} testId="card-read" onClick={() => on.read(bookmark)}>
            <Icon name="read" />
          </IconButton>
          <IconButton label={t("card.openInBrowser")} onClick={() => on.open(bookmark)}>
            <Icon name="open" />
          </IconButton>
        </>
      )}
      <IconButton
        label={t("card.menu")}
        testId="card-menu-button"
        onClick={(element) => {
          const box = element.getBoundingClientRect();
          on.menu(bookmark, box.left, box.bottom);
        }}
      >
        <Icon name="menu" />
      </IconButton>
    </span>
  );
}

function Title({ bookmark, on }: Pick<CardProps, "bookmark" | "on">) {
  return (
    <a
      href={bookmark.url}
      data-card-title
      data-control
      tabIndex={-1}
      draggable={false}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        on.follow(bookmark);
      }}
      className="block truncate font-semibold text-ink hover:underline"
    >
      {bookmark.title}
    </a>
  );
}

function Domain({ bookmark, t, on }: Pick<CardProps, "bookmark" | "t" | "on">) {
  return (
    <button
      type="button"
      data-control
      tabIndex={-1}
      title={t("card.filterDomain", { domain: bookmark.domain })}
      onClick={(e) => {
        e.stopPropagation();
        on.filterDomain(bookmark);
      }}
      className="max-w-full truncate text-left text-xs text-meta hover:underline"
    >
      {bookmark.site_name ?? bookmark.domain}
    </button>
  );
}

/** The mark of a selected card, beside its outline. */
function SelectedMark({ className }: { className: string }) {
  return (
    <span className={`flex h-5 w-5 items-center justify-center rounded-full bg-accent text-on-accent shadow-1 ${className}`} data-testid="card-check" aria-hidden>
      <Check size={13} strokeWidth={3} />
    </span>
  );
}

/** A card shows this many of its tags at most; the rest stay for the editor and the filters. */
const SHOWN_TAGS = 3;

/**
 * The bookmark's first tags on one line, clipped at the card's edge. Each one narrows the list to
 * its tag, like the sidebar's tag chips.
 */
function Tags({ bookmark, on, className }: Pick<CardProps, "bookmark" | "on"> & { className: string }) {
  const tags = bookmark.tags ?? [];
  if (tags.length === 0) return null;
  return (
    <div className={`flex min-w-0 gap-1 overflow-hidden whitespace-nowrap ${className}`} data-tags>
      {tags.slice(0, SHOWN_TAGS).map((tag) => (
        <button
          key={tag}
          type="button"
          data-control
      tabIndex={-1}
          data-tag-filter={tag}
          title={tag}
          onClick={(e) => {
            e.stopPropagation();
            on.filterTag(tag);
          }}
          className="max-w-32 min-w-6 shrink truncate rounded-full bg-well px-1.5 text-2xs text-muted hover:text-ink"
        >
          {tag}
        </button>
      ))}
    </div>
  );
}

function shared({ bookmark, index, selected, focused, on }: CardProps, highlighted: boolean) {
  return {
    "data-card": bookmark.id,
    "data-focus-home": `card:${bookmark.id}`,
    "data-highlighted": highlighted || undefined,
    "aria-selected": selected,
    tabIndex: focused ? 0 : -1,
    onClick: (e: MouseEvent) => {
      if ((e.target as HTMLElement).closest("[data-control]")) return;
      on.select(bookmark, index, e);
    },
    onDoubleClick: (e: MouseEvent) => {
      if (!(e.target as HTMLElement).closest("[data-control]")) on.follow(bookmark);
    },
    onContextMenu: (e: MouseEvent) => {
      e.preventDefault();
      on.menu(bookmark, e.clientX, e.clientY);
    },
    onKeyDown: (e: KeyboardEvent) => stepAmongControls(e),
  };
}

// A card is one Tab stop: its own buttons and links stay out of the Tab order, and once one of
// them has the focus, Left and Right move to its neighbours within the card.
function stepAmongControls(e: KeyboardEvent) {
  if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
  const control = (e.target as HTMLElement).closest<HTMLElement>("[data-control]");
  const card = e.currentTarget as HTMLElement;
  if (!control || !card.contains(control)) return;
  const controls = [...card.querySelectorAll<HTMLElement>("[data-control]")].filter((c) => c.getClientRects().length > 0);
  const to = controls[controls.indexOf(control) + (e.key === "ArrowRight" ? 1 : -1)];
  e.preventDefault();
  to?.focus();
}

export const GridCard = memo(function GridCard(props: CardProps & { height: number; dense: boolean }) {
  const { bookmark, selected, t, on } = props;
  const highlighted = useHighlighted(bookmark.id);
  return (
    <article
      {...shared(props, highlighted)}
      className={`group flex flex-col overflow-hidden rounded-xl border bg-card shadow-1 outline-none select-none focus-visible:ring-2 focus-visible:ring-focus ${
        selected ? "border-accent ring-2 ring-accent/40" : "border-line"
      }`}
      style={{ height: props.height }}
    >
      <div className="relative min-h-0 flex-1 bg-well">
        {bookmark.image_url ? (
          <img src={bookmark.image_url} alt="" className="h-full w-full object-cover" draggable={false} />
        ) : (
          <Cover bookmark={bookmark} />
        )}
        {selected && <SelectedMark className="absolute top-1.5 left-1.5" />}
        {props.dense && (
          // Dense cards keep their buttons over the picture, shown on hover and focus, so the
          // site's name has the whole line below the title.
          <span className="absolute top-1 right-1 rounded-lg bg-card/90 opacity-0 shadow-1 group-focus-within:opacity-100 group-hover:opacity-100">
            <Buttons bookmark={bookmark} t={t} on={on} />
          </span>
        )}
      </div>
      {/* The text block has the layout's fixed height, so the picture keeps its 16:10 share. */}
      <div
        className={`flex shrink-0 flex-col overflow-hidden px-2.5 ${props.dense ? "py-1 text-sm" : "py-2 text-md"}`}
        style={{ height: textBlock(props.dense ? "dense" : "grid") }}
      >
        <Title bookmark={bookmark} on={on} />
        <div className="flex items-center gap-1">
          <span className="min-w-0 flex-1 truncate">
            <Domain bookmark={bookmark} t={t} on={on} />
          </span>
          <TrashLeft bookmark={bookmark} t={t} />
          {!props.dense && <Buttons bookmark={bookmark} t={t} on={on} />}
        </div>
        <Tags bookmark={bookmark} on={on} className="h-3.5" />
      </div>
    </article>
  );
});

export const ListRow = memo(function ListRow(props: CardProps & { notesColumn: boolean }) {
  const { bookmark, selected, t, on } = props;
  const highlighted = useHighlighted(bookmark.id);
  return (
    <article
      {...shared(props, highlighted)}
      className={`flex h-[60px] items-center gap-3 rounded-lg border px-3 outline-none select-none focus-visible:ring-2 focus-visible:ring-focus ${
        selected ? "border-accent bg-accent/10" : "border-transparent bg-card hover:border-line"
      }`}
    >
      <div className="relative h-9 w-14 shrink-0 overflow-hidden rounded-md bg-well">
        {selected && <SelectedMark className="absolute top-0.5 left-0.5 h-4 w-4" />}
        {bookmark.image_url ? (
          <img src={bookmark.image_url} alt="" className="h-full w-full object-cover" draggable={false} />
        ) : (
          <Cover bookmark={bookmark} compact />
        )}
      </div>
      <div className="flex min-w-0 flex-1 flex-col text-md">
        <Title bookmark={bookmark} on={on} />
        <div className="flex min-w-0 items-center gap-2">
          <span className="min-w-0 shrink truncate">
            <Domain bookmark={bookmark} t={t} on={on} />
          </span>
          <Tags bookmark={bookmark} on={on} className="shrink-[2]" />
        </div>
      </div>
      {props.notesColumn && <p className="w-1/4 truncate text-sm text-muted">{bookmark.notes ?? ""}</p>}
      <TrashLeft bookmark={bookmark} t={t} />
      <Buttons bookmark={bookmark} t={t} on={on} />
    </article>
  );
});
