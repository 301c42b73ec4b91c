// The toolbar's extras: the More menu, the chips of the open collection's sub-collections, the
// chips of the site and tag filters and the inbox pill that leads to inbox sorting.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { remembered } from "../../i18n/remembered";
import { MoreHorizontal, X } from "lucide-react";
import type { Bookmark } from "../../ipc/records";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue } from "../../shell/catalogueContext";
import { inboxText } from "../../shell/notificationItems";
import { surfaceAvailable } from "../../shell/surfaces";
import { serves } from "../../ipc/serving";
import { sortingAvailable } from "../../shell/sortingView";
import { PopupMenu, type MenuEntry } from "../../widgets/Menu";
import { Cover } from "./Cards";
import { useExport } from "./useExport";
import { useNotices } from "../../shell/notices";
import { errorText } from "../../i18n/errors";
import { addViewToBundle, composerServed } from "../bundle/BundleDialog";

/** The site and tag the list is narrowed by; pressing a chip clears its filter. */
export function FilterChips() {
  const t = remembered(useTranslation().t);
  const navigation = useNavigation();
  const { domain, tag } = navigation.nav.filters;
  const chips = [
    ...(domain !== null ? [{ key: "domain", text: t("toolbar.domainChip", { domain }), clear: { domain: null } }] : []),
    ...(tag !== null ? [{ key: "tag", text: `#${tag}`, clear: { tag: null } }] : []),
  ];
  return chips.map((chip) => (
    <button
      key={chip.key}
      type="button"
      data-testid={`filter-chip-${chip.key}`}
      onClick={() => navigation.changeFilters(chip.clear)}
      className="flex min-w-0 items-center gap-1 rounded-full bg-well px-2.5 py-0.5 text-sm text-ink hover:bg-hover"
    >
      <span className="truncate">{chip.text}</span>
      <X size={12} aria-hidden />
    </button>
  ));
}

// Made once: an unchanged element is not drawn again when the page draws for a newly loaded page.
const MORE_ICON = <MoreHorizontal size={15} aria-hidden />;

export function MoreMenu() {
  const t = remembered(useTranslation().t);
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const exportAs = useExport();
  const notices = useNotices();
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const filters = navigation.nav.filters;
  const addView = () =>
    addViewToBundle(filters, catalogue).then(
      (count) => notices.notify({ text: t("bundle.added", { count }), show: () => navigation.setSurface("bundle") }),
      (error: unknown) => notices.say(errorText(t, error), true),
    );
  const entries: MenuEntry[] = [
    ...(surfaceAvailable("importFile") ? [{ label: t("more.importFile"), run: () => navigation.setSurface("importFile") }] : []),
    ...(serves("export_library")
      ? [
          { label: t("more.exportHtml"), run: () => exportAs("html") },
          { label: t("more.exportJson"), run: () => exportAs("json") },
          { label: t("more.exportCsv"), run: () => exportAs("csv") },
        ]
      : []),
    ...(composerServed()
      ? [
          ...(filters.collectionId !== null || filters.tag !== null
            ? [{ label: t("bundle.addView"), run: () => void addView() }]
            : []),
          { label: t("bundle.open"), run: () => navigation.setSurface("bundle") },
        ]
      : []),
    { label: t("more.duplicates"), count: catalogue.counts.duplicates, run: navigation.openDuplicates },
    ...(serves("get_link_check", "start_link_check")
      ? [{ label: t("more.links"), count: catalogue.counts.links, run: navigation.openLinks }]
      : []),
  ];
  return (
    <>
      <button
        type="button"
        data-testid="more-button"
        aria-label={t("toolbar.more")}
        title={t("toolbar.more")}
        aria-haspopup="menu"
        onClick={(e) => {
          const box = e.currentTarget.getBoundingClientRect();
          setPlace({ left: box.right - 220, top: box.bottom + 4 });
        }}
        className="rounded-md p-1.5 text-icon hover:text-ink"
      >
        {MORE_ICON}
      </button>
      {place && <PopupMenu menu={place} entries={entries} testId="more-menu" onClose={() => setPlace(null)} />}
    </>
  );
}

export function SubCollections() {
  const t = remembered(useTranslation().t);
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const { collectionId, onlyCollection } = navigation.nav.filters;
  const children = collectionId === null ? [] : catalogue.collections.filter((c) => c.parent_id === collectionId);
  if (children.length === 0) return null;
  return (
    <div className="flex flex-wrap items-center gap-1.5 px-5 pt-2 text-sm" data-testid="sub-collections">
      {children.map((c) => (
        <button
          key={c.id}
          type="button"
          data-testid={`sub-collection-${c.id}`}
          onClick={() => navigation.navigate({ collectionId: c.id })}
          className="rounded-full bg-well px-2.5 py-0.5 hover:bg-hover"
        >
          {c.name}
        </button>
      ))}
      <label className="ml-auto flex items-center gap-1.5 text-muted">
        <input
          type="checkbox"
          role="switch"
          data-testid="only-collection"
          checked={onlyCollection}
          onChange={(e) => navigation.changeFilters({ onlyCollection: e.target.checked })}
        />
        {t("library.onlyCollection")}
      </label>
    </div>
  );
}

export function InboxPill({ first }: { first: readonly Bookmark[] }) {
  const t = remembered(useTranslation().t);
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const count = catalogue.counts.inbox;
  if (!navigation.nav.filters.onlyInbox || count === 0) return null;
  return (
    <div className="mx-5 mt-2 flex items-center gap-3 rounded-xl bg-well px-3 py-2 text-sm" data-testid="inbox-pill">
      <span className="flex -space-x-2" aria-hidden>
        {first.slice(0, 3).map((b) => (
          <span key={b.id} className="h-7 w-10 overflow-hidden rounded-md border border-line bg-card">
            {b.image_url ? <img src={b.image_url} alt="" className="h-full w-full object-cover" /> : <Cover bookmark={b} compact />}
          </span>
        ))}
      </span>
      <span className="min-w-0 flex-1">
        <span className="font-semibold">{t("notifications.inboxTitle", { count })}</span>{" "}
        <span className="text-muted">{inboxText(t, catalogue.counts)}</span>
      </span>
      {sortingAvailable() && (
      <button type="button" data-testid="inbox-sort" onClick={navigation.openTriage} className="rounded-lg bg-ink-btn px-2.5 py-1 font-medium text-on-ink-btn">
        {t("inbox.sort")}
      </button>
      )}
    </div>
  );
}
