// A browser's bookmarks file read as the program reads it, for the demo store that stands in for
// the program: the links it holds, the folder paths they become collections by, and the addresses
// an import would skip. Inside the program the page never reads one; the program does.

export type SkipReason = "invalid" | "not_web" | "repeated";

export interface FileLink {
  url: string;
  title: string;
  /** At most three folder names, from the top. */
  path: string[];
  tags: string[];
  createdAt: string | null;
}

export interface BookmarkFilePreview {
  links: FileLink[];
  /** Distinct non-empty folder paths. */
  folders: number;
  skipped: { address: string; reason: SkipReason }[];
}

const MAX_ADDRESS = 8192;
const PATH_LEVELS = 3;
const NAMED: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };

export function decodeEntities(text: string): string {
  return text.replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (whole, body: string) => {
    if (body.startsWith("#")) {
      const code = body[1] === "x" || body[1] === "X" ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : whole;
    }
    return NAMED[body.toLowerCase()] ?? whole;
  });
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

function attributes(raw: string): Map<string, string> {
  const found = new Map<string, string>();
  for (const match of raw.matchAll(/([^\s=/>"']+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g)) {
    const name = match[1]!.toLowerCase();
    if (!found.has(name)) found.set(name, decodeEntities(match[2] ?? match[3] ?? match[4] ?? ""));
  }
  return found;
}

const EARLIEST = Date.UTC(1990, 0, 1);
const DAY_MS = 86_400_000;

/** An `add_date` as a time: whole seconds, milliseconds or microseconds by size, or a date-time. */
export function readAddDate(value: string, now: number = Date.now()): string | null {
  const text = value.trim();
  let ms: number;
  if (/^[+-]?\d+$/.test(text)) {
    const number = Number(text);
    ms = number >= 1e14 ? number / 1000 : number >= 1e11 ? number : number * 1000;
  } else if (/^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.test(text)) {
    ms = Date.parse(text.replace(" ", "T"));
  } else return null;
  if (!Number.isFinite(ms) || ms < EARLIEST || ms > now + DAY_MS) return null;
  return new Date(Math.floor(ms)).toISOString();
}

function addressProblem(address: string): SkipReason | null {
  let parsed: URL;
  try {
    parsed = new URL(address);
  } catch {
    return "invalid";
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return "not_web";
  if (address.length > MAX_ADDRESS || parsed.hostname === "") return "invalid";
  return null;
}

interface Heading {
  name: string;
  toolbar: boolean;
  unfiled: boolean;
}

interface RawLink {
  href: string;
  text: string;
  folders: Heading[];
  tags: string[];
  addDate: string | null;
}

/** The text from `at` up to the next tag, as a person reads it. */
function textUpToTag(html: string, at: number): string {
  const end = html.indexOf("<", at);
  return collapse(decodeEntities(html.slice(at, end < 0 ? html.length : end)));
}

function walk(html: string): { links: RawLink[]; top: Heading[] } {
  const links: RawLink[] = [];
  const top: Heading[] = [];
  // One entry per open dl: the folder it opened, or null for a list without a heading.
  const levels: (Heading | null)[] = [];
  let pending: Heading | null = null;
  for (const match of html.matchAll(/<(\/?)([a-zA-Z][a-zA-Z0-9]*)((?:[^>"']|"[^"]*"|'[^']*')*)>/g)) {
    const closing = match[1] === "/";
    const name = match[2]!.toLowerCase();
    const after = match.index + match[0].length;
    if (name === "dl") {
      if (closing) levels.pop();
      else {
        if (pending && levels.every((level) => level === null)) top.push(pending);
        levels.push(pending);
        pending = null;
      }
    } else if (name === "h3" && !closing) {
      const found = attributes(match[3]!);
      pending = {
        name: textUpToTag(html, after),
        toolbar: found.get("personal_toolbar_folder")?.toLowerCase() === "true",
        unfiled: found.get("unfiled_bookmarks_folder")?.toLowerCase() === "true",
      };
    } else if (name === "a" && !closing) {
      const found = attributes(match[3]!);
      const href = found.get("href");
      if (href === undefined) continue;
      links.push({
        href,
        text: textUpToTag(html, after),
        folders: levels.filter((level): level is Heading => level !== null),
        tags: (found.get("tags") ?? "").split(","),
        addDate: found.get("add_date") ?? null,
      });
    }
  }
  return { links, top };
}

function tagName(candidate: string): string | null {
  const name = collapse(candidate).toLowerCase();
  return name === "" ? null : name;
}

export function readBookmarkFile(html: string, now: number = Date.now()): BookmarkFilePreview {
  const { links: raw, top } = walk(html);
  const hasUnfiled = top.some((folder) => folder.unfiled);
  const hasToolbar = !hasUnfiled && top.some((folder) => folder.toolbar);
  const kept = new Set<string>();
  const paths = new Set<string>();
  const preview: BookmarkFilePreview = { links: [], folders: 0, skipped: [] };
  for (const link of raw) {
    const address = link.href.trim();
    const problem = addressProblem(address) ?? (kept.has(address) ? "repeated" : null);
    if (problem) {
      preview.skipped.push({ address, reason: problem });
      continue;
    }
    kept.add(address);
    const names = link.folders
      .filter((folder, index) => !(hasUnfiled ? folder.toolbar || folder.unfiled : hasToolbar && index === 0))
      .map((folder) => folder.name.trim())
      .filter((name) => name !== "");
    const path = names.slice(0, PATH_LEVELS);
    const tags: string[] = [];
    for (const candidate of [...names.slice(PATH_LEVELS), ...link.tags]) {
      const tag = tagName(candidate);
      if (tag && !tags.includes(tag)) tags.push(tag);
    }
    if (path.length > 0) paths.add(JSON.stringify(path));
    preview.links.push({
      url: address,
      title: link.text,
      path,
      tags,
      createdAt: link.addDate === null ? null : readAddDate(link.addDate, now),
    });
  }
  preview.folders = paths.size;
  return preview;
}

/** The number of feeds an OPML file holds: its outlines with an `xmlUrl`. */
export function countOpmlFeeds(text: string): number {
  let count = 0;
  for (const match of text.matchAll(/<outline\b((?:[^>"']|"[^"]*"|'[^']*')*)>/gi))
    if (attributes(match[1]!).has("xmlurl")) count++;
  return count;
}
