// A feed list (OPML) read in the page: the outlines that name a feed, flat, in the file's order.
// The preview counts them; the demo store follows them as the program does.
import { decodeEntities } from "./bookmarkFile";

export interface OpmlOutline {
  url: string;
  /** The feed's own title from the file, when it gives one. */
  feedTitle: string | null;
  /** The name the person gave the feed in this program, when the file was written by it. */
  name: string | null;
}

const OUTLINE = /<(?:[^\s<>/:]+:)?outline(\s[^>]*)?\/?>/gi;
const ATTRIBUTE = /([^\s=/>]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;

/** The attributes the program reads, by local name without regard to case; the last one wins. */
function attributesOf(raw: string): Map<string, string> {
  const found = new Map<string, string>();
  for (const match of raw.matchAll(ATTRIBUTE)) {
    const name = match[1]!.replace(/^[^:]*:/, "").toLowerCase();
    const value = decodeEntities(match[2] ?? match[3] ?? "").replace(/[\t\n\r]/g, " ").trim();
    found.set(name, value);
  }
  return found;
}

/** The feeds of an OPML text; null when the text is no OPML at all. Folders and empty entries are left out. */
export function readOpmlOutlines(text: string): OpmlOutline[] | null {
  const outlines: OpmlOutline[] = [];
  for (const match of text.matchAll(OUTLINE)) {
    const found = attributesOf(match[1] ?? "");
    const url = found.get("xmlurl") ?? "";
    if (url === "") continue;
    const title = found.get("title") ?? "";
    const label = found.get("text") ?? "";
    const feedTitle = title !== "" && title !== url ? title : label !== "" ? label : null;
    const name = found.get("tessalyname") || null;
    outlines.push({ url, feedTitle, name });
  }
  if (outlines.length > 0) return outlines;
  return text.toLowerCase().includes("<opml") ? [] : null;
}
