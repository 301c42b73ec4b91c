// The application frame once the library is open: sidebar, main pane, notices and dialogs.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, desktopApi } from "../ipc/client";
import { facts } from "../ipc/facts";
import { followOpenRequests } from "../ipc/openRequests";
import { serves } from "../ipc/serving";
import { openRequests } from "../shell/slot";
import { callCommand, listenEvent } from "../ipc/bridge";
import type { Filters } from "../ipc/query";
import { ZERO_COUNTS, type CaptureStatus, type Collection, type Counts, type LibraryStatus, type TagCount } from "../ipc/records";
import { currentLanguage, onLanguageChange } from "../i18n";
import { orderTags } from "../library/tags";
import { PageView } from "../views/registry";
import { sortingView } from "../shell/sortingView";
import { handToListDialog, sourceOfRequest } from "../views/lists/listHandoff";
import { BackgroundDialog } from "../shell/BackgroundDialog";
import { editorDrafts } from "../shell/editorDrafts";
import { CatalogueContext, type Catalogue } from "../shell/catalogueContext";
import { NavigationContext, type Navigation } from "../shell/navigationContext";
import { LibraryMessages } from "../shell/LibraryMessages";
import * as ops from "../shell/navigation";
import { NoticeArea, useNotices } from "../shell/notices";
import { readJsonPref, readPref, MODES, SORTS, VIEWS, writePref, type Mode, type Sort, type View } from "../shell/prefs";
import { Sidebar } from "../views/sidebar/Sidebar";
import { isCaptureStatus } from "../i18n/capture";
import { surfaceAvailable, surfaceComponent } from "../shell/surfaces";
import { useShortcuts } from "../shell/useShortcuts";
import { useLinkCheckWatch } from "../shell/useLinkCheckWatch";
import { useSyncAutoOpen } from "../views/sync/useSyncAutoOpen";
import { offerImport } from "../shell/importOffer";
import { starterLinks, starterNames } from "../library/starter";
import { afterFirstAsk } from "../lib/soon";
import { useLatestMethods } from "../lib/useLatest";

export const CAPTURE_POLL_MS = 300_000;
const NARROW_MAX = 999;
const WIDE_MIN = 1150;
// Catalog reloads asked for by events: one, this long after the first ask.
export const CATALOG_DELAY_MS = 150;

function isFeedPlace(value: unknown): value is ops.FeedPlace {
  const v = value as ops.FeedPlace | null;
  return !!v && typeof v === "object" && typeof v.today === "boolean" && (v.feed === null || typeof v.feed === "string");
}

function useWidth(): number {
  const [width, setWidth] = useState(window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

function sendSortLanguage(): void {
  api.setSortLanguage(currentLanguage()).catch(() => {});
}

export function App({ status }: { status: LibraryStatus }) {
  const { t } = useTranslation();
  const notices = useNotices();
  const [nav, setNav] = useState(() =>
    ops.initialNav(
      readPref<Mode>("mode", MODES, "bookmarks"),
      readPref<View>("view", VIEWS, "dense"),
      readPref<Sort>("sort", SORTS, "newest"),
      readJsonPref("feeds.last", isFeedPlace, ops.ALL_FEEDS),
    ),
  );
  const [counts, setCounts] = useState<Counts>(ZERO_COUNTS);
  const [collections, setCollections] = useState<Collection[]>([]);
  const [tags, setTags] = useState<TagCount[]>([]);
  const [capture, setCapture] = useState<CaptureStatus | null>(null);
  const [latest, setLatest] = useState<LibraryStatus>(status);
  const opener = useRef<HTMLElement | null>(null);
  const width = useWidth();

  useEffect(() => {
    writePref("view", nav.view);
  }, [nav.view]);
  useEffect(() => {
    writePref("sort", nav.sort);
  }, [nav.sort]);
  useEffect(() => {
    writePref("mode", nav.mode);
  }, [nav.mode]);
  useEffect(() => {
    writePref("feeds.last", JSON.stringify(nav.feedPlace));
  }, [nav.feedPlace]);

  const [catalogError, setCatalogError] = useState<unknown>(null);
  const catalogSeq = useRef(0);
  // The catalog's parts are asked together, and only the newest request's answers are applied.
  const refreshLibrary = useCallback(() => {
    const mine = ++catalogSeq.current;
    Promise.all([api.getCounts(), api.getCollections(), api.getTags()]).then(
      ([counted, listed, tagged]) => {
        if (mine !== catalogSeq.current) return;
        setCounts({ ...ZERO_COUNTS, ...counted });
        setCollections(Array.isArray(listed) ? listed : []);
        setTags(Array.isArray(tagged) ? orderTags(tagged, currentLanguage()) : []);
        setCatalogError(null);
      },
      (failure: unknown) => mine === catalogSeq.current && setCatalogError(failure),
    );
  }, []);

  // The library: a new one gets its starter library first (the program makes it only once),
  // then the sort language and the catalog; then every change the program reports.
  const starterText = useRef(t);
  useEffect(() => {
    let live = true;
    const tr = starterText.current;
    api
      .createStarterLibrary(starterNames(tr), starterLinks(tr))
      .then(
        (answer) => {
          const links = (answer as { links?: unknown } | null)?.links;
          if (Array.isArray(links) && links.length > 0) offerImport();
        },
        () => {},
      )
      .finally(() => {
        if (!live) return;
        sendSortLanguage();
        refreshLibrary();
      });
    // A burst of changes reloads the catalog once.
    const soon = afterFirstAsk(refreshLibrary, CATALOG_DELAY_MS);
    const fresh = () => {
      sendSortLanguage();
      refreshLibrary();
    };
    const offs = [
      api.onBookmarkChanged(soon.ask),
      api.onBookmarksChanged(soon.ask),
      api.onDuplicatesChanged(soon.ask),
      api.onLibraryInvalidated(fresh),
      api.onResumed(refreshLibrary),
      api.onLibraryStatus(setLatest),
      // Tags are ordered by the interface language, and the program's collation keys follow it.
      onLanguageChange(fresh),
    ];
    return () => {
      live = false;
      soon.cancel();
      offs.forEach((off) => off());
    };
  }, [refreshLibrary]);

  // The browser connection: at start, every five minutes, on focus and on every event.
  useEffect(() => {
    if (!facts.capabilities.browser_capture || !desktopApi || !serves("get_capture_status")) return;
    const take = (status: unknown) => isCaptureStatus(status) && setCapture(status);
    const fetchStatus = () => desktopApi?.getCaptureStatus().then(take, () => {});
    void fetchStatus();
    const timer = setInterval(() => void fetchStatus(), CAPTURE_POLL_MS);
    window.addEventListener("focus", fetchStatus);
    const off = desktopApi.onCaptureStatus(take);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", fetchStatus);
      off();
    };
  }, []);

  // Links and list files handed over from outside; followed once for the page's life, since a
  // follow takes what waits anew.
  const openings = useLatestMethods({ dropped: () => notices.say(t("add.dropImportBusy")) });
  useEffect(() => {
    if (!facts.insideProgram) return;
    openRequests.onDropped = openings.dropped;
    // The list-file dialog takes each request; without it the one slot keeps the first.
    const detach = surfaceAvailable("listFile")
      ? openRequests.attach((request) => {
          handToListDialog(sourceOfRequest(request));
          setNav((s) => ({ ...s, surface: "listFile" }));
        })
      : () => {};
    const unfollow = followOpenRequests(listenEvent, () => callCommand("take_pending_opens"), openRequests);
    return () => {
      detach();
      unfollow();
    };
  }, [openings]);

  // A change that would close the editor (another page or mode, inbox sorting) leaves it open while
  // it holds unsaved edits: they wait with it for the way back to the library.
  const update = useCallback(
    (fn: (state: ops.NavState) => ops.NavState) =>
      setNav((s) => {
        const next = fn(s);
        return next.editing === null && editorDrafts.unsaved(s.editing) ? { ...next, editing: s.editing } : next;
      }),
    [],
  );

  const narrow = width <= NARROW_MAX;
  const wide = width >= WIDE_MIN;
  const navigation: Navigation = useMemo(
    () => ({
      nav,
      changeFilters: (patch: Partial<Filters>) => update((s) => ops.changeFilters(s, patch)),
      navigate: (section: Partial<Filters>) => update((s) => ops.navigate(s, section)),
      openTriage: () => {
        if (counts.inbox === 0) return;
        notices.notify(null);
        update((s) => ops.openTriage(s, counts.inbox));
      },
      finishTriage: () => {
        notices.notify(null);
        update(ops.finishTriage);
      },
      openDuplicates: () => update((s) => ops.openPage(s, "duplicates")),
      openLinks: () => update((s) => ops.openPage(s, "links")),
      openFeeds: (uid: string | null, today = false) => update((s) => ops.openFeeds(s, uid, today)),
      openPost: (id: number | null) => update((s) => ops.openPost(s, id)),
      switchMode: (mode: Mode) => update((s) => ops.switchMode(s, mode)),
      openSettings: () => update(ops.openSettings),
      goToLibrary: () =>
        update((s) => ({ ...ops.switchMode(ops.finishTriage(s), "bookmarks"), page: "library", triage: null })),
      setView: (view: View) => update((s) => ({ ...s, view })),
      setSort: (sort: Sort) => update((s) => ({ ...s, sort })),
      setSurface: (surface) => update((s) => ({ ...s, surface })),
      setEditing: (id, from) => {
        if (id !== null) opener.current = from ?? (document.activeElement as HTMLElement | null);
        else {
          // Back to where the editor was opened from, or to its bookmark's card when that was drawn anew.
          const closing = nav.editing;
          requestAnimationFrame(() => {
            const from = opener.current;
            if (from?.isConnected) from.focus();
            else if (closing !== null) document.querySelector<HTMLElement>(`[data-card="${closing}"]`)?.focus();
          });
        }
        // Closing it on purpose (saved, cancelled, trashed) lets its edits go.
        if (id === null && nav.editing !== null) editorDrafts.drop(nav.editing);
        setNav((s) => ({ ...s, editing: id }));
      },
      narrow,
      wide,
      readingOpen: false,
      menuOpen: false,
    }),
    [nav, counts.inbox, narrow, wide, notices, update],
  );
  const catalogue: Catalogue = useMemo(
    () => ({ counts, collections, tags, capture, takeCapture: setCapture, refreshLibrary, catalogError }),
    [counts, collections, tags, capture, refreshLibrary, catalogError],
  );

  useShortcuts(navigation, notices);
  useLinkCheckWatch(navigation, catalogue, notices);
  const listFilePending = useCallback(() => openRequests.isBusy, []);
  const openSync = useCallback(() => setNav((s) => (s.surface === null ? { ...s, surface: "sync" } : s)), []);
  useSyncAutoOpen(nav.surface, listFilePending, openSync);
  const Dialog = surfaceComponent(nav.surface);
  const Sorting = nav.triage ? sortingView() : null;

  return (
    <NavigationContext.Provider value={navigation}>
      <CatalogueContext.Provider value={catalogue}>
        <div
          className="flex min-h-0 flex-1"
          data-testid="app"
          data-page={nav.page}
          data-mode={nav.mode}
          data-surface={nav.surface ?? ""}
        >
          <Sidebar />
          <main className="relative flex min-w-0 flex-1 flex-col bg-bg">
            <LibraryMessages status={latest} />
            {Sorting ? <Sorting /> : <PageView page={nav.page} />}
            <NoticeArea raised={false} />
          </main>
        </div>
        <BackgroundDialog />
        {Dialog && <Dialog close={() => navigation.setSurface(null)} />}
      </CatalogueContext.Provider>
    </NavigationContext.Provider>
  );
}
