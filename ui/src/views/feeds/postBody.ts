// A post's article as the reader shows it: the feed's HTML goes through the same clean-up and
// sanitiser as any page the reader reads, and only the sanitised body reaches the document.
import { articleFields } from "../../reading/article";
import { sanitizeArticleHtml, startsWithImage } from "../../reading/sanitize";
import type { FeedArticle } from "../../ipc/programRecords";

export interface PostBody {
  /** Sanitised HTML. */
  html: string;
  words: number;
  /** The article begins with a picture of its own. */
  startsWithPicture: boolean;
  /** The start of its text, white space collapsed. */
  firstText: string;
}

/** The feed's article; `base` resolves its relative links and pictures, `site` is the feed's shown name. */
export function postBody(article: FeedArticle, base: string, site: string): PostBody {
  const html = sanitizeArticleHtml(article.html, base);
  const { words } = articleFields(html, { url: base, title: article.title, site, language: article.language });
  return sanitizedBody(html, words);
}

/** A body that is sanitised already, such as the whole article read from the post's page. */
export function sanitizedBody(html: string, words: number): PostBody {
  const body = new DOMParser().parseFromString(html, "text/html").body;
  const firstText = (body.textContent ?? "").replace(/\s+/g, " ").trim().slice(0, 600);
  return { html, words, startsWithPicture: startsWithImage(body), firstText };
}
