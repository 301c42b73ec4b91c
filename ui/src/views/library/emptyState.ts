// What an empty list says: its title, hint and the ways out, chosen by how the list was narrowed.
import { EMPTY_FILTERS, type Filters } from "../../ipc/query";

export type EmptyButton = "searchEverywhere" | "resetSearch" | "resetFilters" | "feeds" | "add" | "import" | "connect";

export interface EmptyState {
  title: string;
  /** Values placed in the title: the section's name and the search text. */
  values: { section?: string; query?: string; name?: string };
  hint: string;
  note?: string;
  buttons: EmptyButton[];
}

/** A section is any narrowing other than the search, tag and site. */
export function insideSection(f: Filters): boolean {
  return (
    f.collectionId !== null || f.onlyFavorites || f.onlyInbox || f.onlyTrash || f.onlyReading || f.onlyOffline || f.onlyFeed
  );
}

export function emptyState(f: Filters, section: string): EmptyState {
  const query = f.search.trim();
  const inside = insideSection(f);
  if (query !== "")
    return inside
      ? { title: "empty.noResultsInFor", values: { section, query }, hint: "empty.searchHint", buttons: ["searchEverywhere", "resetSearch"] }
      : { title: "empty.noResultsFor", values: { query }, hint: "empty.searchHint", buttons: ["resetSearch"] };
  if (f.tag !== null || f.domain !== null)
    return inside
      ? { title: "empty.noResultsIn", values: { section }, hint: "empty.noResultsHint", buttons: ["searchEverywhere", "resetFilters"] }
      : { title: "empty.noResults", values: {}, hint: "empty.noResultsHint", buttons: ["resetFilters"] };
  const plain = (title: string, hint: string, buttons: EmptyButton[] = []): EmptyState => ({ title, values: {}, hint, buttons });
  if (f.onlyTrash) return plain("empty.trash", "empty.trashHint");
  if (f.onlyInbox) return plain("empty.inbox", "empty.inboxHint");
  if (f.onlyFavorites) return plain("empty.noFavorites", "empty.noFavoritesHint");
  if (f.onlyReading) return plain("empty.reading", "empty.readingHint");
  if (f.onlyOffline) return plain("empty.offline", "empty.offlineHint");
  if (f.onlyFeed) return plain("empty.feedSaved", "empty.feedSavedHint", ["feeds"]);
  if (f.collectionId !== null)
    return { title: "empty.emptyCollection", values: { name: section }, hint: "empty.emptyCollectionHint", buttons: ["add"] };
  return { title: "empty.library", values: {}, hint: "empty.libraryHint", note: "empty.local", buttons: ["import", "connect", "add"] };
}

/** "Search everywhere" keeps what was typed or picked and leaves the section. */
export function everywhere(f: Filters): Filters {
  return { ...EMPTY_FILTERS, search: f.search, tag: f.tag, domain: f.domain };
}
