// The open post: its feed, by-line, lead picture and article, with the save and read buttons.
import { useEffect, useMemo, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { BookOpen, Check, ExternalLink, Library, Star, Type } from "lucide-react";
import { api } from "../../ipc/client";
import type { Bookmark, FeedArticle, FeedItem, FeedSummary } from "../../ipc/programRecords";
import { serves } from "../../ipc/serving";
import { errorText } from "../../i18n/errors";
import { currentLanguage } from "../../i18n";
import { readingMinutes, type Article, type Failure } from "../../reading/article";
import { articles } from "../../reading/readerCache";
import { ArticleBody, failureReason } from "../../reading/ReaderView";
import { interfaceDark, lookStyle } from "../../reading/look";
import { LookPanel, useReaderLook } from "../../reading/LookPanel";
import { shownName } from "./feedList";
import { postBody, sanitizedBody } from "./postBody";
import { OutsidePicture } from "./PostList";
import { publishedText } from "./posts";
import type { SaveKind } from "./savePost";

interface Props {
  post: FeedItem;
  feed: FeedSummary | undefined;
  bookmark: Bookmark | null;
  area: RefObject<HTMLDivElement | null>;
  onSave(kind: SaveKind): void;
  onOpenFeed(uid: string): void;
  onToggleRead(): void;
  onOpenAddress(): void;
}

type Loaded = { id: number; article: FeedArticle } | { id: number; failure: string };
/** The whole article read from the post's page, for a feed that carries only summaries. */
type Full = { id: number; loading: true } | { id: number; article: Article } | { id: number; failure: Failure };

export function PostReader({ post, feed, bookmark, area, ...on }: Props) {
  const { t } = useTranslation();
  const language = currentLanguage();
  const [look, changeLook] = useReaderLook();
  const [lookOpen, setLookOpen] = useState(false);
  const { style, darkAccents } = lookStyle(look, interfaceDark());
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  useEffect(() => {
    let live = true;
    (api.getFeedArticle(post.id) as Promise<FeedArticle>).then(
      (article) => live && setLoaded({ id: post.id, article }),
      (error: unknown) => live && setLoaded({ id: post.id, failure: errorText(t, error) }),
    );
    return () => {
      live = false;
    };
  }, [post.id, t]);
  const [full, setFull] = useState<Full | null>(null);
  const current = loaded?.id === post.id ? loaded : null;
  const article = current && "article" in current ? current.article : null;
  const name = feed ? shownName(feed) : "";
  const base = article?.url ?? post.url ?? feed?.site_url ?? feed?.url ?? "about:blank";
  const fullHere = full?.id === post.id ? full : null;
  const fullArticle = fullHere && "article" in fullHere ? fullHere.article : null;
  const text = useMemo(
    () => (fullArticle ? sanitizedBody(fullArticle.html, fullArticle.words) : article ? postBody(article, base, name) : null),
    [article, base, name, fullArticle],
  );
  const canLoadFull = article !== null && !article.full && post.url !== null && fullArticle === null && serves("fetch_reader_page");
  const loadFull = () => {
    const { id, url } = post;
    if (!url) return;
    setFull({ id, loading: true });
    void articles.read(url).then((result) => setFull((now) => (now?.id === id ? { id, ...result } : now)));
  };
  const minutes = text ? readingMinutes(text.words) : null;
  const byline = [
    publishedText(t, language, post.published_at ?? post.fetched_at),
    article?.author ?? post.author,
    minutes !== null ? t("feeds.readingTime", { count: minutes }) : null,
  ].filter(Boolean);
  const lead = post.thumbnail_url && text && !text.startsWithPicture;
  const caption = lead && post.excerpt && !text.firstText.startsWith(post.excerpt.slice(0, 60)) ? post.excerpt : null;
  const button = "flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-sm hover:bg-hover aria-pressed:text-accent";
  const inReading = bookmark !== null && bookmark.reading_at !== null;
  const favorite = bookmark?.is_favorite === true;

  return (
    <article
      ref={area}
      tabIndex={-1}
      data-testid="post-reader"
      data-reader-area
      data-theme-dark={darkAccents}
      lang={article?.language ?? undefined}
      style={style}
      className="min-h-0 flex-1 overflow-y-auto bg-[var(--reader-read)] px-8 py-6 text-[var(--reader-text)] outline-none"
    >
      <div className="mx-auto" style={{ maxWidth: "var(--reader-column)" }}>
        <div
          className="relative flex flex-wrap items-center gap-1 border-b border-line pb-3"
          onKeyDown={(e) => {
            if (e.key !== "Escape" || !lookOpen) return;
            e.stopPropagation();
            setLookOpen(false);
          }}
        >
          <button type="button" className={button} data-testid="reader-save" aria-pressed={bookmark !== null} onClick={() => on.onSave("library")}>
            <Library size={15} aria-hidden /> {t("feeds.save")}
          </button>
          <button type="button" className={button} data-testid="reader-reading" aria-pressed={inReading} onClick={() => on.onSave("reading")}>
            <BookOpen size={15} aria-hidden /> {t(inReading ? "card.fromReading" : "card.toReading")}
          </button>
          <button type="button" className={button} data-testid="reader-favorite" aria-pressed={favorite} onClick={() => on.onSave("favorite")}>
            <Star size={15} aria-hidden /> {t(favorite ? "card.unfavorite" : "card.favorite")}
          </button>
          <button type="button" className={button} data-testid="reader-read" onClick={on.onToggleRead}>
            <Check size={15} aria-hidden /> {t(post.read ? "card.markUnread" : "card.markRead")}
          </button>
          {post.url && (
            <button type="button" className={button} onClick={on.onOpenAddress}>
              <ExternalLink size={15} aria-hidden /> {t("reader.openInBrowser")}
            </button>
          )}
          <button
            type="button"
            className={`${button} ml-auto`}
            aria-expanded={lookOpen}
            aria-label={t("readerAa.label")}
            title={t("readerAa.label")}
            data-testid="look-button"
            onClick={() => setLookOpen((open) => !open)}
          >
            <Type size={16} aria-hidden />
          </button>
          {lookOpen && <LookPanel look={look} onChange={changeLook} />}
        </div>
        {feed && (
          <button
            type="button"
            data-testid="reader-feed"
            onClick={() => on.onOpenFeed(feed.uid)}
            className="mt-5 inline-flex items-center gap-2 rounded-full bg-well px-3 py-1 text-sm text-muted hover:text-ink"
          >
            <OutsidePicture kind="feedIcon" id={feed.uid} address={feed.icon_url} className="h-4 w-4 rounded" />
            {name}
          </button>
        )}
        <h1 className="mt-3 text-2xl font-semibold leading-tight" data-testid="reader-title">
          {article?.title || post.title}
        </h1>
        <p className="mt-2 text-sm text-meta" data-testid="reader-byline">
          {byline.join(" · ")}
        </p>
        {lead && (
          <figure className="mt-5">
            <OutsidePicture kind="postThumb" id={post.id} address={post.thumbnail_url} className="w-full rounded-xl" />
            {caption && <figcaption className="mt-2 text-sm text-muted">{caption}</figcaption>}
          </figure>
        )}
        {current && "failure" in current && (
          <p role="alert" className="mt-6 text-md text-danger">
            {current.failure}
          </p>
        )}
        {text && (
          <div
            className="mt-1"
            style={{ fontSize: "var(--reader-size)", lineHeight: "var(--reader-line)", fontFamily: "var(--reader-font)" }}
            data-testid="reader-article"
            data-full={fullArticle !== null}
          >
            <ArticleBody html={text.html} />
          </div>
        )}
        {canLoadFull && (
          <div className="mt-6 border-t border-line pt-4 text-sm">
            <button
              type="button"
              className="rounded-lg bg-well px-3 py-1.5 hover:bg-hover disabled:opacity-70"
              data-testid="reader-load-full"
              disabled={fullHere !== null && "loading" in fullHere}
              onClick={loadFull}
            >
              {t(fullHere !== null && "loading" in fullHere ? "feeds.loadingFull" : "feeds.loadFull")}
            </button>
            {fullHere && "failure" in fullHere && (
              <p role="alert" className="mt-2 text-danger" data-testid="reader-full-failure">
                {failureReason(t, fullHere.failure)}
              </p>
            )}
          </div>
        )}
      </div>
    </article>
  );
}
