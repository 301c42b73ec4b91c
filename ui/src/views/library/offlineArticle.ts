// A page turned into the article an offline copy keeps: its title, language and the body with
// everything that could run or fetch on its own taken out.
import DOMPurify from "dompurify";
import type { Bookmark } from "../../ipc/records";

const FORBID_TAGS = [
  "script", "noscript", "style", "link", "meta", "base", "template", "iframe", "frame", "frameset", "object", "embed",
  "applet", "portal", "form", "input", "button", "select", "option", "optgroup", "textarea", "datalist", "output",
  "fieldset", "label", "video", "audio", "source", "track", "canvas", "dialog", "slot", "svg", "math",
];
const FORBID_ATTR = ["style", "class", "srcdoc", "action", "formaction", "background", "poster", "target", "ping"];
const MIN_WORDS = 1;

export interface Article {
  url: string;
  title: string;
  author: string | null;
  site: string | null;
  published: string | null;
  description: string | null;
  language: string | null;
  html: string;
  words: number;
}

/** The page's reason for not giving an article, or null when it gave one. */
export type PageAnswer = { kind: "page"; html: string; url?: string } | { kind: string; status?: number };

export function articleFrom(answer: PageAnswer, bookmark: Bookmark): Article | { failure: string; status?: number } {
  if (answer.kind !== "page" || !("html" in answer)) {
    const known = ["status", "not_html", "refused", "timeout"];
    return { failure: known.includes(answer.kind) ? answer.kind : "network", ...("status" in answer && answer.status ? { status: answer.status } : {}) };
  }
  const page = new DOMParser().parseFromString(answer.html, "text/html");
  const body = page.querySelector("article") ?? page.body;
  const html = DOMPurify.sanitize(body?.innerHTML ?? "", {
    USE_PROFILES: { html: true },
    FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  });
  const text = new DOMParser().parseFromString(html, "text/html").body.textContent ?? "";
  const words = text.split(/\s+/).filter(Boolean).length;
  if (words < MIN_WORDS) return { failure: "empty" };
  return {
    url: answer.url ?? bookmark.url,
    title: page.title.trim() || bookmark.title || bookmark.url,
    author: null,
    site: bookmark.site_name,
    published: null,
    description: bookmark.description,
    language: page.documentElement.lang || null,
    html,
    words,
  };
}
