import { describe, expect, it } from "vitest";
import { EMPTY_FILTERS, type Filters } from "../../src/ipc/query";
import { emptyState, everywhere } from "../../src/views/library/emptyState";

const f = (patch: Partial<Filters>): Filters => ({ ...EMPTY_FILTERS, ...patch });

describe("empty states", () => {
  it.each<[string, Partial<Filters>, string, string, string[]]>([
    ["search in a section", { onlyFavorites: true, search: " cat " }, "empty.noResultsInFor", "empty.searchHint", ["searchEverywhere", "resetSearch"]],
    ["search everywhere", { search: "cat", tag: "pets" }, "empty.noResultsFor", "empty.searchHint", ["resetSearch"]],
    ["tag in a collection", { collectionId: 3, tag: "pets" }, "empty.noResultsIn", "empty.noResultsHint", ["searchEverywhere", "resetFilters"]],
    ["site alone", { domain: "a.example" }, "empty.noResults", "empty.noResultsHint", ["resetFilters"]],
    ["blank search counts as none", { onlyTrash: true, search: "  " }, "empty.trash", "empty.trashHint", []],
    ["inbox", { onlyInbox: true }, "empty.inbox", "empty.inboxHint", []],
    ["favourites", { onlyFavorites: true }, "empty.noFavorites", "empty.noFavoritesHint", []],
    ["reading", { onlyReading: true }, "empty.reading", "empty.readingHint", []],
    ["offline", { onlyOffline: true }, "empty.offline", "empty.offlineHint", []],
    ["saved from feeds", { onlyFeed: true }, "empty.feedSaved", "empty.feedSavedHint", ["feeds"]],
    ["a collection", { collectionId: 3 }, "empty.emptyCollection", "empty.emptyCollectionHint", ["add"]],
    ["the whole library", {}, "empty.library", "empty.libraryHint", ["import", "connect", "add"]],
  ])("%s", (_, patch, title, hint, buttons) => {
    const state = emptyState(f(patch), "Section");
    expect([state.title, state.hint, state.buttons]).toEqual([title, hint, buttons]);
  });

  it("puts the section and the trimmed query into the title, and the library's note", () => {
    expect(emptyState(f({ onlyInbox: true, search: " cat " }), "Inbox").values).toEqual({ section: "Inbox", query: "cat" });
    expect(emptyState(f({ collectionId: 1 }), "Recipes").values).toEqual({ name: "Recipes" });
    expect(emptyState(f({}), "Bookmarks").note).toBe("empty.local");
  });

  it("searching everywhere leaves the section but keeps the search, tag and site", () => {
    const patch = everywhere(f({ collectionId: 2, onlyCollection: true, onlyTrash: true, search: "cat", tag: "pets", domain: "a.example" }));
    expect({ ...EMPTY_FILTERS, ...patch }).toEqual({ ...EMPTY_FILTERS, search: "cat", tag: "pets", domain: "a.example" });
  });
});
