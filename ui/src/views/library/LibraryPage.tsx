// The library pane: the toolbar, the windowed list of bookmarks, the selection and its bulk changes.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { remembered } from "../../i18n/remembered";
import { api } from "../../ipc/client";
import type { Bookmark, Counts } from "../../ipc/records";
import { errorReason, errorText } from "../../i18n/errors";
import { useLatestMethods } from "../../lib/useLatest";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue, type Catalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { sectionOf } from "../../shell/navigation";
import { openLinksIn } from "../../shell/prefs";
import { middleOf, type Point } from "../../lib/motion";
import { onRestored } from "../../shell/libraryRestored";
import { EditorPane } from "./Editor";
import { QuickView } from "./QuickView";
import { ReadingMode } from "../../reading/ReadingMode";
import type { QueueSource } from "../../reading/useReadingQueue";
import { serves } from "../../ipc/serving";
import { InboxPill, SubCollections } from "./ToolbarExtras";
import { EmptyList, Placeholders, PLACEHOLDER_AFTER_MS, useHeldFor } from "./EmptyList";
import { bulkFailure, bulkSuccess, type BulkChange } from "./bulk";
import { CardIcons, type CardHandlers } from "./Cards";
import { type ListVirtualizer } from "./CardList";
import { CardMenu, type CardMenuPlace } from "./CardMenu";
import { geometry, groupSizes, neighbour, type Entry } from "./layout";
import { LibraryToolbar } from "./LibraryToolbar";
import { ListBody } from "./ListBody";
import { sameItems, useLoadedValue } from "./loadedStore";
import { PurgeConfirm, type Confirm } from "./PurgeConfirm";
import { SelectionBar, type BulkFailure } from "./SelectionBar";
import { undoFor } from "./undo";
import { scrolledBeyond, useBookmarkList } from "./useBookmarkList";
import { useCardActions } from "./useCardActions";
import { useLibraryKeys } from "./useLibraryKeys";
import { useSelection } from "./useSelection";
import { useListPointer, type DropTarget } from "./useListPointer";
import { openDraft, suggestName } from "./newCollectionDraft";
import "./NewCollectionField";
import { useLinkIntake } from "../adding/useLinkIntake";
import "../adding/AddDialog";
import "../transfer/ImportDialog";
import "../transfer/RestoreDialog";
import "../transfer/BackupDialog";
import "../lists/ListFileDialog";
import { addBookmarksToBundle, BundleTray, composerServed } from "../bundle/BundleDialog";

const SELECTION_ROOM = 120;
const FAVORITE_ASK_MS = 150;
const HIDDEN_ASK_MS = 150;
const PADDING_X = 40;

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

const CARD_ICONS = <CardIcons />;

function sectionCount(catalogue: Catalogue, field: string, collection: number | null, onlyCollection: boolean): number {
  const counts = catalogue.counts;
  if (field !== "collection") return (counts[field as keyof Counts] as number) ?? 0;
  const own = (id: number) => catalogue.collections.find((c) => c.id === id)?.count ?? 0;
  if (collection === null) return 0;
  if (onlyCollection) return own(collection);
  const below = (id: number): number =>
    own(id) + catalogue.collections.filter((c) => c.parent_id === id).reduce((n, c) => n + below(c.id), 0);
  return below(collection);
}

export function LibraryPage() {
  const t = remembered(useTranslation().t);
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const { filters, sort, scrollToken, view } = navigation.nav;
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const scrolledDown = useCallback(() => scrolledBeyond(scroller.current), []);
  const selection = useSelection(filters.onlyTrash);
  const list = useBookmarkList(filters, sort, catalogue.collections, scrolledDown, selection.drop);
  const actions = useCardActions();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<BulkFailure | null>(null);
  const [menu, setMenu] = useState<CardMenuPlace | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [cursor, setCursor] = useState<number | null>(null);
  const shown = list.shown;
  // Whether anything is loaded (null: not yet); a new page does not change it.
  const loadedAny = useLoadedValue(shown, (items) => (items === null ? null : items.length > 0));
  // Bookmarks changed, added or removed, or a new list: what the program said about them may be out of date.
  const listChanges = useLoadedValue(shown, () => shown.snapshot().changes);
  const trashView = filters.onlyTrash;
  const intake = useLinkIntake(menu !== null || confirm !== null);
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
  useEffect(() => onRestored(clear), [clear]);

  const width = useContentWidth(scroller);
  // The docked editor takes room from the list, which then lays out as in a narrow window.
  const compact = navigation.narrow || (navigation.wide && navigation.nav.editing !== null);
  const geo = useMemo(() => geometry(view, width, compact), [view, width, compact]);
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
      notices.notify(null);
      api.bulkUpdate(ids, change).then(
        (answer: unknown) => {
          setBusy(false);
          if (change.action === "trash" || change.action === "restore") {
            selection.clear();
            if (navigation.nav.editing !== null && ids.includes(navigation.nav.editing)) navigation.setEditing(null);
          }
          if ((answer as { collection?: unknown } | null)?.collection) catalogue.refreshLibrary();
          notices.say(bulkSuccess(t, change, ids.length, name), false, undoFor(notices, t, answer));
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
    [selection, catalogue, navigation, notices, t],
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
        if (navigation.narrow) navigation.setSurface("selectionCollection");
      },
      (error: unknown) => notices.say(errorText(t, error), true),
    );
  };

  const dropOn = (target: DropTarget) => {
    const ids = [...selection.ids];
    if (target.kind === "collection")
      runBulk({ action: "move", collection_id: target.id }, ids, catalogue.collections.find((c) => c.id === target.id)?.name ?? "");
    else if (target.kind === "tag") runBulk({ action: "tag", name: target.name }, ids, target.name);
    else if (target.kind === "favorites") runBulk({ action: "favorite", favorite: true }, ids);
    else if (target.kind === "reading") runBulk({ action: "reading", reading: true }, ids);
    else if (target.kind === "trash") runBulk({ action: "trash" }, ids);
    else if (target.kind === "bundle") void addToBundle(ids);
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
        notices.say(already ? t("notice.previewsAlready", { done: run.done ?? 0, total: run.total ?? 0 }) : t("notice.previewsStarted"));
      },
      (error: unknown) => notices.say(errorText(t, error), true),
    );

  // Bookmarks the list has not loaded (a selection can reach beyond it) are asked for by id.
  const addToBundle = async (ids: number[]) => {
    const wanted = new Set(ids);
    const found = new Map(list.shown.items().filter((b) => wanted.has(b.id)).map((b) => [b.id, b]));
    try {
      for (const id of ids.filter((id) => !found.has(id))) {
        const page = await api.getBookmarks({}, { id, limit: 1 });
        const b = page.items.find((x) => x.id === id);
        if (b) found.set(id, b);
      }
      const added = addBookmarksToBundle(ids.map((id) => found.get(id)).filter((b): b is Bookmark => !!b));
      notices.notify({ text: t("bundle.added", { count: added }), show: () => navigation.setSurface("bundle") });
    } catch (error) {
      notices.say(errorText(t, error), true);
    }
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

  // Reading mode: the Reading list, or from the Reading view and a card's Read, the list shown.
  const [reading, setReading] = useState<{ source: QueueSource; requested: number | null; origin: Point | null; opening: number } | null>(null);
  const openings = useRef(0);
  const sectionItems = useLoadedValue(shown, (items) => (reading?.source === "section" ? (items ?? []) : []), sameItems);
  // Reading mode grows from the button that opened it: the card's Read, else the card, else the toolbar's Read.
  const openReading = (source: QueueSource, requested: number | null) => {
    if (trashView || !serves("fetch_reader_page")) return;
    const card = requested === null ? null : scroller.current?.querySelector(`[data-card="${requested}"]`);
    const origin = card
      ? (middleOf(card.querySelector("[data-testid=card-read]")) ?? middleOf(card))
      : middleOf(document.querySelector("[data-testid=reading-mode-open]"));
    setReading({ source, requested, origin, opening: ++openings.current });
  };

  const focusCard = (index: number) => {
    setCursor(index);
    const row = rowsNow.current.findIndex((e) => e.kind === "row" && index >= e.first && index < e.first + e.items.length);
    if (row >= 0) control.current?.scrollToIndex(row, { align: "auto" });
    requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`[data-card="${shown.items()[index]?.id}"]`)?.focus());
  };
  // Following a bookmark opens it where the settings say; the trash and a program without the reader open the browser.
  const follow = (b: Bookmark) =>
    openLinksIn() === "reader" && !trashView && serves("fetch_reader_page") ? openReading("section", b.id) : actions.open(b);
  const openMenu = (b: Bookmark, left: number, top: number) => {
    setMenu({ id: b.id, left, top, moving: false });
  };

  useLibraryKeys({
    blocked:
      navigation.nav.surface !== null ||
      navigation.menuOpen ||
      navigation.nav.editing !== null ||
      !!menu ||
      !!confirm ||
      !!quick ||
      !!reading,
    trashView,
    busy,
    selection,
    items: () => shown.items(),
    cursor,
    neighbour: (key) => neighbour(rowsNow.current, cursor, key, geo.columns),
    moveTo: (index, extend) => {
      focusCard(index);
      const items = shown.items();
      const b = items[index];
      if (b) selection.click(b.id, items.map((x) => x.id), { toggle: false, range: extend });
    },
    quickView: openQuickView,
    selectAll: () => {
      const asked = filtersNow.current;
      api.getBookmarkIds(asked, sort).then(
        (ids) => filtersNow.current === asked && selection.add(ids),
        (error: unknown) => notices.say(errorText(t, error), true),
      );
    },
    follow,
    openMenu: (b) => {
      const box = scroller.current?.querySelector(`[data-card="${b.id}"]`)?.getBoundingClientRect();
      openMenu(b, box?.left ?? 0, box?.bottom ?? 0);
    },
    trash: (ids) => runBulk({ action: "trash" }, ids),
    purge: (ids) => setConfirm({ kind: "purgeMany", ids }),
    edit: (id) => navigation.setEditing(id),
  });

  const section = sectionOf(filters, (id) => catalogue.collections.find((c) => c.id === id)?.name);
  const title = section.key ? t(section.key) : (section.name ?? "");
  const slowLoad = useHeldFor(list.loading, PLACEHOLDER_AFTER_MS);
  const count = sectionCount(catalogue, section.count, filters.collectionId, filters.onlyCollection);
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
  const editingId = navigation.nav.editing;
  const editingLoaded = useLoadedValue(shown, (items) => (editingId === null ? undefined : items?.find((b) => b.id === editingId)));
  // The editor stays open on its bookmark when the list no longer shows it (another section, a
  // search that hides it): unsaved edits never vanish with the card. A bookmark the list has not
  // loaded at all (opened from the add dialog) is asked for by id.
  const [editingHeld, setEditingHeld] = useState<Bookmark | null>(null);
  useEffect(() => {
    if (editingId === null) return setEditingHeld(null);
    if (editingLoaded) return setEditingHeld(editingLoaded);
    let current = true;
    if (editingHeld?.id !== editingId)
      api.getBookmarks({}, { id: editingId, limit: 1 }).then(
        (page) => current && setEditingHeld(page.items.find((b) => b.id === editingId) ?? null),
        () => {},
      );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editingId, editingLoaded]);
  const editing = editingLoaded ?? (editingHeld?.id === editingId ? editingHeld : undefined);
  const menuId = menu?.id;
  const menuBookmark = useLoadedValue(shown, (items) => (menuId === undefined ? undefined : items?.find((b) => b.id === menuId)));
  const inboxFirst = useLoadedValue(shown, (items) => (items ?? []).slice(0, 3), sameItems);

  const revealPending = () => {
    list.reveal();
    void scroller.current?.scrollTo({ top: 0 });
  };

  // One set of handlers for every card, so a card re-renders only when its own bookmark or state changes.
  const cardHandlers = useLatestMethods<CardHandlers>({
    select: (b, index, event) => {
      setCursor(index);
      selection.click(b.id, shown.items().map((x) => x.id), { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey });
    },
    follow,
    menu: openMenu,
    read: (b) => (serves("fetch_reader_page") ? openReading("section", b.id) : openQuickView(selection.ids.has(b.id) ? b.id : null, b.id)),
    filterDomain: (b) => navigation.changeFilters({ domain: b.domain }),
    filterTag: (tag) => navigation.changeFilters({ tag }),
    favorite: (b) => actions.favorite(b),
    restore: (b) => actions.restore(b),
    saveOffline: (b) => actions.saveOffline(b),
    open: (b) => actions.open(b),
  });
  return (
    <section className="relative flex min-h-0 flex-1 flex-col" data-testid="library-view" data-view={view}>
      {CARD_ICONS}
      <LibraryToolbar
        title={title}
        count={count}
        found={list.total}
        pending={list.pending.length}
        revealPending={revealPending}
        read={
          trashView || (filters.onlyReading ? !loadedAny : catalogue.counts.reading === 0)
            ? undefined
            : () => openReading(filters.onlyReading ? "section" : "reading", null)
        }
      />
      <SubCollections />
      <InboxPill first={inboxFirst} />
      {trashView && loadedAny && (
        <div className="flex items-center gap-3 border-b border-line px-5 py-2 text-sm text-muted" data-testid="trash-note">
          <span className="flex-1">{t("trash.note")}</span>
          <button
            type="button"
            className="rounded-lg px-2 py-1 font-medium text-danger hover:bg-hover"
            onClick={() => setConfirm({ kind: "empty", count: catalogue.counts.trash || shown.items().length })}
          >
            {t("trash.empty")}
          </button>
        </div>
      )}
      {(list.error ?? catalogue.catalogError) !== null && (
        <div role="alert" className="flex items-center gap-3 border-b border-line px-5 py-2 text-sm" data-testid="list-error">
          <span>{errorText(t, list.error ?? catalogue.catalogError)}</span>
          <button
            type="button"
            className="underline"
            onClick={() => {
              list.reload();
              catalogue.refreshLibrary();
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
        {editing && <EditorPane key={editing.id} bookmark={editing} onClose={() => navigation.setEditing(null)} />}
      </div>
      <SelectionBar
        ids={selectedIds}
        failure={failure}
        busy={busy}
        allFavorite={allFavorite}
        allReading={allReading}
        hidden={hidden}
        run={runBulk}
        newCollection={startNewCollection}
        read={() => openQuickView(selection.last)}
        refreshPreviews={(ids) => void refreshPreviews(ids)}
        purgeMany={(ids) => setConfirm({ kind: "purgeMany", ids })}
        {...(composerServed() ? { addToBundle: (ids: number[]) => void addToBundle(ids) } : {})}
        clear={selection.clear}
      />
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
          onClose={() => {
            const id = quickBookmarks[Math.min(quick.at, quickBookmarks.length - 1)]?.id;
            setQuick(null);
            requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`[data-card="${id}"]`)?.focus());
          }}
        />
      )}
      {reading && (
        <ReadingMode
          key={reading.opening}
          source={reading.source}
          requested={reading.requested}
          section={sectionItems}
          loadMore={list.loadMore}
          origin={reading.origin}
          onClose={() => {
            const id = reading.requested;
            // Its closing ends after a moment: a reading mode opened meanwhile stays open.
            setReading((now) => (now?.opening === reading.opening ? null : now));
            if (id !== null) requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`[data-card="${id}"]`)?.focus());
          }}
        />
      )}
      {pointer.drag && composerServed() && <BundleTray />}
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
        <CardMenu
          key={`${menu.id}:${menu.left}:${menu.top}`}
          place={menu}
          bookmark={menuBookmark}
          actions={actions}
          onMoving={() => setMenu((m) => m && { ...m, moving: true })}
          onPurge={(b) => setConfirm({ kind: "purge", bookmark: b })}
          {...(composerServed() ? { onAddToBundle: (b: Bookmark) => void addToBundle([b.id]) } : {})}
          onClose={(restore) => {
            setMenu(null);
            if (restore) scroller.current?.querySelector<HTMLElement>(`[data-card="${menu.id}"]`)?.focus();
          }}
        />
      )}
      {confirm && (
        <PurgeConfirm
          confirm={confirm}
          purgeOne={actions.purge}
          onPurgedMany={selection.clear}
          onEmptied={list.reload}
          onClose={() => setConfirm(null)}
        />
      )}
    </section>
  );
}
