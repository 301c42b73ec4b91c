// A shared list written as Markdown, for pasting where a file cannot go: a heading, the
// description, and one entry per link or feed under the section headings.
import type { SharedItem, SharedList } from "./sharedList";

const MARKDOWN = /[\\`[\]()<>*_]/g;

/** Characters Markdown reads as markup, each behind a backslash. */
export function escapeMarkdown(text: string): string {
  return text.replace(MARKDOWN, (c) => `\\${c}`);
}

const oneLine = (text: string) => text.replace(/\s+/gu, " ").trim();

/** A block of text whose lines cannot start a heading, a list or a numbered list. */
function escapeBlock(text: string): string {
  return text
    .split("\n")
    .map((line) =>
      escapeMarkdown(line)
        .replace(/^(\s*)([#+-])/, "$1\\$2")
        .replace(/^(\s*)(\d+)\./, "$1$2\\."),
    )
    .join("\n");
}

/** An address fit for a Markdown link: no user name or password, nothing that ends the link early. */
export function markdownAddress(address: string): string {
  let text = address;
  try {
    const url = new URL(address);
    if (url.username || url.password) {
      url.username = "";
      url.password = "";
      text = url.href;
    }
  } catch {
    // Not parseable: written as it is, with the link's own characters encoded.
  }
  const codes: Record<string, string> = { "(": "%28", ")": "%29", "<": "%3C", ">": "%3E", "\\": "%5C" };
  return text.replace(/[()<>\\]/g, (c) => codes[c]!).replace(/\s/gu, (c) => encodeURIComponent(c));
}

function hostOf(address: string): string {
  try {
    return new URL(address).hostname.replace(/^www\./, "");
  } catch {
    return address;
  }
}

const link = (text: string, address: string) => `[${escapeMarkdown(oneLine(text))}](${markdownAddress(address)})`;

function entry(item: SharedItem, feedWord: string): string {
  if (item.kind === "link") {
    const title = item.title ?? hostOf(item.url);
    const description = item.description ? ` — ${escapeMarkdown(oneLine(item.description))}` : "";
    return `- ${link(title, item.url)}${description}`;
  }
  if (item.site) return `- ${link(item.title ?? hostOf(item.site), item.site)} · ${link(feedWord, item.url)}`;
  return `- ${link(item.title ?? hostOf(item.url), item.url)}`;
}

export function listMarkdown(list: SharedList, feedWord: string): string {
  const lines = [`# ${escapeMarkdown(oneLine(list.title))}`, ""];
  if (list.description) lines.push(escapeBlock(list.description), "");
  for (const section of list.sections) {
    if (section.name) lines.push(`## ${escapeMarkdown(oneLine(section.name))}`, "");
    for (const item of section.items) lines.push(entry(item, feedWord));
    lines.push("");
  }
  return `${lines.join("\n").replace(/\n+$/, "")}\n`;
}
