// The reader view: one article with its meta line, or grey bars while it loads, or why it cannot
// be shown. Shared by reading mode and the quick view; the body is sanitised article HTML.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../ipc/client";
import type { Bookmark } from "../ipc/records";
import { HelpLink } from "../shell/HelpLink";
import { failureText, readingMinutes, type Failure } from "./article";
import type { ReaderText } from "./useReaderText";
import { PictureViewer, type Picture } from "./PictureViewer";

const INLINE_MAX = { width: 240, height: 40 };

export function failureReason(t: (key: string, values?: Record<string, unknown>) => string, failure: Failure): string {
  const kind = failureText(failure);
  const key = kind === "not_html" ? "notHtml" : kind;
  return t(`reader.failure.${key}`, { status: "status" in failure ? failure.status : 0 });
}

interface Props {
  bookmark: Bookmark;
  text: ReaderText;
  compact?: boolean;
  /** Shown above the article, such as the offline banner. */
  banner?: ReactNode;
  /** Replaces the plain failure panel (reading mode has its own). */
  failure?: (failure: Failure) => ReactNode;
  /** Asks for the live page while the offline copy is shown. */
  onTryLive?: () => void;
}

/** Five grey bars where the article will be. */
export function ReaderLoading() {
  const { t } = useTranslation();
  return (
    <div className="space-y-3 py-2" data-testid="reader-loading" aria-busy="true" aria-label={t("reader.loading")}>
      {[90, 100, 96, 100, 70].map((width, i) => (
        <div key={i} className="h-3.5 rounded bg-[var(--reader-well,var(--zq-well))]" style={{ width: `${width}%` }} />
      ))}
    </div>
  );
}

export function ReaderView({ bookmark, text, compact = false, banner, failure, onTryLive }: Props) {
  const { t, i18n } = useTranslation();
  const date = (iso: string) => new Intl.DateTimeFormat(i18n.language, { dateStyle: "medium" }).format(new Date(iso));
  if (text.kind === "loading") return <ReaderLoading />;
  if (text.kind === "failure") {
    if (failure) return <>{failure(text.failure)}</>;
    return (
      <div className="py-6" role="alert" data-testid="reader-failure">
        <p className="font-semibold">{t("reader.failure.title")}</p>
        <p className="mt-1 text-sm opacity-80">{failureReason(t, text.failure)}</p>
        <div className="mt-3 flex items-center gap-4 text-sm">
          <button type="button" className="underline" onClick={() => void api.openUrl(bookmark.url).catch(() => {})}>
            {t("reader.openInBrowser")}
          </button>
          <HelpLink topic="readingMode" />
        </div>
      </div>
    );
  }
  const { article } = text;
  const meta = [
    bookmark.site_name ?? bookmark.domain,
    t("reader.minutes", { minutes: readingMinutes(article.words) }),
    ...(text.fromCopy && text.copy
      ? [t("reader.offlineCopy"), t("reader.saved", { date: date(text.copy.saved_at) })]
      : [t("reader.saved", { date: date(bookmark.created_at) })]),
  ];
  return (
    <article lang={article.language ?? undefined} data-testid="reader-article" data-from-copy={text.fromCopy}>
      {banner}
      <p className="text-xs text-[var(--reader-muted,var(--zq-meta))]" data-testid="reader-meta">
        {meta.join(" · ")}
        {text.fromCopy && !banner && onTryLive && (
          <>
            {" · "}
            <button type="button" className="underline" data-testid="reader-try-live" onClick={onTryLive}>
              {t("reader.tryLive")}
            </button>
          </>
        )}
      </p>
      <h1 className={compact ? "mt-1 text-xl font-semibold" : "mt-2 text-[1.6em] font-semibold leading-tight text-[var(--reader-ink)]"}>
        {article.title}
      </h1>
      {article.description && <p className="mt-2 text-[var(--reader-muted,var(--zq-muted))]">{article.description}</p>}
      <ArticleBody html={article.html} />
    </article>
  );
}

/** The sanitised body, with links opened outside, in-page links followed and pictures sized. */
export function ArticleBody({ html }: { html: string }) {
  const body = useRef<HTMLDivElement>(null);
  const [picture, setPicture] = useState<Picture | null>(null);
  useEffect(() => {
    const root = body.current;
    if (!root) return;
    const sized = (img: HTMLImageElement) => {
      if (img.naturalWidth <= 1 && img.naturalHeight <= 1) img.hidden = true;
      else if (img.naturalWidth <= INLINE_MAX.width && img.naturalHeight <= INLINE_MAX.height) img.dataset.inline = "";
      else if (!img.closest("a")) {
        img.dataset.zoom = "";
        img.tabIndex = 0;
        img.setAttribute("role", "button");
      }
    };
    const images = [...root.querySelectorAll("img")];
    const listeners = images.map((img) => {
      const done = () => sized(img);
      if (img.complete && img.naturalWidth > 0) done();
      else img.addEventListener("load", done, { once: true });
      return () => img.removeEventListener("load", done);
    });
    return () => listeners.forEach((stop) => stop());
  }, [html]);
  const zoom = (img: HTMLImageElement) =>
    setPicture({ src: img.currentSrc || img.src, alt: img.alt, caption: img.closest("figure")?.querySelector("figcaption")?.textContent ?? null });
  return (
    <>
      <div
        ref={body}
        className="reader-body mt-5"
        data-testid="reader-body"
        onClick={(event) => {
          const target = event.target as HTMLElement;
          const img = target.closest<HTMLImageElement>("img[data-zoom]");
          if (img) return zoom(img);
          const link = target.closest("a");
          if (!link) return;
          event.preventDefault();
          const href = link.getAttribute("href") ?? "";
          if (href.startsWith("#")) {
            body.current?.querySelector(`[id="${CSS.escape(href.slice(1))}"]`)?.scrollIntoView({ block: "start" });
          } else if (/^(https?|mailto):/i.test(href)) {
            void api.openUrl(href).catch(() => {});
          }
        }}
        onKeyDown={(event) => {
          const img = (event.target as HTMLElement).closest<HTMLImageElement>("img[data-zoom]");
          if (img && (event.key === "Enter" || event.key === " ")) {
            event.preventDefault();
            event.stopPropagation();
            zoom(img);
          }
        }}
        dangerouslySetInnerHTML={{ __html: html }}
      />
      {picture && <PictureViewer picture={picture} onClose={() => setPicture(null)} />}
    </>
  );
}
