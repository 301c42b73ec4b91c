// Saving a link to a place (the library, the inbox or Reading, and a collection), the duplicate
// check and collection suggestion by domain, and the notice that offers to take it back.
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import type { AddBookmarkResult, Bookmark, Collection } from "../../ipc/records";
import { errorText } from "../../i18n/errors";
import { sameLink } from "../../library/links";
import type { Filters } from "../../ipc/query";
import type { Notice } from "../../shell/notices";

export type Destination = "library" | "inbox" | "reading";

export interface Place {
  destination: Destination;
  /** null = no collection. */
  collection: number | null;
}

const DOMAIN_LIMIT = 200;

export function destinationOf(filters: Filters): Destination {
  if (filters.onlyInbox) return "inbox";
  if (filters.onlyReading) return "reading";
  return "library";
}

/** The host the duplicate query asks for: without "www.". */
export function domainOfLink(link: string): string {
  try {
    return new URL(link).hostname.replace(/^www\./, "");
  } catch {
    return "";
  }
}

/**
 * The collection that holds most of the domain's other filed live bookmarks (ties: the smaller id),
 * when it holds at least two of them and more than half.
 */
export function suggestedCollection(sameDomain: readonly Bookmark[], link: string): number | null {
  const filed = sameDomain.filter((b) => b.deleted_at === null && b.collection_id !== null && !sameLink(b.url, link));
  const counts = new Map<number, number>();
  for (const b of filed) counts.set(b.collection_id!, (counts.get(b.collection_id!) ?? 0) + 1);
  let best: [number, number] | null = null;
  for (const [id, n] of counts) if (!best || n > best[1] || (n === best[1] && id < best[0])) best = [id, n];
  return best && best[1] >= 2 && best[1] * 2 > filed.length ? best[0] : null;
}

export interface DomainFacts {
  existing: Bookmark | null;
  suggested: number | null;
}

/** The bookmark already saved with this link and the suggested collection; a failed query knows nothing. */
export async function domainFacts(link: string): Promise<DomainFacts> {
  try {
    const page = await api.getBookmarks({ domain: domainOfLink(link) }, { limit: DOMAIN_LIMIT });
    return {
      existing: page.items.find((b) => sameLink(b.url, link)) ?? null,
      suggested: suggestedCollection(page.items, link),
    };
  } catch {
    return { existing: null, suggested: null };
  }
}

export interface Saved {
  result: AddBookmarkResult;
  place: Place;
}

/** What a look at the page found, saved with the link so that its card shows the page at once. */
export interface FoundPage {
  description: string | null;
  imageUrl: string | null;
}

/** Adds the link and files it: nothing more for the inbox, a move (out of the inbox) otherwise, and Reading. */
export async function saveLink(
  link: string,
  place: Place,
  title: string | null = null,
  tags: string[] = [],
  found: FoundPage | null = null,
): Promise<Saved> {
  const inbox = place.destination === "inbox";
  const result = await api.addBookmark({ url: link, title, collectionId: inbox ? null : place.collection, tags, ...found });
  if (result.existing || inbox) return { result, place };
  const id = result.bookmark.id;
  const collection = place.collection ?? result.bookmark.collection_id ?? null;
  await api.bulkUpdate([id], { action: "move", collection_id: collection });
  if (place.destination === "reading") await api.bulkUpdate([id], { action: "reading", reading: true });
  return { result, place: { ...place, collection } };
}

/** The translucent notice after a save, whose undo trashes the link and, unless it came back from the trash, deletes it. */
export function savedNotice(t: TFunction, saved: Saved, collections: readonly Collection[], say: (notice: Notice) => void): Notice {
  const { result, place } = saved;
  const name = collections.find((c) => c.id === place.collection)?.name;
  const where =
    place.destination === "inbox"
      ? t("nav.inbox")
      : place.destination === "reading"
        ? t("nav.reading")
        : (name ?? t("import.library"));
  const text = result.restored
    ? place.destination === "inbox"
      ? t("notice.restoredLink")
      : t("add.restoredTo", { place: where })
    : t("add.savedTo", { place: where });
  const id = result.bookmark.id;
  const undo = () => {
    const removed = api.trashBookmark(id).then(() => (result.restored ? undefined : api.deleteForever(id)));
    removed.then(
      () => say({ text: t("add.removed") }),
      (error: unknown) => say({ text: errorText(t, error), alert: true }),
    );
  };
  return { text, undo, glass: true };
}
