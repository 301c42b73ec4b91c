// The quick view: the chosen bookmarks one at a time in a sheet, in list order, with the
// actions a person needs to decide about each; moving also moves the selection's anchor.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { ChevronLeft, ChevronRight, Download, ExternalLink, Star, X } from "lucide-react";
import type { Bookmark } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { Cover } from "./Cards";
import type { CardActions } from "./useCardActions";
import { keepTabInside } from "../../widgets/focusTrap";
import { ReaderView } from "../../reading/ReaderView";
import { useReaderText } from "../../reading/useReaderText";

interface Props {
  bookmarks: readonly Bookmark[];
  at: number;
  actions: CardActions;
  onMove(index: number): void;
  onClose(): void;
}

export function QuickView({ bookmarks, at, actions, onMove, onClose }: Props) {
  const { t, i18n } = useTranslation();
  const sheet = useRef<HTMLDivElement>(null);
  const b = bookmarks[at];
  const count = bookmarks.length;
  const reads = serves("fetch_reader_page");
  const { text } = useReaderText(reads ? (b ?? null) : null);
  useEffect(() => sheet.current?.focus(), []);
  if (!b) return null;
  const go = (by: number) => {
    const next = at + by;
    if (next >= 0 && next < count) onMove(next);
  };
  const saved = new Intl.DateTimeFormat(i18n.language, { dateStyle: "medium" }).format(new Date(b.created_at));
  const button = "flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-sm hover:bg-hover disabled:opacity-40";
  return (
    <div className="fixed inset-0 z-40 flex items-end justify-center bg-black/30" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={sheet}
        role="dialog"
        aria-modal="true"
        aria-label={t("reader.quickView")}
        tabIndex={-1}
        data-testid="quick-view"
        data-bookmark={b.id}
        onKeyDown={(e) => {
          keepTabInside(e, sheet.current);
          if (e.key === "Escape") {
            e.stopPropagation();
            onClose();
          } else if (e.key === "ArrowRight" || e.key === "j") go(1);
          else if (e.key === "ArrowLeft" || e.key === "k") go(-1);
        }}
        className="flex max-h-[80vh] w-full max-w-2xl flex-col overflow-hidden rounded-t-2xl bg-raised shadow-menu outline-none"
      >
        <div className="flex items-center gap-1 border-b border-line px-3 py-2">
          <button type="button" className={button} disabled={at === 0} onClick={() => go(-1)} aria-label={t("reader.previous")}>
            <ChevronLeft size={16} aria-hidden />
          </button>
          <span className="text-sm tabular-nums text-meta" data-testid="quick-view-position">
            {t("reader.position", { at: at + 1, count })}
          </span>
          <button type="button" className={button} disabled={at === count - 1} onClick={() => go(1)} aria-label={t("reader.next")}>
            <ChevronRight size={16} aria-hidden />
          </button>
          <span className="flex-1" />
          <button type="button" className={button} onClick={() => actions.open(b)}>
            <ExternalLink size={15} aria-hidden />
            {t("reader.openInBrowser")}
          </button>
          <button type="button" className={button} aria-pressed={b.is_favorite} onClick={() => actions.favorite(b)}>
            <Star size={15} className={b.is_favorite ? "fill-ochre text-ochre" : ""} aria-hidden />
            {t(b.is_favorite ? "card.unfavorite" : "card.favorite")}
          </button>
          {serves("fetch_reader_page", "save_offline_copy", "remove_offline_copy") && (
          <button
            type="button"
            className={button}
            data-testid="quick-view-offline"
            onClick={() => (b.offline_at ? actions.removeOffline(b) : actions.saveOffline(b))}
          >
            <Download size={15} aria-hidden />
            {t(b.offline_at ? "card.removeOffline" : "card.saveOffline")}
          </button>
          )}
          <button type="button" className={button} onClick={onClose} aria-label={t("common.close")}>
            <X size={16} aria-hidden />
          </button>
        </div>
        <div className="overflow-y-auto px-6 py-5" data-testid="quick-view-body">
          {reads ? (
            <ReaderView bookmark={b} text={text} compact />
          ) : (
            <>
              <p className="text-xs text-meta">{[b.site_name ?? b.domain, t("reader.saved", { date: saved })].join(" · ")}</p>
              <h2 className="mt-1 text-xl font-semibold">{b.title || b.url}</h2>
              {b.description && <p className="mt-2 text-md text-muted">{b.description}</p>}
              <div className="mt-4 aspect-[16/10] w-full overflow-hidden rounded-xl bg-well">
                {b.image_url ? <img src={b.image_url} alt="" className="h-full w-full object-cover" /> : <Cover bookmark={b} />}
              </div>
              {b.notes && <p className="mt-4 whitespace-pre-wrap text-md">{b.notes}</p>}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
