// The library pane: the toolbar, the windowed list of bookmarks, the selection and its bulk changes.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowUp, Search, Star } from "lucide-react";
import { api } from "../../ipc/client";
import type { Bookmark, Counts } from "../../ipc/records";
import { errorReason, errorText } from "../../i18n/errors";
import { hasCtrl } from "../../lib/keys";
import { useShell } from "../../shell/context";
import { isNarrowed, sectionOf } from "../../shell/navigation";
import { undoNotice } from "../../shell/undoNotice";
import { Editor } from "./Editor";
import { bulkFailure, bulkSuccess, type BulkChange } from "./bulk";
import { scrolledBeyond, useBookmarkList } from "./useBookmarkList";
import { useSelection } from "./useSelection";

const CARD_HEIGHT = 96;
const MORE_WITHIN = 20;

function sectionCount(counts: Counts, field: string, collection: number | null, shell: ReturnType<typeof useShell>): number {
  if (field !== "collection") return (counts[field as keyof Counts] as number) ?? 0;
  const own = (id: number) => shell.collections.find((c) => c.id === id)?.count ?? 0;
  if (collection === null) return 0;
  if (shell.nav.filters.onlyCollection) return own(collection);
  const below = (id: number): number =>
    own(id) + shell.collections.filter((c) => c.parent_id === id).reduce((n, c) => n + below(c.id), 0);
  return below(collection);
}

function typingIn(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  return !!element && (element.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(element.tagName));
}

function Card({ bookmark, selected, onClick }: { bookmark: Bookmark; selected: boolean; onClick: (e: MouseEvent) => void }) {
  const { t } = useTranslation();
  return (
    <article
      data-card={bookmark.id}
      aria-selected={selected}
      onClick={onClick}
      className={`flex h-[84px] cursor-default items-center gap-3 rounded-xl border px-3 shadow-1 select-none ${
        selected ? "border-accent bg-accent/10" : "border-line bg-card"
      }`}
    >
      {bookmark.image_url ? (
        <img src={bookmark.image_url} alt="" className="h-16 w-24 shrink-0 rounded-lg object-cover" />
      ) : (
        <div className="h-16 w-24 shrink-0 rounded-lg bg-well" aria-hidden />
      )}
      <div className="min-w-0 flex-1">
        <h3 className="truncate text-md font-semibold" data-card-title>
          {bookmark.title}
        </h3>
        <p className="truncate text-sm text-muted">{bookmark.description ?? ""}</p>
        <p className="mt-0.5 flex items-center gap-2 truncate text-xs text-meta">
          <span>{bookmark.site_name ?? bookmark.domain}</span>
          {bookmark.is_favorite && <Star size={12} className="text-ochre" aria-label={t("card.favorite")} />}
          {bookmark.triaged_at === null && <span className="text-accent">{t("card.inInbox")}</span>}
        </p>
      </div>
    </article>
  );
}

interface BulkFailure {
  text: string;
  retry: () => void;
}

export function LibraryPage() {
  const { t } = useTranslation();
  const shell = useShell();
  const { filters, sort, scrollToken } = shell.nav;
  const scroller = useRef<HTMLDivElement>(null);
  const scrolledDown = useCallback(() => scrolledBeyond(scroller.current), []);
  const list = useBookmarkList(filters, sort, shell.collections, scrolledDown, shell.refreshLibrary);
  const selection = useSelection();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<BulkFailure | null>(null);
  const items = list.items;

  useEffect(() => {
    // The benchmark reads this mark: the moment the first cards are on screen.
    if (items && items.length > 0 && performance.getEntriesByName("first-card").length === 0) {
      performance.mark("first-card");
    }
  }, [items]);
  useEffect(() => {
    // Scrolling may answer a promise in newer engines; an effect must not return it.
    void scroller.current?.scrollTo({ top: 0 });
  }, [scrollToken]);
  const { clear } = selection;
  useEffect(() => {
    clear();
    setFailure(null);
  }, [filters, clear]);

  const virtualizer = useVirtualizer({
    count: items?.length ?? 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => CARD_HEIGHT,
    overscan: 6,
  });
  const rows = virtualizer.getVirtualItems();
  const lastRow = rows[rows.length - 1]?.index ?? -1;
  const { loadMore } = list;
  useEffect(() => {
    if (items && lastRow >= items.length - MORE_WITHIN) loadMore();
  }, [lastRow, items, loadMore]);

  const runBulk = useCallback(
    (change: BulkChange, ids: number[]) => {
      setBusy(true);
      setFailure(null);
      api.bulkUpdate(ids, change).then(
        (answer: unknown) => {
          setBusy(false);
          if (change.action === "trash" || change.action === "restore") selection.clear();
          const command = (answer as { command?: number | null } | null)?.command ?? null;
          const undo =
            command === null
              ? undefined
              : () =>
                  void api.undo(command).then(
                    (outcome) => shell.say(undoNotice(t, outcome)),
                    (error: unknown) => shell.say(errorText(t, error), true),
                  );
          shell.say(bulkSuccess(t, change, ids.length), false, undo);
        },
        (error: unknown) => {
          setBusy(false);
          setFailure({
            text: bulkFailure(t, change, ids.length, errorReason(t, error)),
            retry: () => runBulk(change, ids),
          });
        },
      );
    },
    [selection, shell, t],
  );

  const selectedIds = [...selection.ids];
  const order = items?.map((b) => b.id) ?? [];
  const filtersNow = useRef(filters);
  filtersNow.current = filters;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (typingIn(event.target) || shell.nav.surface !== null || shell.menuOpen || shell.nav.editing !== null) return;
      const key = event.key.toLowerCase();
      if (hasCtrl(event) && key === "a" && !event.shiftKey && !event.altKey) {
        event.preventDefault();
        const asked = filtersNow.current;
        api.getBookmarkIds(asked, sort).then(
          (ids) => filtersNow.current === asked && selection.add(ids),
          (error: unknown) => shell.say(errorText(t, error), true),
        );
      } else if (event.key === "Delete" && selection.ids.size > 0 && !busy && !filters.onlyTrash) {
        event.preventDefault();
        runBulk({ action: "trash" }, [...selection.ids]);
      } else if (key === "e" && !hasCtrl(event) && !event.altKey && selection.last !== null) {
        event.preventDefault();
        shell.setEditing(selection.last);
      } else if (event.key === "Escape" && selection.ids.size > 0) {
        event.preventDefault();
        selection.clear();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selection, busy, filters.onlyTrash, runBulk, shell, sort, t]);

  const section = sectionOf(filters, (id) => shell.collections.find((c) => c.id === id)?.name);
  const title = section.key ? t(section.key) : (section.name ?? "");
  const count = sectionCount(shell.counts, section.count, filters.collectionId, shell);
  const allFavorite = selectedIds.length > 0 && selectedIds.every((id) => items?.find((b) => b.id === id)?.is_favorite);

  const editing = shell.nav.editing === null ? undefined : items?.find((b) => b.id === shell.nav.editing);

  const revealPending = () => {
    list.reveal();
    void scroller.current?.scrollTo({ top: 0 });
  };

  return (
    <section className="relative flex min-h-0 flex-1 flex-col" data-testid="library-view">
      <div className="zq-toolbar-glass flex items-center gap-3 border-b border-line px-5 py-3">
        <h1 className="min-w-0 truncate text-xl font-semibold" data-testid="section-title">
          {title}
        </h1>
        <span className="text-sm tabular-nums text-meta">{count}</span>
        {list.pending.length > 0 && (
          <button
            type="button"
            data-testid="new-chip"
            onClick={revealPending}
            className="flex items-center gap-1 rounded-full bg-accent px-2.5 py-0.5 text-sm text-on-accent"
          >
            <ArrowUp size={13} aria-hidden />
            {t("library.newBookmarks", { count: list.pending.length })}
          </button>
        )}
        <label className="ml-auto flex w-72 items-center gap-2 rounded-lg bg-well px-2.5 py-1.5">
          <Search size={15} className="text-icon" aria-hidden />
          <input
            data-search-field
            type="search"
            aria-label={t("toolbar.search")}
            placeholder={t("toolbar.searchPlaceholder")}
            value={filters.search}
            onChange={(event) => shell.changeFilters({ search: event.target.value })}
            className="min-w-0 flex-1 bg-transparent text-md outline-none placeholder:text-subtle"
          />
        </label>
      </div>
      {list.error !== null && (
        <div role="alert" className="flex items-center gap-3 border-b border-line px-5 py-2 text-sm" data-testid="list-error">
          <span>{errorText(t, list.error)}</span>
          <button type="button" className="underline" onClick={list.reload}>
            {t("common.retry")}
          </button>
        </div>
      )}
      <div className="flex min-h-0 flex-1">
      <div
        ref={scroller}
        className="min-h-0 flex-1 overflow-y-auto px-5 py-3"
        data-testid="card-list"
        onClick={(event) => event.target === event.currentTarget && selection.clear()}
      >
        {items === null ? (
          <p className="text-sm text-muted">{t("library.loading")}</p>
        ) : items.length === 0 ? (
          <div className="mt-16 text-center">
            <p className="text-lg font-semibold">{t(isNarrowed(filters) ? "empty.search" : "empty.library")}</p>
            <p className="mt-1 text-sm text-muted">{t(isNarrowed(filters) ? "empty.searchText" : "empty.libraryText")}</p>
          </div>
        ) : (
          <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
            {rows.map((row) => {
              const bookmark = items[row.index];
              return (
                bookmark && (
                  <div key={bookmark.id} className="absolute left-0 w-full" style={{ top: row.start, height: row.size }}>
                    <Card
                      bookmark={bookmark}
                      selected={selection.ids.has(bookmark.id)}
                      onClick={(event) =>
                        selection.click(bookmark.id, order, {
                          toggle: event.ctrlKey || event.metaKey,
                          range: event.shiftKey,
                        })
                      }
                    />
                  </div>
                )
              );
            })}
          </div>
        )}
      </div>
      {editing && <Editor key={editing.id} bookmark={editing} onClose={() => shell.setEditing(null)} />}
      </div>
      {(selectedIds.length > 0 || failure) && (
        <div className="border-t border-line bg-card px-5 py-2" data-testid="selection-bar">
          {failure && (
            <div role="alert" className="mb-2 flex items-center gap-3 text-sm" data-testid="bulk-failure">
              <span>{failure.text}</span>
              <button type="button" className="underline" disabled={busy} onClick={failure.retry}>
                {t("common.retry")}
              </button>
            </div>
          )}
          {selectedIds.length > 0 && (
            <div className="flex items-center gap-3 text-sm">
              <span className="font-medium" data-testid="selected-count">
                {t("selection.selected", { count: selectedIds.length })}
              </span>
              {filters.onlyTrash ? (
                <button type="button" disabled={busy} onClick={() => runBulk({ action: "restore" }, selectedIds)}>
                  {t("trash.restore")}
                </button>
              ) : (
                <>
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => runBulk({ action: "favorite", favorite: !allFavorite }, selectedIds)}
                  >
                    {t(allFavorite ? "selection.unfavoriteName" : "selection.favorite")}
                  </button>
                  <button type="button" disabled={busy} onClick={() => runBulk({ action: "trash" }, selectedIds)}>
                    {t("selection.trash")}
                  </button>
                </>
              )}
              <button type="button" className="ml-auto" onClick={selection.clear}>
                {t("selection.clear")}
              </button>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
