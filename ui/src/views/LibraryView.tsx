// The library pane: the section's title and search, and its bookmarks as cards in a windowed list.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Search, Star } from "lucide-react";
import { api } from "../ipc/client";
import type { Bookmark, ChangeEvent, Counts } from "../ipc/records";
import { RevisionBook } from "../ipc/revisions";
import { useShell } from "../shell/context";
import { isNarrowed, sectionOf } from "../shell/navigation";

const CARD_HEIGHT = 96;
const PAGE_SIZE = 100;

function sectionCount(counts: Counts, field: string, collection: number | null, shell: ReturnType<typeof useShell>): number {
  if (field !== "collection") return (counts[field as keyof Counts] as number) ?? 0;
  const own = (id: number) => shell.collections.find((c) => c.id === id)?.count ?? 0;
  if (collection === null) return 0;
  if (shell.nav.filters.onlyCollection) return own(collection);
  const below = (id: number): number =>
    own(id) + shell.collections.filter((c) => c.parent_id === id).reduce((n, c) => n + below(c.id), 0);
  return below(collection);
}

function Card({ bookmark }: { bookmark: Bookmark }) {
  const { t } = useTranslation();
  return (
    <article
      data-card={bookmark.id}
      className="flex h-[84px] items-center gap-3 rounded-xl border border-line bg-card px-3 shadow-1"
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

export function LibraryView() {
  const { t } = useTranslation();
  const shell = useShell();
  const { filters, sort, scrollToken } = shell.nav;
  const [items, setItems] = useState<Bookmark[] | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const fetchNumber = useRef(0);
  const revisions = useMemo(() => new RevisionBook(), []);

  const load = useCallback(() => {
    const mine = ++fetchNumber.current;
    api.getBookmarks(filters, { sort, limit: PAGE_SIZE }).then(
      (page) => {
        if (mine !== fetchNumber.current) return;
        revisions.saw(page.items);
        setItems(page.items);
      },
      () => mine === fetchNumber.current && setItems([]),
    );
  }, [filters, sort, revisions]);

  useEffect(load, [load]);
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
  useEffect(() => {
    const onChange = (events: ChangeEvent[]) => {
      if (events.some((event) => revisions.accept(event, items?.find((b) => b.id === event.id)))) load();
    };
    const offs = [
      api.onBookmarkChanged((event) => onChange([event])),
      api.onBookmarksChanged(onChange),
      api.onLibraryInvalidated(load),
      api.onResumed(load),
    ];
    return () => offs.forEach((off) => off());
  }, [items, load, revisions]);

  const virtualizer = useVirtualizer({
    count: items?.length ?? 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => CARD_HEIGHT,
    overscan: 6,
  });

  const section = sectionOf(filters, (id) => shell.collections.find((c) => c.id === id)?.name);
  const title = section.key ? t(section.key) : (section.name ?? "");
  const count = sectionCount(shell.counts, section.count, filters.collectionId, shell);

  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid="library-view">
      <div className="zq-toolbar-glass flex items-center gap-3 border-b border-line px-5 py-3">
        <h1 className="min-w-0 truncate text-xl font-semibold" data-testid="section-title">
          {title}
        </h1>
        <span className="text-sm tabular-nums text-meta">{count}</span>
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
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto px-5 py-3" data-testid="card-list">
        {items === null ? (
          <p className="text-sm text-muted">{t("library.loading")}</p>
        ) : items.length === 0 ? (
          <div className="mt-16 text-center">
            <p className="text-lg font-semibold">{t(isNarrowed(filters) ? "empty.search" : "empty.library")}</p>
            <p className="mt-1 text-sm text-muted">{t(isNarrowed(filters) ? "empty.searchText" : "empty.libraryText")}</p>
          </div>
        ) : (
          <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((row) => {
              const bookmark = items[row.index];
              return (
                bookmark && (
                  <div key={bookmark.id} className="absolute left-0 w-full" style={{ top: row.start, height: row.size }}>
                    <Card bookmark={bookmark} />
                  </div>
                )
              );
            })}
          </div>
        )}
      </div>
    </section>
  );
}
