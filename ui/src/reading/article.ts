// The article pipeline: a fetched page becomes a clean, sanitised article, or a reason why it
// cannot be read here. Remote HTML is only ever parsed into a detached DOMParser document; what
// leaves this module as `html` has been through the sanitiser, so a screen may show it as is.
import Defuddle from "defuddle";
import type { OfflineArticle, ReaderPageOutcome } from "../ipc/programRecords";
import { makeLazyImagesReal } from "./lazyImages";
import { sanitizeArticleHtml } from "./sanitize";

export { sanitizeArticleHtml } from "./sanitize";

/** The pipeline's article is what an offline copy stores; `html` is the sanitised body. */
export type Article = OfflineArticle;

/** The article with the two figures only the quality gate reads. */
export interface GatedArticle extends Article {
  linkDensity: number;
  onTopic: boolean;
}

export type Failure =
  | { reason: "status"; status: number }
  | { reason: "not_html" | "refused" | "timeout" | "network" | "empty" }
  | { reason: "too_short" | "off_topic"; words: number }
  | { reason: "links"; words: number; density: number };

export type PipelineResult = { article: GatedArticle } | { failure: Failure };

export type FetchPage = (url: string) => Promise<ReaderPageOutcome>;

const MIN_WORDS = 50;
const MAX_LINK_DENSITY = 0.5;
const ON_TOPIC_NEEDED_BELOW = 200;

/** Runs the whole pipeline for one address; a refused or failed fetch becomes its failure. */
export async function readArticle(url: string, fetchPage: FetchPage): Promise<PipelineResult> {
  let answer: ReaderPageOutcome;
  try {
    answer = await fetchPage(url);
  } catch {
    return { failure: { reason: "network" } };
  }
  switch (answer.kind) {
    case "page":
      return articleFromPage(answer.html, answer.url || url);
    case "status":
      return { failure: { reason: "status", status: answer.status } };
    case "not_html":
    case "refused":
    case "timeout":
      return { failure: { reason: answer.kind } };
    default:
      return { failure: { reason: "network" } };
  }
}

/** Extraction, clean-up, sanitising and the quality gate for a page's HTML at its final address. */
export function articleFromPage(html: string, url: string): PipelineResult {
  const page = new DOMParser().parseFromString(html, "text/html");
  const pageTitle = page.title.trim();
  const pageHeading = page.querySelector("h1")?.textContent?.replace(/\s+/g, " ").trim() ?? "";
  const headlines = structuredHeadlines(page);
  const pageLanguage = page.documentElement.getAttribute("lang")?.trim() || null;
  makeLazyImagesReal(page);
  let extracted: ReturnType<Defuddle["parse"]>;
  try {
    extracted = new Defuddle(page, {
      url,
      useAsync: false,
      fetch: () => Promise.reject(new Error("The reader makes no requests of its own")),
    }).parse();
  } catch {
    return { failure: { reason: "empty" } };
  }
  if (!extracted.content?.trim()) return { failure: { reason: "empty" } };
  const sanitized = sanitizeArticleHtml(extracted.content, url, leadImage(extracted.image, url));
  const article = articleFields(sanitized, {
    url,
    title: ownTitle(extracted.title?.trim() ?? "", headlines, pageTitle, pageHeading) || pageTitle || url,
    author: extracted.author,
    site: extracted.site,
    published: extracted.published,
    description: extracted.description,
    language: extracted.language?.trim() || pageLanguage,
  });
  return qualityGate(article);
}

// The headlines a page's structured data gives, which the extractor may take for the title.
function structuredHeadlines(page: Document): Set<string> {
  const found = new Set<string>();
  const visit = (value: unknown, depth: number) => {
    if (depth > 8 || value === null || typeof value !== "object") return;
    if (Array.isArray(value)) {
      for (const item of value) visit(item, depth + 1);
      return;
    }
    for (const [key, child] of Object.entries(value)) {
      if (key === "headline" && typeof child === "string") found.add(child.replace(/\s+/g, " ").trim());
      else visit(child, depth + 1);
    }
  };
  for (const script of page.querySelectorAll('script[type="application/ld+json"]')) {
    try {
      visit(JSON.parse(script.textContent ?? ""), 0);
    } catch {
      // A broken block gives no headline.
    }
  }
  return found;
}

const folded = (text: string) => text.replace(/\s+/g, " ").trim().toLocaleLowerCase();

// Some sites put a description of the page ("Wikimedia list article") in the structured headline:
// a headline that neither the document's title nor its heading carries gives way to the
// document's own title, its heading when the title holds it (the title adds the site's name).
function ownTitle(extracted: string, headlines: Set<string>, pageTitle: string, heading: string): string {
  if (!extracted || !pageTitle || !headlines.has(extracted.replace(/\s+/g, " ").trim())) return extracted;
  const title = folded(pageTitle);
  const wanted = folded(extracted);
  if (title.includes(wanted) || (heading && folded(heading).includes(wanted))) return extracted;
  return heading && title.includes(folded(heading)) ? heading : pageTitle;
}

function leadImage(image: string | undefined, base: string): string | null {
  if (!image?.trim()) return null;
  try {
    const address = new URL(image.trim(), base);
    return address.protocol === "http:" || address.protocol === "https:" ? address.href : null;
  } catch {
    return null;
  }
}

interface ExtractedFields {
  url: string;
  title: string;
  author?: string | null;
  site?: string | null;
  published?: string | null;
  description?: string | null;
  language: string | null;
}

/** The stored fields and the gate's figures of a sanitised body. */
export function articleFields(html: string, fields: ExtractedFields): GatedArticle {
  const body = new DOMParser().parseFromString(html, "text/html").body;
  const text = textOf(body);
  const counted = countWords(text, fields.language, titleHeads(fields.title, fields.language));
  const firstParagraph = [...body.querySelectorAll("p")].map((p) => p.textContent ?? "").find((t) => t.trim()) ?? "";
  return {
    url: fields.url,
    title: fields.title,
    author: authorOrNull(fields.author),
    site: trimmedOrNull(fields.site),
    published: trimmedOrNull(fields.published),
    description: descriptionOrNull(fields.description, firstParagraph),
    language: fields.language,
    html,
    words: counted.words,
    linkDensity: linkDensity(body),
    onTopic: counted.onTopic,
  };
}

/** Lets through articles worth reading; the rest fail with the gate's reason. */
export function qualityGate(article: GatedArticle): PipelineResult {
  const words = article.words;
  if (words === 0) return { failure: { reason: "empty" } };
  if (words < MIN_WORDS) return { failure: { reason: "too_short", words } };
  if (article.linkDensity > MAX_LINK_DENSITY) return { failure: { reason: "links", words, density: article.linkDensity } };
  if (words < ON_TOPIC_NEEDED_BELOW && !article.onTopic) return { failure: { reason: "off_topic", words } };
  return { article };
}

/** The nine fields an offline copy keeps. */
export function storedArticle(a: Article): Article {
  const { url, title, author, site, published, description, language, html, words } = a;
  return { url, title, author, site, published, description, language, html, words };
}

const BLOCKS = new Set([
  "ADDRESS", "ARTICLE", "ASIDE", "BLOCKQUOTE", "BR", "DD", "DIV", "DL", "DT", "FIGCAPTION", "FIGURE", "FOOTER", "H1", "H2",
  "H3", "H4", "H5", "H6", "HEADER", "HR", "LI", "MAIN", "OL", "P", "PRE", "SECTION", "TABLE", "TD", "TH", "TR", "UL",
]);

// The text as a reader sees it: blocks apart, so that words at their edges stay apart too. Walked
// with a stack of its own, so that a deeply nested page cannot run out of the call stack.
function textOf(root: Node): string {
  const parts: string[] = [];
  const BLOCK_END = null;
  const stack: (Node | typeof BLOCK_END)[] = [root];
  while (stack.length > 0) {
    const node = stack.pop()!;
    if (node === BLOCK_END) {
      parts.push(" ");
      continue;
    }
    if (node.nodeType === 3) {
      parts.push(node.textContent ?? "");
      continue;
    }
    if (BLOCKS.has((node as Element).tagName)) {
      parts.push(" ");
      stack.push(BLOCK_END);
    }
    for (let child = node.lastChild; child; child = child.previousSibling) stack.push(child);
  }
  return parts.join("");
}

function trimmedOrNull(value: string | null | undefined): string | null {
  return value?.trim() || null;
}

// Pages often put the publication date where the author belongs.
function authorOrNull(value: string | null | undefined): string | null {
  const author = trimmedOrNull(value);
  if (!author || !/\d/.test(author)) return author;
  return looksLikeDate(author) ? null : author;
}

// Date.parse alone takes almost anything with a number in it ("Agent 47"), so a date also needs a
// four-digit year, unless it is written day.month.year.
function looksLikeDate(text: string): boolean {
  if (/^\d{1,2}\.\s?\d{1,2}\.\s?\d{4}\.?$/.test(text)) return true;
  return /(^|\D)[12]\d{3}(\D|$)/.test(text) && !Number.isNaN(Date.parse(text));
}

const LETTERS_AND_DIGITS = /[\p{L}\p{N}]/gu;
const lettersAndDigits = (text: string) => (text.match(LETTERS_AND_DIGITS) ?? []).join("").toLowerCase();

// A description that only repeats the article's opening adds nothing above it.
function descriptionOrNull(value: string | null | undefined, firstParagraph: string): string | null {
  const description = value?.replace(/\s+/g, " ").trim() ?? "";
  if (description.length < 20) return null;
  const start = lettersAndDigits(description.replace(/(\.\.\.|…)$/, "")).slice(0, 60);
  if (start && lettersAndDigits(firstParagraph).slice(0, 600).includes(start)) return null;
  return description;
}

function wordSegmenter(language: string | null): Intl.Segmenter {
  try {
    return new Intl.Segmenter(language ?? undefined, { granularity: "word" });
  } catch {
    return new Intl.Segmenter(undefined, { granularity: "word" });
  }
}

// The first five letters and digits of each title word of four or more.
function titleHeads(title: string, language: string | null): Set<string> {
  const heads = new Set<string>();
  for (const segment of wordSegmenter(language).segment(title)) {
    const letters = segment.isWordLike ? lettersAndDigits(segment.segment) : "";
    if (letters.length >= 4) heads.add(letters.slice(0, 5));
  }
  return heads;
}

// Counts the word-like segments one at a time: a long page's words are never all held at once. The
// article is on topic when one of them starts as a title word does (the extractor sometimes
// settles on a block that has nothing to do with the page's title).
function countWords(text: string, language: string | null, heads: Set<string>): { words: number; onTopic: boolean } {
  let words = 0;
  let onTopic = false;
  for (const segment of wordSegmenter(language).segment(text)) {
    if (!segment.isWordLike) continue;
    words += 1;
    if (!onTopic && heads.size > 0 && heads.has(lettersAndDigits(segment.segment).slice(0, 5))) onTopic = true;
  }
  return { words, onTopic };
}

function linkDensity(body: HTMLElement): number {
  const all = (body.textContent ?? "").replace(/\s+/g, "").length;
  if (all === 0) return 0;
  let linked = 0;
  for (const link of body.querySelectorAll("a")) {
    if (link.parentElement?.closest("a")) continue;
    linked += (link.textContent ?? "").replace(/\s+/g, "").length;
  }
  return Math.min(1, linked / all);
}

/** Reading time in whole minutes, at least one. */
export function readingMinutes(words: number): number {
  return Math.max(1, Math.round(words / 230));
}

/** The reason as the person is told it: the gate's three ways of finding too little say one thing. */
export type FailureText = "status" | "not_html" | "refused" | "timeout" | "network" | "links" | "empty";

export function failureText(failure: Failure): FailureText {
  switch (failure.reason) {
    case "too_short":
    case "off_topic":
      return "empty";
    default:
      return failure.reason;
  }
}
