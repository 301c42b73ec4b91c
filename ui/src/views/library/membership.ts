// Whether a changed bookmark belongs in the list, and where it goes, decided on the page.
import type { Filters } from "../../ipc/query";
import type { Bookmark, Collection } from "../../ipc/records";
import { currentLanguage } from "../../i18n";

/** The collection ids a collection filter covers: the collection and, unless only it, all below. */
export function coveredCollections(collections: readonly Collection[], id: number, onlyCollection: boolean): Set<number> {
  const out = new Set([id]);
  if (onlyCollection) return out;
  for (let grew = true; grew; ) {
    grew = false;
    for (const c of collections) {
      if (c.parent_id !== null && out.has(c.parent_id) && !out.has(c.id)) {
        out.add(c.id);
        grew = true;
      }
    }
  }
  return out;
}

/** True or false when the page can tell; undefined when only the program can (search, unknown collection). */
export function matches(b: Bookmark, f: Filters, collections: readonly Collection[]): boolean | undefined {
  if ((b.deleted_at !== null) !== f.onlyTrash) return false;
  if (f.onlyInbox && b.triaged_at !== null) return false;
  if (f.onlyFavorites && !b.is_favorite) return false;
  if (f.onlyReading && b.reading_at === null) return false;
  if (f.read !== null && (b.read_at !== null) !== f.read) return false;
  if (f.onlyOffline && b.offline_at === null) return false;
  if (f.onlyFeed && b.source !== "feed") return false;
  if (f.domain !== null && b.domain !== f.domain) return false;
  if (f.tag !== null && !(b.tags ?? []).includes(f.tag)) return false;
  if (f.collectionId !== null) {
    if (b.collection_id === null) return false;
    if (!collections.some((c) => c.id === b.collection_id)) return undefined;
    if (!coveredCollections(collections, f.collectionId, f.onlyCollection).has(b.collection_id)) return false;
  }
  return f.search.trim() === "" ? true : undefined;
}

function at(b: Bookmark, f: Filters): string {
  if (f.onlyReading && !f.onlyTrash) return b.read_at !== null ? `0${b.read_at}` : `1${b.reading_at ?? ""}`;
  return b.deleted_at ?? b.created_at;
}

let collation: { language: string; collator: Intl.Collator } | null = null;

/** Titles and sites without the program's keys compare as people read them in the interface language. */
function collator(): Intl.Collator {
  const language = currentLanguage();
  if (collation?.language !== language) {
    collation = { language, collator: new Intl.Collator(language, { numeric: true, sensitivity: "variant" }) };
  }
  return collation.collator;
}

// The program's collation keys are hexadecimal texts whose byte order is the collator's order.
const byKey = (x: string, y: string) => (x < y ? -1 : x > y ? 1 : 0);

const bareSite = (domain: string) => domain.replace(/^www\./i, "");

/** Negative when `a` is shown before `b` in this order. */
export function compare(a: Bookmark, b: Bookmark, f: Filters, sort: string): number {
  const newest = () => {
    const x = at(a, f);
    const y = at(b, f);
    return x < y ? 1 : x > y ? -1 : b.id - a.id;
  };
  const effective = f.onlyTrash || f.onlyReading ? "newest" : sort;
  if (effective === "oldest") return -newest();
  // Keys are compared only with keys: a bookmark the program has not keyed yet is placed by its text.
  if (effective === "title") {
    const order = a.title_key && b.title_key ? byKey(a.title_key, b.title_key) : collator().compare(a.title, b.title);
    return order || newest();
  }
  if (effective === "site") {
    const order =
      a.site_key && b.site_key ? byKey(a.site_key, b.site_key) : collator().compare(bareSite(a.domain), bareSite(b.domain));
    return order || newest();
  }
  return newest();
}
