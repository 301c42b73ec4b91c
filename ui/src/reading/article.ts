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
    title: extracted.title?.trim() || pageTitle || url,
    author: extracted.author,
    site: extracted.site,
    published: extracted.published,
    description: extracted.description,
    language: extracted.language?.trim() || pageLanguage,
  });
  return qualityGate(article);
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
  const textWords = wordsOf(text, fields.language);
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
    words: textWords.length,
    linkDensity: linkDensity(body),
    onTopic: onTopic(fields.title, textWords, fields.language),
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

// The text as a reader sees it: blocks apart, so that words at their edges stay apart too.
function textOf(node: Node): string {
  if (node.nodeType === 3) return node.textContent ?? "";
  let text = "";
  for (const child of node.childNodes) text += textOf(child);
  return BLOCKS.has((node as Element).tagName) ? ` ${text} ` : text;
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

function wordsOf(text: string, language: string | null): string[] {
  let segmenter: Intl.Segmenter;
  try {
    segmenter = new Intl.Segmenter(language ?? undefined, { granularity: "word" });
  } catch {
    segmenter = new Intl.Segmenter(undefined, { granularity: "word" });
  }
  return [...segmenter.segment(text)].filter((s) => s.isWordLike).map((s) => s.segment);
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

// The extractor sometimes settles on a block that has nothing to do with the page's title.
function onTopic(title: string, textWords: string[], language: string | null): boolean {
  const heads = new Set(textWords.map((w) => lettersAndDigits(w).slice(0, 5)));
  return wordsOf(title, language).some((word) => {
    const letters = lettersAndDigits(word);
    return letters.length >= 4 && heads.has(letters.slice(0, 5));
  });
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
