// The library pane: the toolbar, the windowed list of bookmarks, the selection and its bulk changes.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { remembered } from "../../i18n/remembered";
import { ArrowUp, LayoutGrid, List, Search, Grid3x3 } from "lucide-react";
import { api } from "../../ipc/client";
import type { Bookmark, Counts } from "../../ipc/records";
import { errorReason, errorText } from "../../i18n/errors";
import { hasCtrl } from "../../lib/keys";
import { useLatestMethods } from "../../lib/useLatest";
import { useShell } from "../../shell/context";
import { isNarrowed, sectionOf } from "../../shell/navigation";
import { SORTS, VIEWS, type View } from "../../shell/prefs";
import { BUTTON, DANGER, Modal } from "../Modal";
import { PopupMenu, type MenuEntry } from "../Menu";
import { Editor } from "./Editor";
import { QuickView } from "./QuickView";
import { FilterChips, InboxPill, MoreMenu, SubCollections } from "./ToolbarExtras";
import { EmptyList, Placeholders, PLACEHOLDER_AFTER_MS, useHeldFor } from "./EmptyList";
import { bulkFailure, bulkSuccess, cutName, type BulkChange } from "./bulk";
import { CardIcons, type CardHandlers } from "./Cards";
import { CardList, type ListVirtualizer } from "./CardList";
import { geometry, groupSizes, neighbour, RowBuilder, type Entry } from "./layout";
import { sameItems, useLoaded, useLoadedValue, type LoadedStore } from "./loadedStore";
import { undoFor } from "./undo";
import { scrolledBeyond, useBookmarkList } from "./useBookmarkList";
import { useCardActions } from "./useCardActions";
import { useSelection } from "./useSelection";
import { useListPointer, type DropTarget } from "./useListPointer";
import { openDraft, suggestName } from "./newCollectionDraft";
import { useExport, type ExportFormat } from "./useExport";
import "./NewCollectionField";
import { useLinkIntake } from "../adding/useLinkIntake";
import { TagPicker } from "./TagPicker";
import { foldForMatch } from "../../library/tags";
import "../adding/AddDialog";

const SELECTION_ROOM = 120;
const FAVORITE_ASK_MS = 150;
const HIDDEN_ASK_MS = 150;
const PADDING_X = 40;

type Confirm = { kind: "purge"; bookmark: Bookmark } | { kind: "purgeMany"; ids: number[] } | { kind: "empty"; count: number };
type CardMenu = { id: number; left: number; top: number; moving: boolean };

function useContentWidth(element: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(800);
  useLayoutEffect(() => {
    const target = element.current;
    if (!target) return;
    const measure = () => setWidth(Math.max(1, target.clientWidth - PADDING_X));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(target);
    return () => observer.disconnect();
  }, [element]);
  return width;
}

// Made once: an unchanged element is not drawn again when the page draws for a newly loaded page.
const VIEW_ICONS: Record<View, ReactNode> = {
  grid: <LayoutGrid size={15} aria-hidden />,
  dense: <Grid3x3 size={15} aria-hidden />,
  list: <List size={15} aria-hidden />,
};
const SEARCH_ICON = <Search size={15} className="text-icon" aria-hidden />;
const CARD_ICONS = <CardIcons />;
const VIEW_TEXT: Record<View, string> = { grid: "toolbar.grid", dense: "toolbar.denseGrid", list: "toolbar.list" };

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

/** Focus is on a card and not on one of its buttons or links, which take Enter themselves. */
function onCardItself(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  return !!element?.closest?.("[data-card]") && !element.closest("[data-control]");
}

interface BulkFailure {
  text: string;
  retry: () => void;
}

export function LibraryPage() {
  const t = remembered(useTranslation().t);
  const shell = useShell();
  const { filters, sort, scrollToken, view } = shell.nav;
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const scrolledDown = useCallback(() => scrolledBeyond(scroller.current), []);
  const selection = useSelection(filters.onlyTrash);
  const list = useBookmarkList(filters, sort, shell.collections, scrolledDown, selection.drop);
  const actions = useCardActions();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<BulkFailure | null>(null);
  const [menu, setMenu] = useState<CardMenu | null>(null);
  const [moveFind, setMoveFind] = useState("");
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [cursor, setCursor] = useState<number | null>(null);
  const shown = list.shown;
  // Whether anything is loaded (null: not yet); a new page does not change it.
  const loadedAny = useLoadedValue(shown, (items) => (items === null ? null : items.length > 0));
  // Bookmarks changed, added or removed, or a new list: what the program said about them may be out of date.
  const listChanges = useLoadedValue(shown, () => shown.snapshot().changes);
  const trashView = filters.onlyTrash;
  const intake = useLinkIntake(menu !== null || confirm !== null);
  const [searchText, setSearchText] = useState(filters.search);
  // Whether every selected bookmark is a favourite, hidden ones included, as the program says.
  const [askedFavorite, setAskedFavorite] = useState<boolean | null>(null);
  useEffect(() => {
    setAskedFavorite(null);
    if (selection.ids.size === 0 || trashView) return;
    const ids = [...selection.ids];
    let current = true;
    const timer = setTimeout(
      () => api.allFavorite(ids).then((all) => current && setAskedFavorite(all === true), () => {}),
      FAVORITE_ASK_MS,
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [selection.ids, trashView, listChanges]);
  useEffect(() => setSearchText(filters.search), [filters.search]);

  useEffect(() => {
    // The benchmark reads this mark: the moment the first cards are on screen.
    if (loadedAny && performance.getEntriesByName("first-card").length === 0) {
      performance.mark("first-card");
    }
  }, [loadedAny]);
  useEffect(() => {
    // Scrolling may answer a promise in newer engines; an effect must not return it.
    void scroller.current?.scrollTo({ top: 0 });
  }, [scrollToken]);
  const { clear } = selection;
  // Searching or narrowing by tag or site keeps the selection; another section starts afresh.
  const { search: _search, tag: _tag, domain: _domain, ...sectionFilters } = filters;
  const sectionKey = JSON.stringify(sectionFilters);
  useEffect(() => {
    clear();
    setFailure(null);
  }, [sectionKey, clear]);
  useEffect(() => setCursor(null), [filters]);

  const width = useContentWidth(scroller);
  const geo = useMemo(() => geometry(view, width, shell.narrow), [view, width, shell.narrow]);
  const sizes = groupSizes(list.sinceCounts, list.total);
  // The list's rows as last drawn, for keys and pointer moves; the list body keeps them current.
  const rowsNow = useRef<readonly Entry[]>([]);
  if (!loadedAny) rowsNow.current = [];
  const rows = () => rowsNow.current;

  const control = useRef<ListVirtualizer | null>(null);

  const runBulk = useCallback(
    (change: BulkChange, ids: number[], name = "") => {
      setBusy(true);
      setFailure(null);
      shell.clearNotice();
      api.bulkUpdate(ids, change).then(
        (answer: unknown) => {
          setBusy(false);
          if (change.action === "trash" || change.action === "restore") {
            selection.clear();
            if (shell.nav.editing !== null && ids.includes(shell.nav.editing)) shell.setEditing(null);
          }
          if ((answer as { collection?: unknown } | null)?.collection) shell.refreshLibrary();
          shell.say(bulkSuccess(t, change, ids.length, name), false, undoFor(shell, t, answer));
        },
        (error: unknown) => {
          setBusy(false);
          setFailure({
            text: bulkFailure(t, change, ids.length, errorReason(t, error), name),
            retry: () => runBulk(change, ids, name),
          });
        },
      );
    },
    [selection, shell, t],
  );

  const startNewCollection = (ids: number[]) => {
    const chosen = new Set(ids);
    const suggestion = suggestName(shown.items().filter((b) => chosen.has(b.id))) ?? t("selection.newCollectionName");
    api.nextCollectionId().then(
      (next) => {
        openDraft({
          suggestion,
          nextId: typeof next === "number" ? next : 0,
          count: ids.length,
          create: (name) => runBulk({ action: "new_collection", name }, ids, name),
        });
        if (shell.narrow) shell.setSurface("selectionCollection");
      },
      (error: unknown) => shell.say(errorText(t, error), true),
    );
  };

  const dropOn = (target: DropTarget) => {
    const ids = [...selection.ids];
    if (target.kind === "collection")
      runBulk({ action: "move", collection_id: target.id }, ids, shell.collections.find((c) => c.id === target.id)?.name ?? "");
    else if (target.kind === "tag") runBulk({ action: "tag", name: target.name }, ids, target.name);
    else if (target.kind === "favorites") runBulk({ action: "favorite", favorite: true }, ids);
    else if (target.kind === "reading") runBulk({ action: "reading", reading: true }, ids);
    else if (target.kind === "trash") runBulk({ action: "trash" }, ids);
    else startNewCollection(ids);
  };
  const pointer = useListPointer({
    scroller,
    content,
    rows,
    starts: () => control.current?.measurementsCache.map((m) => m.start) ?? [],
    geo,
    cardHeight: geo.cardHeight,
    selection,
    canDrag: !trashView && !busy,
    onDrop: dropOn,
  });

  // Chosen bookmarks that the current filters hide stay chosen; the bar says how many.
  const [hidden, setHidden] = useState(0);
  useEffect(() => {
    setHidden(0);
    if (selection.ids.size === 0) return;
    const chosen = [...selection.ids];
    let current = true;
    const timer = setTimeout(
      () =>
        api.getBookmarkIds(filters).then(
          (ids) => {
            const shown = new Set(ids);
            if (current) setHidden(chosen.filter((id) => !shown.has(id)).length);
          },
          () => {},
        ),
      HIDDEN_ASK_MS,
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [selection.ids, filters, listChanges]);

  const refreshPreviews = (ids: number[]) =>
    api.startPreviewRefresh({ ids }).then(
      (answer) => {
        const run = (answer ?? {}) as { state?: string; done?: number; total?: number };
        const already = run.state === "running" && ((run.done ?? 0) > 0 || (run.total ?? ids.length) !== ids.length);
        shell.say(already ? t("notice.previewsAlready", { done: run.done ?? 0, total: run.total ?? 0 }) : t("notice.previewsStarted"));
      },
      (error: unknown) => shell.say(errorText(t, error), true),
    );

  const purge = () => {
    if (!confirm) return;
    const done = () => setConfirm(null);
    if (confirm.kind === "purge") void actions.purge(confirm.bookmark).then(done);
    else if (confirm.kind === "purgeMany")
      api.deleteForeverMany(confirm.ids).then(
        () => {
          shell.say(t("bulk.purged", { count: confirm.ids.length }));
          selection.clear();
          done();
        },
        (error: unknown) => {
          shell.say(errorText(t, error), true);
          done();
        },
      );
    else
      api.emptyTrash().then(
        (count) => {
          shell.say(t("notice.emptied", { count: typeof count === "number" ? count : confirm.count }));
          list.reload();
          shell.refreshLibrary();
          done();
        },
        (error: unknown) => {
          shell.say(errorText(t, error), true);
          done();
        },
      );
  };

  const selectedIds = [...selection.ids];
  const filtersNow = useRef(filters);
  filtersNow.current = filters;

  // The quick view walks the selection in list order from its anchor, or shows one bookmark.
  const [quick, setQuick] = useState<{ ids: number[]; at: number } | null>(null);
  const openQuickView = (anchor: number | null, only?: number) => {
    if (trashView) return;
    const ids =
      only !== undefined && anchor === null ? [only] : shown.items().map((b) => b.id).filter((id) => selection.ids.has(id));
    if (ids.length === 0) return;
    setQuick({ ids, at: Math.max(0, ids.indexOf(anchor ?? selection.last ?? ids[0]!)) });
  };
  const quickBookmarks = useLoadedValue(
    shown,
    (items) => (quick ? quick.ids.flatMap((id) => items?.find((b) => b.id === id) ?? []) : []),
    sameItems,
  );

  const focusCard = (index: number) => {
    setCursor(index);
    const row = rowsNow.current.findIndex((e) => e.kind === "row" && index >= e.first && index < e.first + e.items.length);
    if (row >= 0) control.current?.scrollToIndex(row, { align: "auto" });
    requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`[data-card="${shown.items()[index]?.id}"]`)?.focus());
  };
  const follow = (b: Bookmark) => actions.open(b);
  const openMenu = (b: Bookmark, left: number, top: number) => {
    setMoveFind("");
    setMenu({ id: b.id, left, top, moving: false });
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const typing = (event.target as HTMLElement | null)?.closest?.("input, textarea, select, [contenteditable=true]");
      if (typing || shell.nav.surface !== null || shell.menuOpen || shell.nav.editing !== null || menu || confirm || quick) return;
      const key = event.key.toLowerCase();
      const items = shown.items();
      const current = cursor === null ? undefined : items[cursor];
      if (event.key === " " && !event.repeat && !hasCtrl(event) && !event.altKey && !event.shiftKey && !trashView) {
        const on = (event.target as HTMLElement | null)?.closest?.("[data-card], button, a, [role=menuitem]");
        const card = on?.matches("[data-card]") ? Number((on as HTMLElement).dataset.card) : null;
        if (card !== null) {
          event.preventDefault();
          openQuickView(selection.ids.has(card) ? card : null, card);
        } else if (!on && selection.ids.size > 0) {
          event.preventDefault();
          openQuickView(selection.last);
        }
      } else if (hasCtrl(event) && key === "a" && !event.shiftKey && !event.altKey) {
        event.preventDefault();
        const asked = filtersNow.current;
        api.getBookmarkIds(asked, sort).then(
          (ids) => filtersNow.current === asked && selection.add(ids),
          (error: unknown) => shell.say(errorText(t, error), true),
        );
      } else if (event.key.startsWith("Arrow") && !event.altKey && !hasCtrl(event) && items.length > 0) {
        const next = neighbour(rowsNow.current, cursor, event.key, geo.columns);
        if (next === null) return;
        event.preventDefault();
        focusCard(next);
      } else if (event.key === "Enter" && current && onCardItself(event.target)) {
        event.preventDefault();
        follow(current);
      } else if ((event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) && current) {
        event.preventDefault();
        const box = scroller.current?.querySelector(`[data-card="${current.id}"]`)?.getBoundingClientRect();
        openMenu(current, box?.left ?? 0, box?.bottom ?? 0);
      } else if (event.key === "Delete" && selection.ids.size > 0 && !busy) {
        event.preventDefault();
        if (trashView) setConfirm({ kind: "purgeMany", ids: [...selection.ids] });
        else runBulk({ action: "trash" }, [...selection.ids]);
      } else if (key === "e" && !hasCtrl(event) && !event.altKey && selection.last !== null && !trashView) {
        event.preventDefault();
        shell.setEditing(selection.last);
      } else if (event.key === "Escape" && selection.ids.size > 0) {
        event.preventDefault();
        selection.clear();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const section = sectionOf(filters, (id) => shell.collections.find((c) => c.id === id)?.name);
  const title = section.key ? t(section.key) : (section.name ?? "");
  const slowLoad = useHeldFor(list.loading, PLACEHOLDER_AFTER_MS);
  const count = sectionCount(shell.counts, section.count, filters.collectionId, shell);
  const narrowed = isNarrowed(filters);
  const loadedFavorite = useLoadedValue(
    shown,
    (items) => {
      if (selection.ids.size === 0 || !items) return false;
      // One pass over the loaded list: a selection can hold every bookmark of the library, and a
      // search of the list for each of them would take the page down. A bookmark's first place counts.
      const seen = new Set<number>();
      for (const b of items) {
        if (!selection.ids.has(b.id) || seen.has(b.id)) continue;
        if (!b.is_favorite) return false;
        seen.add(b.id);
      }
      return seen.size === selection.ids.size;
    },
  );
  const allFavorite = askedFavorite ?? loadedFavorite;
  const allReading = selectedIds.length > 0 && filters.onlyReading;
  const editingId = shell.nav.editing;
  const editing = useLoadedValue(shown, (items) => (editingId === null ? undefined : items?.find((b) => b.id === editingId)));
  const menuId = menu?.id;
  const menuBookmark = useLoadedValue(shown, (items) => (menuId === undefined ? undefined : items?.find((b) => b.id === menuId)));
  const inboxFirst = useLoadedValue(shown, (items) => (items ?? []).slice(0, 3), sameItems);

  const revealPending = () => {
    list.reveal();
    void scroller.current?.scrollTo({ top: 0 });
  };

  const menuEntries = (b: Bookmark): MenuEntry[] => {
    if (b.deleted_at !== null)
      return [
        { label: t("trash.restore"), run: () => actions.restore(b) },
        { label: t("card.openInBrowser"), run: () => actions.open(b) },
        { label: t("card.copyLink"), key: "Ctrl+C", run: () => actions.copy(b) },
        { label: t("trash.deleteForever"), key: "Del", danger: true, run: () => setConfirm({ kind: "purge", bookmark: b }) },
      ];
    const inReading = b.reading_at !== null || b.read_at !== null;
    return [
      { label: t("card.openInBrowser"), key: "Enter", run: () => actions.open(b) },
      { label: t("card.copyLink"), key: "Ctrl+C", run: () => actions.copy(b) },
      { label: t("card.edit"), key: "E", run: () => shell.setEditing(b.id) },
      { label: t(b.is_favorite ? "card.unfavorite" : "card.favorite"), key: "F", run: () => actions.favorite(b) },
      { label: t(b.reading_at !== null ? "card.fromReading" : "card.toReading"), key: "R", run: () => actions.reading(b) },
      ...(inReading ? [{ label: t(b.read_at !== null ? "card.markUnread" : "card.markRead"), run: () => actions.read(b) }] : []),
      {
        label: t(b.offline_at ? "card.removeOffline" : "card.saveOffline"),
        key: "O",
        run: () => (b.offline_at ? actions.removeOffline(b) : actions.saveOffline(b)),
      },
      { label: t("card.moveTo"), keep: true, run: () => setMenu((m) => m && { ...m, moving: true }) },
      { label: t("card.addTag"), run: () => shell.setEditing(b.id) },
      { label: t("card.refresh"), run: () => actions.refresh(b) },
      { label: t("card.delete"), key: "Del", danger: true, run: () => actions.trash(b) },
    ];
  };
  const moveEntries = (b: Bookmark): MenuEntry[] => [
    { label: t("card.noCollection"), current: b.collection_id === null, run: () => actions.move(b, null) },
    ...shell.collections.filter((c) => foldForMatch(c.name).includes(foldForMatch(moveFind.trim()))).map((c) => ({
      label: c.name,
      current: b.collection_id === c.id,
      run: () => actions.move(b, c.id),
    })),
  ];

  // One set of handlers for every card, so a card re-renders only when its own bookmark or state changes.
  const cardHandlers = useLatestMethods<CardHandlers>({
    select: (b, index, event) => {
      setCursor(index);
      selection.click(b.id, shown.items().map((x) => x.id), { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey });
    },
    follow,
    menu: openMenu,
    read: (b) => openQuickView(selection.ids.has(b.id) ? b.id : null, b.id),
    filterDomain: (b) => shell.changeFilters({ domain: b.domain }),
    filterTag: (tag) => shell.changeFilters({ tag }),
    favorite: (b) => actions.favorite(b),
    restore: (b) => actions.restore(b),
    saveOffline: (b) => actions.saveOffline(b),
    open: (b) => actions.open(b),
  });
  return (
    <section className="relative flex min-h-0 flex-1 flex-col" data-testid="library-view" data-view={view}>
      {CARD_ICONS}
      <div className="zq-toolbar-glass flex items-center gap-3 border-b border-line px-5 py-3">
        <h1 className="min-w-0 truncate text-xl font-semibold" data-testid="section-title">
          {title}
        </h1>
        <span className="text-sm tabular-nums text-meta" aria-live={narrowed ? "polite" : undefined} data-testid="section-count">
          {narrowed ? t("toolbar.found", { found: list.total, total: count }) : count}
        </span>
        <FilterChips />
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
        <div className="ml-auto flex items-center gap-1" role="group" aria-label={t("toolbar.layout")}>
          {VIEWS.map((v) => (
            <button
              key={v}
              type="button"
              data-testid={`view-${v}`}
              aria-pressed={view === v}
              aria-label={t(VIEW_TEXT[v])}
              title={t(VIEW_TEXT[v])}
              onClick={() => shell.setView(v)}
              className={`rounded-md p-1.5 ${view === v ? "bg-hover text-ink" : "text-icon hover:text-ink"}`}
            >
              {VIEW_ICONS[v]}
            </button>
          ))}
        </div>
        {!trashView && !filters.onlyReading && (
          <select
            aria-label={t("toolbar.sort")}
            data-testid="sort"
            value={sort}
            onChange={(e) => shell.setSort(e.target.value as (typeof SORTS)[number])}
            className="rounded-lg bg-well px-2 py-1.5 text-sm"
          >
            {SORTS.map((s) => (
              <option key={s} value={s}>
                {t(`sort.${s}`)}
              </option>
            ))}
          </select>
        )}
        <MoreMenu />
        <label className="flex w-72 items-center gap-2 rounded-lg bg-well px-2.5 py-1.5">
          {SEARCH_ICON}
          <input
            data-search-field
            type="search"
            aria-label={t("toolbar.searchLabel")}
            placeholder={t("toolbar.searchPlaceholder")}
            value={searchText}
            onChange={(event) => {
              setSearchText(event.target.value);
              // While an input method composes, the text is applied when the composition ends.
              if (!(event.nativeEvent as InputEvent).isComposing) shell.changeFilters({ search: event.target.value });
            }}
            onCompositionEnd={(event) => shell.changeFilters({ search: event.currentTarget.value })}
            onKeyDown={(event) => {
              if (event.key !== "Escape" || event.nativeEvent.isComposing) return;
              if (searchText !== "") {
                event.stopPropagation();
                setSearchText("");
                shell.changeFilters({ search: "" });
              } else event.currentTarget.blur();
            }}
            className="min-w-0 flex-1 bg-transparent text-md outline-none placeholder:text-subtle"
          />
        </label>
      </div>
      <SubCollections />
      <InboxPill first={inboxFirst} />
      {trashView && loadedAny && (
        <div className="flex items-center gap-3 border-b border-line px-5 py-2 text-sm text-muted" data-testid="trash-note">
          <span className="flex-1">{t("trash.note")}</span>
          <button
            type="button"
            className="rounded-lg px-2 py-1 font-medium text-danger hover:bg-hover"
            onClick={() => setConfirm({ kind: "empty", count: shell.counts.trash || shown.items().length })}
          >
            {t("trash.empty")}
          </button>
        </div>
      )}
      {(list.error ?? shell.catalogError) !== null && (
        <div role="alert" className="flex items-center gap-3 border-b border-line px-5 py-2 text-sm" data-testid="list-error">
          <span>{errorText(t, list.error ?? shell.catalogError)}</span>
          <button
            type="button"
            className="underline"
            onClick={() => {
              list.reload();
              shell.refreshLibrary();
            }}
          >
            {t("common.retry")}
          </button>
        </div>
      )}
      <div className="relative flex min-h-0 flex-1" {...intake.handlers}>
        {intake.veil && (
          <div
            data-testid="drop-veil"
            className="pointer-events-none absolute inset-3 z-20 flex flex-col items-center justify-center rounded-2xl border-2 border-dashed border-accent bg-raised/90"
          >
            <p className="text-lg font-semibold">{t("add.dropTitle")}</p>
            <p className="mt-1 text-sm text-muted">{intake.veilText}</p>
          </div>
        )}
        <div
          ref={scroller}
          className="min-h-0 flex-1 overflow-y-auto px-5 py-3"
          data-testid="card-list"
          onPointerDown={pointer.onPointerDown}
        >
          {slowLoad ? (
            <Placeholders geo={geo} />
          ) : loadedAny === null ? (
            <p className="text-sm text-muted">{t("library.loading")}</p>
          ) : !loadedAny ? (
            list.loading ? null : <EmptyList filters={filters} section={title} />
          ) : (
            <ListBody
              shown={shown}
              rowsNow={rowsNow}
              starts={list.starts}
              sizes={sizes}
              scroller={scroller}
              content={content}
              control={control}
              geo={geo}
              selected={selection.ids}
              cursor={cursor}
              on={cardHandlers}
              t={t}
              roomAtEnd={selection.ids.size > 0 ? SELECTION_ROOM : 0}
              band={pointer.band}
              loadMore={list.loadMore}
            />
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
            <div className="flex flex-wrap items-center gap-3 text-sm">
              <span className="font-medium" data-testid="selected-count">
                {t("selection.selected", { count: selectedIds.length })}
              </span>
              {trashView ? (
                <>
                  <button type="button" disabled={busy} onClick={() => runBulk({ action: "restore" }, selectedIds)}>
                    {t("trash.restore")}
                  </button>
                  <ExportChoice ids={selectedIds} disabled={busy} />
                  <button
                    type="button"
                    className="text-danger"
                    disabled={busy}
                    onClick={() => setConfirm({ kind: "purgeMany", ids: selectedIds })}
                  >
                    {t("trash.deleteForever")}
                  </button>
                </>
              ) : (
                <>
                  <button type="button" data-testid="selection-read" onClick={() => openQuickView(selection.last)}>
                    {t("selection.read")}
                  </button>
                  <select
                    aria-label={t("selection.move")}
                    data-testid="selection-move"
                    disabled={busy}
                    value=""
                    onChange={(e) => {
                      if (e.target.value === "new") return startNewCollection(selectedIds);
                      const id = e.target.value === "none" ? null : Number(e.target.value);
                      const name = shell.collections.find((c) => c.id === id)?.name ?? "";
                      runBulk({ action: "move", collection_id: id }, selectedIds, name);
                    }}
                    className="rounded-md bg-well px-1.5 py-0.5"
                  >
                    <option value="" disabled>
                      {t("selection.move")}
                    </option>
                    <option value="none">{t("card.noCollection")}</option>
                    {shell.collections.map((c) => (
                      <option key={c.id} value={c.id}>
                        {c.name}
                      </option>
                    ))}
                    <option value="new">{t("selection.newCollection")}</option>
                  </select>
                  <TagPicker
                    tags={shell.tags}
                    disabled={busy}
                    onPick={(name) => runBulk({ action: "tag", name }, selectedIds, cutName(name))}
                  />
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => runBulk({ action: "favorite", favorite: !allFavorite }, selectedIds)}
                  >
                    {t(allFavorite ? "selection.unfavoriteName" : "selection.favorite")}
                  </button>
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => runBulk({ action: "reading", reading: !allReading }, selectedIds)}
                  >
                    {t(allReading ? "selection.fromReading" : "selection.toReading")}
                  </button>
                  {filters.onlyReading && (
                    <button type="button" disabled={busy} onClick={() => runBulk({ action: "finish" }, selectedIds)}>
                      {t("selection.finish")}
                    </button>
                  )}
                  <button type="button" disabled={busy} data-testid="selection-refresh" onClick={() => void refreshPreviews(selectedIds)}>
                    {t("selection.refresh")}
                  </button>
                  <ExportChoice ids={selectedIds} disabled={busy} />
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
          {selectedIds.length > 0 && hidden > 0 && (
            <p className="mt-1 text-xs text-muted" data-testid="selection-hidden">
              {t(isNarrowed(filters) ? "selection.hiddenBySearch" : "selection.hiddenElsewhere", {
                hidden,
                total: selectedIds.length,
              })}
            </p>
          )}
        </div>
      )}
      {quick && quickBookmarks.length > 0 && (
        <QuickView
          bookmarks={quickBookmarks}
          at={Math.min(quick.at, quickBookmarks.length - 1)}
          actions={actions}
          onMove={(at) => {
            setQuick({ ids: quickBookmarks.map((b) => b.id), at });
            const id = quickBookmarks[at]?.id;
            if (id !== undefined) selection.setLast(id);
          }}
          onClose={() => setQuick(null)}
        />
      )}
      {pointer.drag && (
        <div
          data-testid="drag-ghost"
          className="pointer-events-none fixed z-50 rounded-lg bg-ink-btn px-2.5 py-1 text-sm text-on-ink-btn shadow-menu"
          style={{ left: pointer.drag.x + 12, top: pointer.drag.y + 12 }}
        >
          {t("drag.count", { count: pointer.drag.count })}
          {pointer.drag.label && <span className="ml-2 opacity-80">→ {pointer.drag.label}</span>}
        </div>
      )}
      {menu && menuBookmark && (
        <PopupMenu
          menu={menu}
          testId="card-menu"
          entries={menu.moving ? moveEntries(menuBookmark) : menuEntries(menuBookmark)}
          search={menu.moving ? { label: t("card.findCollection"), value: moveFind, onChange: setMoveFind } : undefined}
          onClose={(restore) => {
            setMenu(null);
            if (restore) scroller.current?.querySelector<HTMLElement>(`[data-card="${menu.id}"]`)?.focus();
          }}
        />
      )}
      {confirm && (
        <Modal
          label={t(confirm.kind === "purge" ? "confirm.deleteForever" : "confirm.emptyTrash")}
          onClose={() => setConfirm(null)}
          testId="confirm"
        >
          <h2 className="text-lg font-semibold">{t(confirm.kind === "purge" ? "confirm.deleteForever" : "confirm.emptyTrash")}</h2>
          <p className="mt-3 text-md text-muted">
            {confirm.kind === "purge"
              ? t("confirm.deleteForeverText", { title: cutName(confirm.bookmark.title || confirm.bookmark.url) })
              : t("confirm.emptyTrashText", { count: confirm.kind === "empty" ? confirm.count : confirm.ids.length })}
          </p>
          <div className="mt-5 flex justify-end gap-2">
            <button type="button" className={BUTTON} autoFocus onClick={() => setConfirm(null)}>
              {t("common.cancel")}
            </button>
            <button type="button" className={DANGER} onClick={purge}>
              {t("confirm.deleteForeverButton")}
            </button>
          </div>
        </Modal>
      )}
    </section>
  );
}

type BodyProps = Omit<Parameters<typeof CardList>[0], "rows"> & {
  shown: LoadedStore;
  rowsNow: RefObject<readonly Entry[]>;
  starts: string[] | null;
  sizes: ReturnType<typeof groupSizes>;
};

// The part of the page that follows each loaded page: the rows and the windowed list. The page
// around it does not render again when a page is appended.
function ListBody({ shown, rowsNow, starts, sizes, loadMore, ...props }: BodyProps) {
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

function ExportChoice({ ids, disabled }: { ids: number[]; disabled: boolean }) {
  const t = remembered(useTranslation().t);
  const exportAs = useExport();
  return (
    <select
      aria-label={t("selection.export")}
      data-testid="selection-export"
      disabled={disabled}
      value=""
      onChange={(e) => exportAs(e.target.value as ExportFormat, ids)}
      className="rounded-md bg-well px-1.5 py-0.5"
    >
      <option value="" disabled>
        {t("selection.export")}
      </option>
      <option value="html">{t("more.exportHtml")}</option>
      <option value="json">{t("more.exportJson")}</option>
      <option value="csv">{t("more.exportCsv")}</option>
    </select>
  );
}
