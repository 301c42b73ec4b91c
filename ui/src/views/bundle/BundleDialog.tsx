// The shared-list composer: the sections gathered from the library, the list's title,
// description and author, its size as the program builds it, and saving it as a list file or
// copying it as Markdown.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ListPlus, X } from "lucide-react";
import { api } from "../../ipc/client";
import type { BundleListResult, FeedSummary } from "../../ipc/programRecords";
import type { Bookmark } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import type { Filters } from "../../ipc/query";
import { errorText } from "../../i18n/errors";
import { listFileName, listId } from "../../library/listFileName";
import { listMarkdown } from "../../library/listMarkdown";
import { LIST_CAP, readSharedList } from "../../library/sharedList";
import type { Catalogue } from "../../shell/catalogueContext";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices, type Notice } from "../../shell/notices";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { BUTTON, FIELD, Modal, PRIMARY } from "../../widgets/Modal";
import { fileOutcomeNotice } from "../library/useExport";
import { bundleDraft, bundleModel, followedTitle, itemCount, mayHoldKey, TITLE_MOST, useBundleDraft, type Draft, type DraftItem } from "./bundleDraft";

/** Above this size the composer says how large the list is: four fifths of what a list may hold. */
const SIZE_SHOWN = LIST_CAP * 0.8;
const BUILD_DELAY_MS = 250;
const VIEW_PAGE = 500;
const VIEW_MOST = 5_000;

export function composerServed(): boolean {
  return serves("build_bundle_list", "save_list");
}

export const draftBookmark = (b: Bookmark): DraftItem => ({
  kind: "bookmark",
  id: b.id,
  title: b.title,
  url: b.url,
  hasNote: !!b.notes?.trim(),
  useNote: false,
});

/** Loose links, added to the list's section of links. */
export function addBookmarksToBundle(bookmarks: readonly Bookmark[]): number {
  return bundleDraft.add("", { kind: "links" }, bookmarks.map(draftBookmark));
}

/** The open collection or tag, with every bookmark it shows, as one section. */
export async function addViewToBundle(filters: Filters, catalogue: Catalogue): Promise<number> {
  const origin =
    filters.collectionId !== null ? ({ kind: "collection", id: filters.collectionId } as const) : filters.tag !== null ? ({ kind: "tag", name: filters.tag } as const) : null;
  if (!origin) return 0;
  const name = origin.kind === "collection" ? (catalogue.collections.find((c) => c.id === origin.id)?.name ?? "") : origin.name;
  const items: Bookmark[] = [];
  let after: unknown = undefined;
  do {
    const page = await api.getBookmarks(filters, { limit: VIEW_PAGE, ...(after ? { after } : {}) });
    items.push(...page.items);
    after = page.next;
  } while (after && items.length < VIEW_MOST);
  return bundleDraft.add(name, origin, items.slice(0, VIEW_MOST).map(draftBookmark));
}

/** What the title field holds (empty while nothing names the list) and the title the list gets. */
function useTitle(draft: Draft): { typed: string; title: string } {
  const { t } = useTranslation();
  const typed = draft.title ?? followedTitle(draft.sections, (name, count) => t("bundle.titleMore", { name, count }), "");
  return { typed, title: typed || t("bundle.untitled") };
}

/** The toolbar's chip while a list is being gathered: how many items, and the way to the composer. */
export function BundleChip() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const draft = useBundleDraft();
  const count = itemCount(draft);
  if (!composerServed() || count === 0) return null;
  return (
    <button
      type="button"
      data-testid="bundle-chip"
      data-drop-target="bundle"
      data-drop-label={t("bundle.addToBundle")}
      onClick={() => navigation.setSurface("bundle")}
      className="rounded-full bg-well px-2.5 py-0.5 text-sm text-ink hover:bg-hover"
    >
      {t("bundle.chip", { count })}
    </button>
  );
}

/** Where dragged bookmarks drop into the shared list, shown while they are dragged. */
export function BundleTray() {
  const { t } = useTranslation();
  const count = itemCount(useBundleDraft());
  return (
    <div
      data-drop-target="bundle"
      data-drop-label={t("bundle.addToBundle")}
      data-testid="bundle-tray"
      className="absolute right-5 bottom-5 z-30 flex items-center gap-2 rounded-2xl border-2 border-dashed border-accent bg-raised px-4 py-3 text-sm shadow-menu"
    >
      <ListPlus size={16} aria-hidden />
      <span className="font-medium">{t("bundle.addToBundle")}</span>
      {count > 0 && <span className="text-muted">{t("bundle.chip", { count })}</span>}
    </div>
  );
}

function ItemRow({ item, section }: { item: DraftItem; section: number }) {
  const { t } = useTranslation();
  return (
    <li className="flex items-center gap-2 py-0.5" data-testid="bundle-item">
      <span className="min-w-0 flex-1 truncate">{item.title || item.url}</span>
      {item.kind === "bookmark" && mayHoldKey(item.url) && (
        <span className="shrink-0 text-xs text-danger" data-testid="bundle-key">
          {t("bundle.mayHoldKey")}
        </span>
      )}
      {item.kind === "bookmark" && item.hasNote && (
        <label className="flex shrink-0 items-center gap-1 text-xs text-muted">
          <input type="checkbox" checked={item.useNote} onChange={(e) => bundleDraft.useNote(section, item.id, e.target.checked)} />
          {t("bundle.useNote")}
        </label>
      )}
      <button type="button" className="shrink-0 text-muted" aria-label={t("bundle.remove", { name: item.title || item.url })} onClick={() => bundleDraft.removeItem(section, item)}>
        <X size={13} aria-hidden />
      </button>
    </li>
  );
}

function BundleDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const notices = useNotices();
  const draft = useBundleDraft();
  const { typed, title } = useTitle(draft);
  const [built, setBuilt] = useState<BundleListResult | null>(null);
  const [outcome, setOutcome] = useState<Notice | null>(null);
  const [error, setError] = useState("");
  const [feeds, setFeeds] = useState<FeedSummary[]>([]);
  const count = itemCount(draft);
  const model = bundleModel(draft, title, { feeds: t("bundle.feedsSection"), links: t("bundle.linksWord") });
  const modelText = JSON.stringify(model);

  useEffect(() => {
    if (!serves("list_feeds")) return;
    api.listFeeds().then(setFeeds, () => {});
  }, []);

  // The program builds the list anew a moment after each change, for its size and what left.
  useEffect(() => {
    setBuilt(null);
    if (count === 0) return;
    let current = true;
    const timer = setTimeout(() => {
      build().then(
        (result) => current && setBuilt(result),
        (e: unknown) => current && setError(errorText(t, e)),
      );
    }, BUILD_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [modelText]);

  const build = () => api.buildBundleList(JSON.parse(modelText)) as Promise<BundleListResult>;

  const withList = (use: (result: BundleListResult) => Promise<void>) => {
    setError("");
    setOutcome(null);
    build()
      .then(async (result) => {
        setBuilt(result);
        if (result.too_big !== null || result.text === "") return;
        await use(result);
      })
      .catch((e: unknown) => setError(errorText(t, e)));
  };

  const save = () =>
    withList(async (result) => {
      const answer = await api.saveList(result.text, listId(title), listFileName(title));
      setOutcome(fileOutcomeNotice(t, answer, (out) => t("bundle.saved", { name: out.file_name ?? "", count: out.count ?? 0 }), save));
    });

  const copy = () =>
    withList(async (result) => {
      const read = readSharedList(result.text);
      if (read.state !== "read") return;
      await navigator.clipboard.writeText(listMarkdown(read.list, t("bundle.feedWord")));
      notices.say(t("bundle.copied", { links: read.list.links.length, feeds: read.list.feeds.length }));
    });

  const addFeeds = () =>
    bundleDraft.add(t("bundle.feedsSection"), { kind: "feeds" }, feeds.map((f) => ({ kind: "feed", uid: f.uid, title: f.title ?? f.feed_title ?? f.url, url: f.url })));

  const bytes = built ? (built.too_big ?? new TextEncoder().encode(built.text).length) : 0;
  return (
    <Modal label={t("bundle.name")} onClose={close} testId="bundle-dialog" width="w-[600px]">
      <h2 className="text-lg font-semibold">{t("bundle.name")}</h2>
      <div className="mt-3 grid gap-2 text-sm">
        <label className="grid gap-1">
          <span className="font-medium">{t("bundle.title")}</span>
          <input
            className={FIELD}
            data-testid="bundle-title"
            maxLength={TITLE_MOST}
            value={typed}
            placeholder={t("bundle.untitled")}
            onChange={(e) => bundleDraft.edit({ title: e.target.value })}
          />
        </label>
        <label className="grid gap-1">
          <span className="font-medium">{t("bundle.description")}</span>
          <textarea className={FIELD} rows={2} data-testid="bundle-description" value={draft.description} onChange={(e) => bundleDraft.edit({ description: e.target.value })} />
        </label>
        <label className="grid gap-1">
          <span className="font-medium">{t("bundle.author")}</span>
          <input className={FIELD} data-testid="bundle-author" value={draft.author} onChange={(e) => bundleDraft.edit({ author: e.target.value })} />
        </label>
      </div>
      {count === 0 ? (
        <p className="mt-4 text-sm text-muted" data-testid="bundle-empty">{t("bundle.empty")}</p>
      ) : (
        <ul className="mt-4 max-h-64 overflow-auto text-sm" data-testid="bundle-sections">
          {draft.sections.map((section, index) => (
            <li key={`${section.origin.kind}:${index}`} className="mt-2" data-testid="bundle-section">
              <div className="flex items-center gap-2">
                <span className="font-medium">{section.origin.kind === "links" ? t("bundle.links") : section.origin.kind === "tag" ? `#${section.name}` : section.name}</span>
                <span className="text-xs text-muted">{t("bundle.items", { count: section.items.length })}</span>
                <button type="button" className="ml-auto text-xs text-muted underline" onClick={() => bundleDraft.removeSection(index)}>
                  {t("bundle.removeSection")}
                </button>
              </div>
              <ul>
                {section.items.map((item) => (
                  <ItemRow key={item.kind === "bookmark" ? `b${item.id}` : `f${item.uid}`} item={item} section={index} />
                ))}
              </ul>
            </li>
          ))}
        </ul>
      )}
      {feeds.length > 0 && !draft.sections.some((s) => s.origin.kind === "feeds") && (
        <button type="button" className="mt-2 text-sm text-accent underline" data-testid="bundle-add-feeds" onClick={addFeeds}>
          {t("bundle.addFeeds", { count: feeds.length })}
        </button>
      )}
      <div className="mt-3 text-xs text-muted" data-testid="bundle-status">
        {built?.too_big != null ? (
          <p className="text-danger">{t("bundle.tooBig", { size: (bytes / 1_048_576).toFixed(1) })}</p>
        ) : (
          bytes > SIZE_SHOWN && <p>{t("bundle.size", { size: (bytes / 1_048_576).toFixed(1) })}</p>
        )}
        {built && built.left > 0 && <p data-testid="bundle-left">{t("bundle.left", { count: built.left })}</p>}
      </div>
      {outcome && (
        <p role={outcome.alert ? "alert" : "status"} className="mt-2 text-sm" data-testid="bundle-outcome">
          {outcome.text}{" "}
          {outcome.show && (
            <button type="button" className="text-accent underline" onClick={outcome.show}>
              {t("export.show")}
            </button>
          )}
          {outcome.retry && (
            <button type="button" className="text-accent underline" onClick={outcome.retry}>
              {t("common.retry")}
            </button>
          )}
        </p>
      )}
      {error && (
        <p role="alert" className="mt-2 text-sm text-danger" data-testid="bundle-error">
          {error}
        </p>
      )}
      <div className="mt-5 flex flex-wrap justify-end gap-2">
        <button
          type="button"
          className={`${BUTTON} mr-auto`}
          disabled={count === 0}
          data-testid="bundle-clear"
          onClick={() => {
            bundleDraft.clear();
            setOutcome(null);
            notices.say(t("bundle.cleared"));
          }}
        >
          {t("bundle.clear")}
        </button>
        <button type="button" className={BUTTON} onClick={close}>
          {t("common.close")}
        </button>
        <button type="button" className={BUTTON} disabled={count === 0} data-testid="bundle-copy" onClick={copy}>
          {t("bundle.copy")}
        </button>
        <button type="button" className={PRIMARY} disabled={count === 0} data-testid="bundle-save" onClick={save}>
          {t("bundle.save")}
        </button>
      </div>
    </Modal>
  );
}

if (composerServed()) registerSurface("bundle", BundleDialog);
