// The navigation state every view reads, and the operations that change it.
import { EMPTY_FILTERS, type Filters } from "../ipc/query";
import type { Mode, Sort, View } from "./prefs";

export type PageName = "library" | "feeds" | "duplicates" | "links" | "settings";

export interface FeedPlace {
  feed: string | null;
  item: number | null;
  today: boolean;
}

export const ALL_FEEDS: FeedPlace = { feed: null, item: null, today: false };

export type Surface =
  | "add"
  | "follow"
  | "import"
  | "importFeeds"
  | "importFile"
  | "restore"
  | "backup"
  | "listFile"
  | "bundle"
  | "feedback"
  | "collection"
  | "selectionCollection"
  | "connect"
  | "assistant"
  | "sync"
  | "signIn"
  | "deleteAccount"
  | "update"
  | "background";

export interface NavState {
  page: PageName;
  mode: Mode;
  filters: Filters;
  triage: Filters | null;
  feedPlace: FeedPlace;
  view: View;
  sort: Sort;
  surface: Surface | null;
  editing: number | null;
  /** The bookmarks place remembered while the feeds are shown. */
  remembered: { filters: Filters; page: PageName } | null;
  /** Bumped whenever the main list should scroll back to the top. */
  scrollToken: number;
}

export function initialNav(mode: Mode, view: View, sort: Sort, feedPlace: FeedPlace): NavState {
  return {
    page: mode === "feeds" ? "feeds" : "library",
    mode,
    filters: EMPTY_FILTERS,
    triage: null,
    feedPlace,
    view,
    sort,
    surface: null,
    editing: null,
    remembered: null,
    scrollToken: 0,
  };
}

/** The section part of the filters: everything but the search, tag and site. */
const SECTION_RESET: Partial<Filters> = (({ search: _search, tag: _tag, domain: _domain, ...section }) => section)(
  EMPTY_FILTERS,
);

function remember(state: NavState): NavState["remembered"] {
  return { filters: state.filters, page: state.page };
}

export function changeFilters(state: NavState, patch: Partial<Filters>): NavState {
  const filters = { ...state.filters, ...patch };
  return {
    ...state,
    remembered: filters.onlyFeed ? remember(state) : state.remembered,
    filters,
    mode: filters.onlyFeed ? "feeds" : "bookmarks",
    page: "library",
    triage: null,
    scrollToken: state.scrollToken + 1,
  };
}

export function navigate(state: NavState, section: Partial<Filters>): NavState {
  return changeFilters(state, { ...SECTION_RESET, ...section, tag: null, domain: null });
}

export function openTriage(state: NavState, inboxCount: number): NavState {
  if (inboxCount === 0) return state;
  return {
    ...state,
    mode: "bookmarks",
    page: "library",
    editing: null,
    triage: state.filters,
    filters: { ...EMPTY_FILTERS, onlyInbox: true },
  };
}

export function finishTriage(state: NavState): NavState {
  if (!state.triage) return state;
  return { ...state, filters: state.triage, triage: null };
}

export function openPage(state: NavState, page: "duplicates" | "links"): NavState {
  return { ...state, mode: "bookmarks", triage: null, editing: null, page };
}

export function openFeeds(state: NavState, uid: string | null, today = false): NavState {
  const same = state.page === "feeds" && state.feedPlace.feed === uid && state.feedPlace.today === today;
  return {
    ...state,
    remembered: state.page !== "feeds" ? remember(state) : state.remembered,
    mode: "feeds",
    triage: null,
    editing: null,
    page: "feeds",
    feedPlace: same ? { ...state.feedPlace, item: null } : { feed: uid, item: null, today },
  };
}

export function openPost(state: NavState, id: number | null): NavState {
  return { ...state, feedPlace: { ...state.feedPlace, item: id } };
}

export function switchMode(state: NavState, mode: Mode): NavState {
  if (state.mode === mode) return state;
  const cleared = { ...state, triage: null, editing: null };
  if (mode === "feeds") return { ...cleared, remembered: remember(state), mode, page: "feeds" };
  const back = state.remembered;
  const filters = back && !back.filters.onlyFeed ? back.filters : EMPTY_FILTERS;
  const page = back && back.page !== "feeds" && back.page !== "settings" ? back.page : "library";
  return { ...cleared, mode, filters, page };
}

export function openSettings(state: NavState): NavState {
  return { ...state, triage: null, page: "settings" };
}

/** The section's title key (or a collection's own name) and which count field it shows. */
export function sectionOf(
  filters: Filters,
  collectionName: (id: number) => string | undefined,
): { key: string | null; name: string | null; count: string } {
  if (filters.onlyTrash) return { key: "nav.trash", name: null, count: "trash" };
  if (filters.onlyInbox) return { key: "nav.inbox", name: null, count: "inbox" };
  if (filters.onlyFavorites) return { key: "nav.favorites", name: null, count: "favorites" };
  if (filters.onlyReading) return { key: "nav.reading", name: null, count: "reading" };
  if (filters.onlyOffline) return { key: "nav.offline", name: null, count: "offline" };
  if (filters.onlyFeed) return { key: "feeds.savedFromFeeds", name: null, count: "feed" };
  if (filters.collectionId !== null) {
    return { key: null, name: collectionName(filters.collectionId) ?? "", count: "collection" };
  }
  return { key: "nav.all", name: null, count: "total" };
}

export function isNarrowed(filters: Filters): boolean {
  return filters.search.trim() !== "" || filters.tag !== null || filters.domain !== null;
}
