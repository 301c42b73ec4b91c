// Filters as the screens hold them, and the query record the bookmark commands read.

export interface Filters {
  search: string;
  tag: string | null;
  domain: string | null;
  collectionId: number | null;
  onlyCollection: boolean;
  onlyFavorites: boolean;
  onlyInbox: boolean;
  onlyTrash: boolean;
  onlyReading: boolean;
  read: boolean | null;
  onlyOffline: boolean;
  onlyFeed: boolean;
}

export const EMPTY_FILTERS: Filters = {
  search: "",
  tag: null,
  domain: null,
  collectionId: null,
  onlyCollection: false,
  onlyFavorites: false,
  onlyInbox: false,
  onlyTrash: false,
  onlyReading: false,
  read: null,
  onlyOffline: false,
  onlyFeed: false,
};

export type QueryRecord = Record<string, unknown>;

function text(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  return trimmed === "" ? undefined : trimmed;
}

/** Builds the query record field by field; extra fields (sort, id, limit, cursor) go over it. */
export function toQueryRecord(filter: Partial<Filters> = {}, extra: QueryRecord = {}): QueryRecord {
  const query: QueryRecord = {};
  const search = text(filter.search);
  if (search !== undefined) query.search = search;
  if (typeof filter.collectionId === "number") query.collection_id = filter.collectionId;
  query.only_collection = filter.onlyCollection === true;
  const tag = typeof filter.tag === "string" && filter.tag !== "" ? filter.tag : undefined;
  if (tag !== undefined) query.tag = tag;
  const domain = typeof filter.domain === "string" && filter.domain !== "" ? filter.domain : undefined;
  if (domain !== undefined) query.domain = domain;
  query.only_favorites = filter.onlyFavorites === true;
  query.only_inbox = filter.onlyInbox === true;
  query.only_trash = filter.onlyTrash === true;
  query.only_reading = filter.onlyReading === true;
  if (typeof filter.read === "boolean") query.read = filter.read;
  query.only_offline = filter.onlyOffline === true;
  query.only_feed = filter.onlyFeed === true;
  return { ...query, ...extra };
}
