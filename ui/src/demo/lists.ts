// The demo's imitation of shared lists: building one from the library, saving it (as a download
// of the browser), showing a list's text against the library and applying it. Lists handed over
// from outside do not reach a browser: reading a path answers "unreadable" and a download fails.
import { EVENTS } from "../ipc/catalogue";
import type { BundleListResult, FeedSummary, ImportListReport, ListPreview, ListPreviewGroup, ListPreviewItem, ListPreviewOutcome } from "../ipc/programRecords";
import type { Bookmark } from "../ipc/records";
import { listSlug } from "../library/listFileName";
import { LIST_CAP, readSharedList, vetWebUrl, type SharedItem, type SharedLink } from "../library/sharedList";
import type { DemoLibrary } from "./library";

type Handler = (args: Record<string, unknown>) => unknown;
const DOWNLOAD_MS = 300;

interface Feeds {
  list(): FeedSummary[];
  subscribe(url: string, title: string | null): void;
}

const hostOf = (url: string) => {
  try {
    return new URL(url).hostname.replace(/^www\./, "");
  } catch {
    return url;
  }
};

function localDate(now: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

interface ModelItem {
  kind: "bookmark" | "feed";
  id?: number;
  use_note?: boolean;
  uid?: string;
}
interface ModelSection {
  name: string;
  origin: { kind: string; id?: number; name?: string };
  items: ModelItem[];
}

/** The list text the program would write for the model, on the demo's library. */
function buildList(model: Record<string, unknown>, library: DemoLibrary, feeds: FeedSummary[]): BundleListResult {
  const clean = (value: unknown, most: number) => [...String(value ?? "").replace(/\s+/gu, " ").trim()].slice(0, most).join("");
  const bookmarks = new Map(library.snapshot.bookmarks.filter((b) => b.deleted_at === null).map((b) => [b.id, b]));
  const collections = new Map(library.snapshot.collections.map((c) => [c.id, c.name]));
  const feedsSection = clean(model.feeds_section, 120) || "Feeds";
  const seen = new Set<string>();
  let items = 0;
  let left = 0;
  const named: { name: string; items: object[] }[] = [];
  const loose: object[] = [];
  const feedGroup: object[] = [];
  for (const section of (model.sections as ModelSection[]) ?? []) {
    const origin = section.origin;
    const name =
      origin.kind === "collection"
        ? clean(collections.get(origin.id ?? -1) ?? section.name, 120)
        : origin.kind === "tag"
          ? clean(origin.name, 120) || clean(section.name, 120)
          : "";
    const kept: object[] = [];
    for (const item of section.items) {
      if (item.kind === "bookmark") {
        const b: Bookmark | undefined = bookmarks.get(item.id ?? -1);
        if (!b) {
          left++;
          continue;
        }
        const vetted = vetWebUrl(b.url);
        if (!("url" in vetted) || seen.has(vetted.url)) continue;
        seen.add(vetted.url);
        const description = (item.use_note && b.notes?.trim()) || b.description?.trim() || null;
        const tags = [...new Set((b.tags ?? []).map((t) => clean(t.toLowerCase(), 64)).filter(Boolean))].sort().slice(0, 20);
        kept.push({ type: "link", url: vetted.url, ...(b.title ? { title: clean(b.title, 500) } : {}), ...(description ? { description } : {}), ...(tags.length ? { tags } : {}) });
      } else {
        const feed = feeds.find((f) => f.uid === item.uid);
        if (!feed) {
          left++;
          continue;
        }
        if (seen.has(`feed:${feed.url}`)) continue;
        seen.add(`feed:${feed.url}`);
        const title = feed.title ?? feed.feed_title;
        kept.push({ type: "feed", url: feed.url, ...(feed.site_url ? { site: feed.site_url } : {}), ...(title ? { title: clean(title, 500) } : {}) });
      }
    }
    items += kept.length;
    if (origin.kind === "feeds") feedGroup.push(...kept);
    else if (kept.length === 0) continue;
    else if (!name) loose.push(...kept);
    else {
      const same = named.find((s) => s.name === name);
      if (same) same.items.push(...kept);
      else named.push({ name, items: kept });
    }
  }
  if (feedGroup.length > 0) named.push({ name: feedsSection, items: feedGroup });
  const title = clean(model.title, 120);
  const id = listSlug(title);
  const description = String(model.description ?? "").trim().slice(0, 2000);
  const author = clean(model.author_name, 120);
  const document = {
    format: "tessaly",
    app: "tack",
    kind: "list",
    version: "1.0",
    generator: "Tessaly Tack demo",
    ...(id ? { id } : {}),
    title,
    ...(description ? { description } : {}),
    ...(author ? { author: { name: author } } : {}),
    license: "CC0-1.0",
    updated: localDate(new Date()),
    ...(named.length ? { sections: named } : {}),
    items: loose,
  };
  const text = `${JSON.stringify(document, null, 2)}\n`;
  const bytes = new TextEncoder().encode(text).length;
  const tooBig = items > 5_000 || named.length > 200 || bytes > LIST_CAP;
  return { text: tooBig ? "" : text, items, left, too_big: tooBig ? bytes : null };
}

function previewOf(text: string, source: unknown, library: DemoLibrary, feeds: FeedSummary[]): ListPreviewOutcome {
  const read = readSharedList(text);
  if (read.state === "refused") return read.reason === "other_app" ? { outcome: "other_app", app: read.app ?? "" } : { outcome: read.reason };
  const list = read.list;
  const saved = new Map(library.snapshot.bookmarks.map((b) => [b.url, b]));
  const followed = new Map(feeds.map((f) => [f.url, f]));
  const statusOf = (item: SharedItem): ListPreviewItem => {
    if (item.kind === "link") {
      const b = saved.get(item.url);
      const status = !b ? "new" : b.deleted_at ? "in_trash" : "saved";
      return { kind: "link", url: item.url, title: item.title, host: hostOf(item.url), site: null, status, bookmark_id: b?.id ?? null, feed_uid: null };
    }
    const f = followed.get(item.url);
    return { kind: "feed", url: item.url, title: item.title, host: hostOf(item.url), site: item.site, status: f ? "followed" : "new", bookmark_id: null, feed_uid: f?.uid ?? null };
  };
  const groups: ListPreviewGroup[] = list.sections.map((s) => ({ name: s.name, tag: s.name?.toLowerCase() ?? null, items: s.items.map(statusOf) }));
  const links = groups.flatMap((g) => g.items.filter((i) => i.kind === "link"));
  const count = (status: string) => links.filter((i) => i.status === status).length;
  const existing = library.snapshot.collections.find((c) => c.name.toLocaleLowerCase() === list.title.toLocaleLowerCase());
  const preview: ListPreview = {
    meta: { title: list.title, description: list.description, author_name: list.author, author_url: null, license: null, language: null, updated: null, homepage: null, id: null, generator: null, version: list.version },
    source: String(source ?? "").trim().slice(0, 255),
    newer: list.newer,
    links: list.links.length,
    feeds: list.feeds.length,
    sections: list.named,
    sectioned_links: list.links.filter((l) => l.sections.length > 0).length,
    new_links: count("new"),
    already_saved: count("saved"),
    in_trash: count("in_trash"),
    repeated: list.repeated,
    not_web: list.not_web,
    invalid: list.invalid,
    feeds_followed: list.feeds.filter((f) => followed.has(f.url)).length,
    skipped_details: 0,
    skipped_items: list.skipped_items,
    new_feeds: list.feeds.filter((f) => !followed.has(f.url)).map((f) => ({ url: f.url, title: f.title, site: f.site, section: f.section })),
    existing_collection: existing ? { id: existing.id, name: existing.name } : null,
    groups,
  };
  return { outcome: "ready", preview };
}

export function listHandlers(library: DemoLibrary, feeds: Feeds, emit: (event: string, payload: unknown) => void): Record<string, Handler> {
  let tickets = 0;
  return {
    build_bundle_list: (a) => buildList((a.model ?? {}) as Record<string, unknown>, library, feeds.list()),
    save_list: (a) => {
      const read = readSharedList(String(a.text ?? ""));
      if (read.state === "refused") throw new Error(`The list cannot be saved: ${read.reason}`);
      const file_name = String(a.name || `${a.id || "list"}.tvin`);
      // The browser's own download stands in for the save dialog.
      const link = document.createElement("a");
      link.href = URL.createObjectURL(new Blob([String(a.text)], { type: "application/vnd.tessaly.list+json" }));
      link.download = file_name;
      link.click();
      URL.revokeObjectURL(link.href);
      return { outcome: "saved", file_name, count: read.list.links.length + read.list.feeds.length };
    },
    preview_list: (a) => previewOf(String(a.text ?? ""), a.source, library, feeds.list()),
    import_list: (a) => {
      const read = readSharedList(String(a.text ?? ""));
      if (read.state === "refused") throw new Error(`This list cannot be applied: ${read.reason}`);
      const options = a.options as { collection: { kind: string; id?: number; name?: string }; to_inbox: boolean; sections_as_tags: boolean; follow_feeds: string[]; leave_out: string[] };
      const list = read.list;
      const leaveOut = new Set(options.leave_out);
      const place =
        options.collection.kind === "existing"
          ? library.snapshot.collections.find((c) => c.id === options.collection.id)?.name
          : options.collection.kind === "new"
            ? options.collection.name
            : undefined;
      const taken: SharedLink[] = list.links.filter((l) => !leaveOut.has(l.url));
      const imported = library.importLinks(
        taken.map((l) => ({
          url: l.url,
          title: l.title ?? hostOf(l.url),
          path: place ? [place] : [],
          tags: [...new Set([...l.tags, ...(options.sections_as_tags ? l.sections.map((s) => s.toLowerCase()) : [])])],
          createdAt: null,
        })),
        options.to_inbox,
        (done, total) => emit(EVENTS.onImportProgress, { done, total }),
      );
      const followed = new Set(feeds.list().map((f) => f.url));
      let feeds_followed = 0;
      let feeds_already = 0;
      for (const feed of list.feeds.filter((f) => options.follow_feeds.includes(f.url))) {
        if (followed.has(feed.url)) feeds_already++;
        else {
          feeds.subscribe(feed.url, feed.title);
          feeds_followed++;
        }
      }
      emit(EVENTS.onLibraryInvalidated, null);
      const report: ImportListReport = {
        added: imported.added,
        already_saved: imported.existing,
        in_trash: imported.in_trash,
        repeated: list.repeated,
        not_web: list.not_web,
        invalid: list.invalid,
        skipped_items: list.skipped_items,
        feeds_followed,
        feeds_already,
        collection_id: place ? (library.snapshot.collections.find((c) => c.name === place)?.id ?? null) : null,
      };
      return report;
    },
    read_list_file: () => ({ outcome: "unreadable" }),
    next_list_ticket: () => ++tickets,
    cancel_list_download: () => null,
    download_list: (a) => {
      emit(EVENTS.onListDownloadProgress, { ticket: a.ticket, received: 0, total: null });
      return new Promise((done) => setTimeout(() => done({ outcome: "unreachable" }), DOWNLOAD_MS));
    },
    set_list_open: () => null,
  };
}
