// What kind of file the person handed over, told from its first characters (and its name when
// they say nothing), and whether it is small enough for that kind.

import type { BookmarkPreview } from "./bookmarkPreview";

export type FileKind = "list" | "opml" | "bookmarks" | "library";

/** The largest file of each kind, in bytes. */
export const KIND_CAPS: Record<FileKind, number> = {
  list: 2_097_152,
  opml: 8_388_608,
  bookmarks: 67_108_864,
  library: 268_435_456,
};

export const LARGEST_CAP = KIND_CAPS.library;
export const HEAD_CHARS = 65_536;
/** A JSON file whose "format" member lies further in is read on in slices of this many characters. */
export const SLICE_CHARS = 4_194_304;
const FORMAT_MOST = 256;

/** The scan of a JSON object's own members for "format": found, none, or the text ran out first. */
export type FormatScan = { state: "found"; value: string } | { state: "none" } | { state: "more"; resumeAt: number };

const SPACE = /[\s]/;

function skipSpace(text: string, at: number): number {
  while (at < text.length && SPACE.test(text[at]!)) at++;
  return at;
}

/** A JSON string starting at the quote: its end (past the closing quote), or -1 when cut off. */
function stringEnd(text: string, at: number): number {
  for (let i = at + 1; i < text.length; i++) {
    const c = text[i];
    if (c === "\\") i++;
    else if (c === '"') return i + 1;
  }
  return -1;
}

/** Past one JSON value of any kind; -1 when cut off. Nested values are passed over unread. */
function valueEnd(text: string, at: number): number {
  const first = text[at];
  if (first === '"') return stringEnd(text, at);
  if (first === "{" || first === "[") {
    let depth = 0;
    for (let i = at; i < text.length; i++) {
      const c = text[i];
      if (c === '"') {
        const end = stringEnd(text, i);
        if (end < 0) return -1;
        i = end - 1;
      } else if (c === "{" || c === "[") depth++;
      else if (c === "}" || c === "]") {
        depth--;
        if (depth === 0) return i + 1;
      }
    }
    return -1;
  }
  let i = at;
  while (i < text.length && !/[,}\]\s]/.test(text[i]!)) i++;
  return i < text.length ? i : -1;
}

function unquote(raw: string): string | null {
  try {
    const value: unknown = JSON.parse(raw);
    return typeof value === "string" ? value : null;
  } catch {
    return null;
  }
}

/**
 * Scans the members of the object that opens `text` (its first character past white space is
 * "{"), from `from` (the start, or where a scan that ran out stopped), for the key "format".
 */
export function scanFormat(text: string, from = 0): FormatScan {
  let at = from;
  if (from === 0) {
    at = skipSpace(text, 0);
    if (text[at] !== "{") return { state: "none" };
    at++;
  }
  for (;;) {
    const member = at;
    at = skipSpace(text, at);
    if (at >= text.length) return { state: "more", resumeAt: member };
    if (text[at] === ",") at = skipSpace(text, at + 1);
    if (at >= text.length) return { state: "more", resumeAt: member };
    if (text[at] === "}") return { state: "none" };
    if (text[at] !== '"') return { state: "none" };
    const keyEnd = stringEnd(text, at);
    if (keyEnd < 0) return { state: "more", resumeAt: member };
    const key = unquote(text.slice(at, keyEnd));
    if (key === null) return { state: "none" };
    at = skipSpace(text, keyEnd);
    if (at >= text.length) return { state: "more", resumeAt: member };
    if (text[at] !== ":") return { state: "none" };
    at = skipSpace(text, at + 1);
    if (at >= text.length) return { state: "more", resumeAt: member };
    if (key === "format") {
      if (text[at] !== '"') return { state: "none" };
      const end = stringEnd(text, at);
      // Cut off: a value already longer than any escaped format name cannot be one.
      if (end < 0) return text.length - at > FORMAT_MOST * 6 + 2 ? { state: "none" } : { state: "more", resumeAt: member };
      const value = unquote(text.slice(at, end));
      return value === null || value.length > FORMAT_MOST ? { state: "none" } : { state: "found", value };
    }
    const end = valueEnd(text, at);
    if (end < 0) return { state: "more", resumeAt: member };
    at = end;
  }
}

export function kindOfFormat(value: string): FileKind | null {
  return value === "tessaly" ? "list" : value === "tessaly-tack" ? "library" : null;
}

/** The text without a leading byte-order mark and white space. */
export function trimmedStart(text: string): string {
  return text.replace(/^\uFEFF/, "").replace(/^\s+/, "");
}

function isOpml(text: string): boolean {
  let rest = text;
  for (;;) {
    rest = rest.replace(/^\s+/, "");
    if (rest.startsWith("<?")) {
      const end = rest.indexOf("?>");
      if (end < 0) return false;
      rest = rest.slice(end + 2);
    } else if (rest.startsWith("<!--")) {
      const end = rest.indexOf("-->");
      if (end < 0) return false;
      rest = rest.slice(end + 3);
    } else return /^<opml[\s>]/.test(rest);
  }
}

function attributesOf(tag: string): Set<string> {
  const names = new Set<string>();
  for (const match of tag.matchAll(/\s([^\s=/>]+)/g)) names.add(match[1]!.toLowerCase());
  return names;
}

function isBookmarks(text: string): boolean {
  if (/<!DOCTYPE\s+NETSCAPE-Bookmark-file-1\s*>/i.test(text)) return true;
  if (!/<dl[\s>]/i.test(text)) return false;
  if (/<dt(?:\s[^>]*)?>\s*<h3[\s>]/i.test(text)) return true;
  for (const match of text.matchAll(/<dt(?:\s[^>]*)?>\s*<a(\s[^>]*)>/gi)) {
    const names = attributesOf(match[1]!);
    if (names.has("href") && names.has("add_date")) return true;
  }
  return false;
}

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

const BY_EXTENSION: Record<string, FileKind> = { tvin: "list", opml: "opml", html: "bookmarks", htm: "bookmarks" };
/** Extensions whose files may hold any kind, so that their content is worth reading further. */
const OPEN_EXTENSIONS = new Set(["xml", "txt", "json"]);

/** The kind the first characters tell; a JSON object whose "format" lies further in is "more". */
export function kindOfHead(head: string): FileKind | null | "more" {
  const text = trimmedStart(head);
  if (text.startsWith("{")) {
    const scan = scanFormat(text);
    if (scan.state === "found") return kindOfFormat(scan.value);
    return scan.state === "more" ? "more" : null;
  }
  if (isOpml(text)) return "opml";
  if (isBookmarks(text)) return "bookmarks";
  return null;
}

/** Something that can hand over a file's text piece by piece: a dropped file, or a picked one. */
export interface FileSource {
  name: string;
  size: number;
  /** The first HEAD_CHARS characters (or the whole text when shorter). */
  head(): Promise<string>;
  /** The whole text, at most `cap` bytes; null when the file is bigger than that after all. */
  text(cap: number): Promise<string | null>;
  /** Where the program holds the file: has it read as a bookmark file (null when above `cap`). */
  bookmarks?(cap: number): Promise<BookmarkPreview | null>;
}

export type Recognition =
  | { state: "known"; kind: FileKind; text: string | null }
  | { state: "refused"; reason: "unsupported" }
  | { state: "refused"; reason: "tooBig"; cap: number; kind: FileKind | null };

/**
 * Tells the kind of a file that a dialog taking `accepts` was given. The whole text is read only
 * when the head needs more (a JSON file whose "format" member lies further in); it comes back in
 * `text`, otherwise that stays null for the dialog to read with the kind's cap.
 */
export async function recognise(source: FileSource, accepts: ReadonlySet<FileKind>): Promise<Recognition> {
  if (source.size > LARGEST_CAP) return { state: "refused", reason: "tooBig", cap: LARGEST_CAP, kind: null };
  const extension = extensionOf(source.name);
  const byName = BY_EXTENSION[extension] ?? null;
  const head = await source.head();
  let kind = kindOfHead(head);
  let text: string | null = null;
  if (kind === "more") {
    text = await source.text(LARGEST_CAP);
    const scan = text === null ? ({ state: "none" } as const) : furtherScan(trimmedStart(text));
    kind = scan.state === "found" ? kindOfFormat(scan.value) : null;
  }
  if (kind === null && !byName && !OPEN_EXTENSIONS.has(extension)) return { state: "refused", reason: "unsupported" };
  const found = kind ?? byName;
  if (!found || !accepts.has(found)) return { state: "refused", reason: "unsupported" };
  if (source.size > KIND_CAPS[found]) return { state: "refused", reason: "tooBig", cap: KIND_CAPS[found], kind: found };
  return { state: "known", kind: found, text };
}

/** Scans a long text slice by slice, as far as the largest cap, resuming where each slice ran out. */
export function furtherScan(text: string): FormatScan {
  let end = Math.min(text.length, HEAD_CHARS);
  let scan = scanFormat(text.slice(0, end));
  while (scan.state === "more" && end < text.length && end < LARGEST_CAP) {
    end = Math.min(text.length, end + SLICE_CHARS, LARGEST_CAP);
    scan = scanFormat(text.slice(0, end), scan.resumeAt);
  }
  return scan.state === "more" ? { state: "none" } : scan;
}

/** A dropped or chosen browser file as a source; it is read only as far as asked. */
export function fileSource(file: File): FileSource {
  return {
    name: file.name,
    size: file.size,
    head: () => file.slice(0, HEAD_CHARS * 4).text().then((text) => text.slice(0, HEAD_CHARS)),
    text: async (cap) => (file.size > cap ? null : file.text()),
  };
}
