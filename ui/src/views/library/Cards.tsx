// One bookmark as a card (grid layouts) or a row (list layout), with its own buttons.
import type { MouseEvent, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { BookOpen, CircleCheck, Download, ExternalLink, MoreHorizontal, RotateCcw, Star } from "lucide-react";
import type { Bookmark } from "../../ipc/records";
import { useShell } from "../../shell/context";
import type { CardActions } from "./useCardActions";
import { daysLeft } from "./layout";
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

interface CardProps {
  bookmark: Bookmark;
  selected: boolean;
  focused: boolean;
  actions: CardActions;
  onSelect(event: MouseEvent): void;
  onFollow(): void;
  onMenu(left: number, top: number): void;
  /** The quick view of this bookmark. */
  onRead(): void;
  onPointerDown?(event: React.PointerEvent): void;
}

function IconButton(props: { label: string; onClick(element: HTMLElement): void; children: ReactNode; pressed?: boolean; testId?: string }) {
  return (
    <button
      type="button"
      data-control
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

function TrashLeft({ bookmark }: { bookmark: Bookmark }) {
  const { t } = useTranslation();
  if (!bookmark.deleted_at) return null;
  const days = daysLeft(bookmark.deleted_at);
  return (
    <span className="text-xs text-danger" data-testid="days-left">
      {days === 0 ? t("trash.lastDay") : t("trash.daysLeft", { count: days })}
    </span>
  );
}

function Buttons({ bookmark, actions, onMenu, onRead }: Pick<CardProps, "bookmark" | "actions" | "onMenu" | "onRead">) {
  const { t } = useTranslation();
  const trashed = bookmark.deleted_at !== null;
  return (
    <span className="flex items-center">
      {!trashed && (
        <IconButton
          label={t(bookmark.is_favorite ? "card.unfavorite" : "card.favorite")}
          pressed={bookmark.is_favorite}
          testId="star"
          onClick={() => actions.favorite(bookmark)}
        >
          <Star size={14} className={bookmark.is_favorite ? "fill-ochre text-ochre" : ""} />
        </IconButton>
      )}
      {trashed ? (
        <IconButton label={t("trash.restore")} testId="card-restore" onClick={() => actions.restore(bookmark)}>
          <RotateCcw size={14} />
        </IconButton>
      ) : (
        <>
          {bookmark.offline_at ? (
            <span className="p-1 text-green" title={t("card.savedOffline")} aria-label={t("card.savedOffline")} data-testid="offline-mark">
              <CircleCheck size={14} />
            </span>
          ) : (
            <IconButton label={t("card.saveOffline")} testId="card-save-offline" onClick={() => actions.saveOffline(bookmark)}>
              <Download size={14} />
            </IconButton>
          )}
          <IconButton label={t("card.read")} testId="card-read" onClick={onRead}>
            <BookOpen size={14} />
          </IconButton>
          <IconButton label={t("card.openInBrowser")} onClick={() => actions.open(bookmark)}>
            <ExternalLink size={14} />
          </IconButton>
        </>
      )}
      <IconButton
        label={t("card.menu")}
        testId="card-menu-button"
        onClick={(element) => {
          const box = element.getBoundingClientRect();
          onMenu(box.left, box.bottom);
        }}
      >
        <MoreHorizontal size={14} />
      </IconButton>
    </span>
  );
}

function Title({ bookmark, onFollow }: { bookmark: Bookmark; onFollow(): void }) {
  return (
    <a
      href={bookmark.url}
      data-card-title
      data-control
      draggable={false}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onFollow();
      }}
      className="block truncate font-semibold text-ink hover:underline"
    >
      {bookmark.title}
    </a>
  );
}

function Domain({ bookmark }: { bookmark: Bookmark }) {
  const { t } = useTranslation();
  const shell = useShell();
  return (
    <button
      type="button"
      data-control
      title={t("card.filterDomain", { domain: bookmark.domain })}
      onClick={(e) => {
        e.stopPropagation();
        shell.changeFilters({ domain: bookmark.domain });
      }}
      className="truncate text-left text-xs text-meta hover:underline"
    >
      {bookmark.site_name ?? bookmark.domain}
    </button>
  );
}

function shared(props: CardProps, highlighted: boolean) {
  return {
    "data-card": props.bookmark.id,
    "data-highlighted": highlighted || undefined,
    "aria-selected": props.selected,
    tabIndex: props.focused ? 0 : -1,
    onClick: (e: MouseEvent) => {
      if ((e.target as HTMLElement).closest("[data-control]")) return;
      props.onSelect(e);
    },
    onDoubleClick: (e: MouseEvent) => {
      if (!(e.target as HTMLElement).closest("[data-control]")) props.onFollow();
    },
    onContextMenu: (e: MouseEvent) => {
      e.preventDefault();
      props.onMenu(e.clientX, e.clientY);
    },
    onPointerDown: props.onPointerDown,
  };
}

export function GridCard(props: CardProps & { height: number; dense: boolean }) {
  const { bookmark, selected } = props;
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
      </div>
      <div className={`flex flex-col gap-0.5 px-2.5 ${props.dense ? "py-1.5 text-sm" : "py-2 text-md"}`}>
        <Title bookmark={bookmark} onFollow={props.onFollow} />
        <div className="flex items-center gap-1">
          <span className="min-w-0 flex-1 truncate">
            <Domain bookmark={bookmark} />
          </span>
          <TrashLeft bookmark={bookmark} />
          <Buttons bookmark={bookmark} actions={props.actions} onMenu={props.onMenu} onRead={props.onRead} />
        </div>
      </div>
    </article>
  );
}

export function ListRow(props: CardProps & { notesColumn: boolean }) {
  const { bookmark, selected } = props;
  const highlighted = useHighlighted(bookmark.id);
  return (
    <article
      {...shared(props, highlighted)}
      className={`flex h-[60px] items-center gap-3 rounded-lg border px-3 outline-none select-none focus-visible:ring-2 focus-visible:ring-focus ${
        selected ? "border-accent bg-accent/10" : "border-transparent bg-card hover:border-line"
      }`}
    >
      <div className="h-9 w-14 shrink-0 overflow-hidden rounded-md bg-well">
        {bookmark.image_url ? (
          <img src={bookmark.image_url} alt="" className="h-full w-full object-cover" draggable={false} />
        ) : (
          <Cover bookmark={bookmark} compact />
        )}
      </div>
      <div className="flex min-w-0 flex-1 flex-col text-md">
        <Title bookmark={bookmark} onFollow={props.onFollow} />
        <Domain bookmark={bookmark} />
      </div>
      {props.notesColumn && <p className="w-1/4 truncate text-sm text-muted">{bookmark.notes ?? ""}</p>}
      <TrashLeft bookmark={bookmark} />
      <Buttons bookmark={bookmark} actions={props.actions} onMenu={props.onMenu} onRead={props.onRead} />
    </article>
  );
}
