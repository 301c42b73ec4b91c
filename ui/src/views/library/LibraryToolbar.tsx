// The library pane's toolbar: the section's title and count, the layout, sort and search.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ArrowUp, BookOpen, Grid3x3, LayoutGrid, List, Search } from "lucide-react";
import { serves } from "../../ipc/serving";
import { remembered } from "../../i18n/remembered";
import { useNavigation } from "../../shell/navigationContext";
import { isNarrowed } from "../../shell/navigation";
import { SORTS, VIEWS, type View } from "../../shell/prefs";
import { FilterChips, MoreMenu } from "./ToolbarExtras";
import { BundleChip } from "../bundle/BundleDialog";

// Made once: an unchanged element is not drawn again when the page draws for a newly loaded page.
const VIEW_ICONS: Record<View, ReactNode> = {
  grid: <LayoutGrid size={15} aria-hidden />,
  dense: <Grid3x3 size={15} aria-hidden />,
  list: <List size={15} aria-hidden />,
};
const SEARCH_ICON = <Search size={15} className="text-icon" aria-hidden />;
const VIEW_TEXT: Record<View, string> = { grid: "toolbar.grid", dense: "toolbar.denseGrid", list: "toolbar.list" };

interface ToolbarProps {
  title: string;
  /** The section's count, and how many of them the search or narrowing finds. */
  count: number;
  found: number | null;
  /** Bookmarks that arrived while the list was scrolled down. */
  pending: number;
  revealPending: () => void;
  /** Opens reading mode; missing when there is nothing to read here. */
  read?: () => void;
}

export function LibraryToolbar({ title, count, found, pending, revealPending, read }: ToolbarProps) {
  const t = remembered(useTranslation().t);
  const navigation = useNavigation();
  const { filters, sort, view } = navigation.nav;
  const trashView = filters.onlyTrash;
  const narrowed = isNarrowed(filters);
  const [searchText, setSearchText] = useState(filters.search);
  useEffect(() => setSearchText(filters.search), [filters.search]);
  return (
    <div className="zq-toolbar-glass flex items-center gap-3 border-b border-line px-5 py-3">
      {/* The section's name keeps its full width; only a long collection name is cut, and the
          search field gives way first on a narrow window. */}
      <h1 className="max-w-[40%] shrink-0 truncate text-xl font-semibold" data-testid="section-title">
        {title}
      </h1>
      <span className="text-sm tabular-nums text-meta" aria-live={narrowed ? "polite" : undefined} data-testid="section-count">
        {narrowed ? t("toolbar.found", { found: found, total: count }) : count}
      </span>
      <FilterChips />
      <BundleChip />
      {pending > 0 && (
        <button
          type="button"
          data-testid="new-chip"
          onClick={revealPending}
          className="flex items-center gap-1 rounded-full bg-accent px-2.5 py-0.5 text-sm text-on-accent"
        >
          <ArrowUp size={13} aria-hidden />
          {t("library.newBookmarks", { count: pending })}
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
            onClick={() => navigation.setView(v)}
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
          onChange={(e) => navigation.setSort(e.target.value as (typeof SORTS)[number])}
          className="rounded-lg bg-well px-2 py-1.5 text-sm"
        >
          {SORTS.map((s) => (
            <option key={s} value={s}>
              {t(`sort.${s}`)}
            </option>
          ))}
        </select>
      )}
      {read && serves("fetch_reader_page") && (
        <button
          type="button"
          data-testid="reading-mode-open"
          onClick={read}
          className="flex items-center gap-1.5 rounded-lg px-2 py-1.5 text-sm text-icon hover:bg-hover hover:text-ink"
        >
          <BookOpen size={15} aria-hidden />
          {t("readingMode.read")}
        </button>
      )}
      <MoreMenu />
      <label className="flex w-72 min-w-0 items-center gap-2 rounded-lg bg-well px-2.5 py-1.5">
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
            if (!(event.nativeEvent as InputEvent).isComposing) navigation.changeFilters({ search: event.target.value });
          }}
          onCompositionEnd={(event) => navigation.changeFilters({ search: event.currentTarget.value })}
          onKeyDown={(event) => {
            if (event.key !== "Escape" || event.nativeEvent.isComposing) return;
            if (searchText !== "") {
              event.stopPropagation();
              setSearchText("");
              navigation.changeFilters({ search: "" });
            } else event.currentTarget.blur();
          }}
          className="min-w-0 flex-1 bg-transparent text-md outline-none placeholder:text-subtle"
        />
      </label>
    </div>
  );
}
