// The page's reading of a shared list's text: what the Markdown copy and the demo store need of
// it. The program's reader decides what a list holds; this one follows its header rules and reads
// sections and items the same way, without the program's full text cleaning.

export const LIST_CAP = 2_097_152;
const ITEMS_MOST = 5_000;
const SECTIONS_MOST = 200;

export interface SharedLink {
  kind: "link";
  url: string;
  title: string | null;
  description: string | null;
  tags: string[];
  /** The named sections the link stands in. */
  sections: string[];
}

export interface SharedFeed {
  kind: "feed";
  url: string;
  title: string | null;
  site: string | null;
  section: string | null;
}

export type SharedItem = SharedLink | SharedFeed;

export interface SharedSection {
  name: string | null;
  items: SharedItem[];
}

export interface SharedList {
  title: string;
  description: string | null;
  author: string | null;
  version: string;
  newer: boolean;
  /** Sections in file order, the top-level items last without a name; repeats only where first met. */
  sections: SharedSection[];
  links: SharedLink[];
  feeds: SharedFeed[];
  named: number;
  repeated: number;
  not_web: number;
  invalid: number;
  skipped_items: number;
}

export type ListRefusal = "not_a_list" | "needs_newer_app" | "other_app" | "too_big" | "empty";
export type ListReading = { state: "read"; list: SharedList } | { state: "refused"; reason: ListRefusal; app?: string };

const TOKEN = /^[a-z][a-z0-9-]{0,31}$/;
const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)$/;

const oneLine = (value: unknown, most: number): string | null => {
  if (typeof value !== "string") return null;
  const text = [...value.replace(/\s+/gu, " ").trim()].slice(0, most).join("").trim();
  return text === "" ? null : text;
};

const block = (value: unknown, most: number): string | null => {
  if (typeof value !== "string") return null;
  const text = [...value.replace(/\r\n?/g, "\n").trim()].slice(0, most).join("").trim();
  return text === "" ? null : text;
};

type Vetted = { url: string } | { refused: "not_web" | "invalid" };

/** A web address as the list format takes it: http or https with a host, without a user name. */
export function vetWebUrl(value: string): Vetted {
  const trimmed = value.trim();
  if (new TextEncoder().encode(trimmed).length > 2048) return { refused: "invalid" };
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return { refused: "invalid" };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return { refused: "not_web" };
  if (url.hostname === "") return { refused: "invalid" };
  if (url.username || url.password) {
    url.username = "";
    url.password = "";
    return { url: url.href };
  }
  return { url: /[\s\p{Cc}]/u.test(trimmed) ? url.href : trimmed };
}

const sameKey = (url: string) => {
  try {
    const u = new URL(url);
    return `${u.hostname.replace(/^www\./, "")}${u.pathname.replace(/\/$/, "")}${u.search}`;
  } catch {
    return url;
  }
};

const itemsOf = (value: unknown): unknown[] | "bad" => (value === undefined || value === null ? [] : Array.isArray(value) ? value : "bad");

export function readSharedList(text: string): ListReading {
  const refused = (reason: ListRefusal, app?: string): ListReading => ({ state: "refused", reason, ...(app ? { app } : {}) });
  if (new TextEncoder().encode(text).length > LIST_CAP) return refused("too_big");
  let value: unknown;
  try {
    value = JSON.parse(text.replace(/^\uFEFF/, ""));
  } catch {
    return refused("not_a_list");
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return refused("not_a_list");
  const file = value as Record<string, unknown>;
  if (file.format !== "tessaly") return refused("not_a_list");
  if (typeof file.app !== "string" || !TOKEN.test(file.app)) return refused("not_a_list");
  if (file.app !== "tack") return refused("other_app", file.app);
  if (typeof file.kind !== "string" || !TOKEN.test(file.kind)) return refused("not_a_list");
  if (file.kind !== "list") return refused("needs_newer_app");
  const version = typeof file.version === "string" ? VERSION.exec(file.version) : null;
  if (!version) return refused("not_a_list");
  if (version[1] !== "1") return refused(version[1] === "0" ? "not_a_list" : "needs_newer_app");
  if (version[2]!.length > 4) return refused("not_a_list");
  const title = oneLine(file.title, 120);
  if (!title) return refused("not_a_list");
  const rawSections = itemsOf(file.sections);
  if (rawSections === "bad" || rawSections.some((s) => !s || typeof s !== "object" || Array.isArray(s))) return refused("not_a_list");
  if (rawSections.length > SECTIONS_MOST) return refused("too_big");
  const parts: { name: string | null; items: unknown[] }[] = [];
  for (const section of rawSections as Record<string, unknown>[]) {
    const items = itemsOf(section.items);
    if (items === "bad") return refused("not_a_list");
    parts.push({ name: oneLine(section.name, 120), items });
  }
  const loose = itemsOf(file.items);
  if (loose === "bad") return refused("not_a_list");
  parts.push({ name: null, items: loose });
  const total = parts.reduce((sum, part) => sum + part.items.length, 0);
  if (total > ITEMS_MOST) return refused("too_big");
  if (total === 0) return refused("empty");

  const author = file.author && typeof file.author === "object" ? oneLine((file.author as Record<string, unknown>).name, 120) : null;
  const list: SharedList = {
    title,
    description: block(file.description, 2000),
    author,
    version: `${version[1]}.${version[2]}`,
    newer: version[2] !== "0",
    sections: [],
    links: [],
    feeds: [],
    named: parts.filter((p) => p.name !== null).length,
    repeated: 0,
    not_web: 0,
    invalid: 0,
    skipped_items: 0,
  };
  const links = new Map<string, SharedLink>();
  const feeds = new Set<string>();
  for (const part of parts) {
    const section: SharedSection = { name: part.name, items: [] };
    for (const raw of part.items) {
      const item = raw as Record<string, unknown> | null;
      const type = item && typeof item === "object" && !Array.isArray(item) ? item.type : undefined;
      if (type !== "link" && type !== "feed") {
        list.skipped_items++;
        continue;
      }
      const vetted = typeof item!.url === "string" ? vetWebUrl(item!.url) : ({ refused: "invalid" } as const);
      if ("refused" in vetted) {
        list[vetted.refused]++;
        continue;
      }
      if (type === "link") {
        const key = sameKey(vetted.url);
        const earlier = links.get(key);
        if (earlier) {
          if (part.name && !earlier.sections.includes(part.name)) earlier.sections.push(part.name);
          list.repeated++;
          continue;
        }
        const tags = Array.isArray(item!.tags)
          ? [...new Set(item!.tags.map((t) => oneLine(typeof t === "string" ? t.toLowerCase() : null, 64)).filter((t): t is string => t !== null))].slice(0, 20)
          : [];
        const link: SharedLink = {
          kind: "link",
          url: vetted.url,
          title: oneLine(item!.title, 500),
          description: block(item!.description, 2000),
          tags,
          sections: part.name ? [part.name] : [],
        };
        links.set(key, link);
        list.links.push(link);
        section.items.push(link);
      } else {
        if (feeds.has(vetted.url)) {
          list.repeated++;
          continue;
        }
        feeds.add(vetted.url);
        const site = typeof item!.site === "string" ? vetWebUrl(item!.site) : null;
        const feed: SharedFeed = {
          kind: "feed",
          url: vetted.url,
          title: oneLine(item!.title, 500),
          site: site && "url" in site ? site.url : null,
          section: part.name,
        };
        list.feeds.push(feed);
        section.items.push(feed);
      }
    }
    if (section.items.length > 0) list.sections.push(section);
  }
  return { state: "read", list };
}
