// Reading mode: the whole window given to one article at a time, with the queue beside it.
// J and K move through the queue; progress, offline copies and the look are kept as the person reads.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { BookOpen, ChevronLeft, ChevronRight, Download, ExternalLink, RefreshCw, Trash2, Type, X } from "lucide-react";
import { api } from "../ipc/client";
import type { Bookmark, ChangeEvent } from "../ipc/programRecords";
import { isEditable } from "../shell/boot";
import { HelpLink } from "../shell/HelpLink";
import { useNotices } from "../shell/notices";
import { errorReason } from "../i18n/errors";
import { cutName } from "../views/library/bulk";
import { keepTabInside } from "../widgets/focusTrap";
import { readingMinutes, storedArticle, type Failure } from "./article";
import { articles } from "./readerCache";
import { interfaceDark, lookStyle } from "./look";
import { LookPanel, useReaderLook } from "./LookPanel";
import { revealLayer, type Point } from "../lib/motion";
import { ProgressSaver, scrollProgress } from "./progress";
import { failureReason, ReaderLoading, ReaderView } from "./ReaderView";
import { useReaderText } from "./useReaderText";
import { useReadingQueue, type QueueSource } from "./useReadingQueue";

interface Props {
  source: QueueSource;
  /** The bookmark asked for, shown first. */
  requested: number | null;
  /** The list being shown, for the section source. */
  section: readonly Bookmark[];
  loadMore(): void;
  /** Where it was opened from: its circle grows from there and shrinks back there. */
  origin?: Point | null;
  onClose(): void;
}

const MORE_WITHIN = 3;

export function ReadingMode({ source: firstSource, requested, section, loadMore, origin = null, onClose: closed }: Props) {
  const { t } = useTranslation();
  const layer = useRef<HTMLDivElement>(null);
  const leaving = useRef(false);
  useLayoutEffect(() => void revealLayer(layer.current, origin), [origin]);
  const onClose = useCallback(() => {
    if (leaving.current) return;
    leaving.current = true;
    void revealLayer(layer.current, origin, true).then(closed);
  }, [origin, closed]);
  const notices = useNotices();
  const [source, setSource] = useState<QueueSource>(firstSource);
  const { queue, update } = useReadingQueue(source, section);
  const [at, setAt] = useState<number | null>(null);
  const [look, changeLook] = useReaderLook();
  const [lookOpen, setLookOpen] = useState(false);
  const [removed, setRemoved] = useState<ReadonlySet<number>>(new Set());
  const [online, setOnline] = useState(() => navigator.onLine);
  const queuePanel = useRef<HTMLDivElement>(null);
  const articlePane = useRef<HTMLDivElement>(null);
  const articleBox = useRef<HTMLDivElement>(null);

  // The first item: the one asked for, else (Reading list) the first unread, else the first.
  useEffect(() => {
    if (!queue || at !== null) return;
    const asked = requested === null ? -1 : queue.findIndex((b) => b.id === requested);
    const unread = source === "reading" ? queue.findIndex((b) => b.read_at === null) : -1;
    setAt(asked >= 0 ? asked : unread >= 0 ? unread : 0);
  }, [queue, at, requested, source]);
  useEffect(() => setAt(null), [source]);

  const index = queue && at !== null ? Math.min(at, queue.length - 1) : -1;
  const current = queue && index >= 0 ? (queue[index] ?? null) : null;
  const { text, askLive, retry } = useReaderText(current);

  useEffect(() => {
    if (source === "section" && queue && index >= queue.length - 1 - MORE_WITHIN) loadMore();
  }, [source, queue, index, loadMore]);

  useEffect(() => {
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    return () => {
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, []);

  const offlineFailure = text.kind === "failure" && (text.failure.reason === "network" || text.failure.reason === "timeout") && !online;
  useEffect(() => {
    if (online && text.kind === "failure" && (text.failure.reason === "network" || text.failure.reason === "timeout")) retry();
    // Coming back online retries by itself; nothing else does.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [online]);

  // The next article is fetched in advance once this one has settled, unless it has a copy.
  const next = queue && index >= 0 ? queue[index + 1] : undefined;
  useEffect(() => {
    if (text.kind === "loading" || !next || next.offline_at || !online) return;
    void articles.read(next.url);
  }, [text.kind, next, online]);

  // A bookmark in Reading whose live article loaded is kept offline once, silently, when asked to.
  const silentlySaved = useRef(new Set<number>());
  const [saveOffline, setSaveOffline] = useState(false);
  useEffect(() => {
    api.getAppSettings().then(
      (s) => setSaveOffline((s as { reading_save_offline?: unknown } | null)?.reading_save_offline === true),
      () => {},
    );
  }, []);
  useEffect(() => {
    if (!saveOffline || !current || text.kind !== "article" || text.fromCopy || current.offline_at || current.reading_at === null) return;
    if (silentlySaved.current.has(current.id)) return;
    silentlySaved.current.add(current.id);
    api.saveOfflineCopy(current.id, storedArticle(text.article)).catch(() => {});
  }, [saveOffline, current, text]);

  // Reading progress of the current article.
  const saver = useMemo(
    () => (current ? new ProgressSaver(current.reading_progress, (p) => api.setReadingProgress(current.id, p)) : null),
    // One saver per bookmark shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [current?.id],
  );
  useEffect(() => () => saver?.stop(), [saver]);
  const measure = useCallback(() => {
    const pane = articlePane.current;
    if (!pane || !saver || text.kind !== "article") return;
    saver.update(scrollProgress(pane.scrollTop, pane.scrollHeight, pane.clientHeight));
  }, [saver, text.kind]);
  useEffect(() => {
    articlePane.current?.scrollTo({ top: 0 });
  }, [current?.id]);
  useEffect(() => {
    const box = articleBox.current;
    if (!box) return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [measure]);
  useEffect(() => {
    if (!current || !saver) return;
    const seen = (event: ChangeEvent) => {
      const b = event.bookmark;
      if (!b || b.id !== current.id) return;
      if (saver.isEcho(b.reading_progress)) return;
      // Put into Reading again: the program starts it over, and so does the reader.
      if (b.reading_progress === 0 && b.reading_at !== current.reading_at) {
        saver.reset(0);
        articlePane.current?.scrollTo({ top: 0 });
      }
      update(b);
    };
    const offs = [api.onBookmarkChanged(seen), api.onBookmarksChanged((list) => list.forEach(seen))];
    return () => offs.forEach((off) => off());
  }, [current, saver, update]);

  const go = useCallback(
    (by: number) => {
      if (!queue || index < 0) return;
      const to = index + by;
      if (to >= 0 && to < queue.length) setAt(to);
    },
    [queue, index],
  );
  const removeFromReading = useCallback(() => {
    if (!current || !queue) return;
    api.bulkUpdate([current.id], { action: "reading", reading: false }).catch((error: unknown) =>
      notices.say(errorReason(t, error), true),
    );
    const gone = new Set(removed).add(current.id);
    setRemoved(gone);
    const order = source === "reading" ? queue.slice(index + 1) : queue.slice(0, index).reverse();
    const to = order.find((b) => !gone.has(b.id));
    if (to) setAt(queue.indexOf(to));
  }, [current, queue, removed, source, index, notices, t]);
  const markRead = () => {
    if (!current) return;
    api.bulkUpdate([current.id], { action: "read", read: true }).catch((error: unknown) => notices.say(errorReason(t, error), true));
    go(1);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || isEditable(e.target)) return;
      if (document.querySelector("[role=menu], [data-testid=picture-viewer]")) return;
      const key = e.key.toLowerCase();
      if (key === "j" && !e.shiftKey) go(1);
      else if (key === "k" && !e.shiftKey) go(-1);
      else if (key === "o" && !e.shiftKey && current) void api.openUrl(current.url).catch(() => {});
      else if ((e.key === "Backspace" || e.key === "Delete") && !e.shiftKey && current && current.reading_at !== null) removeFromReading();
      else if (e.key === "Escape") {
        // From the article Escape steps back to the queue; from the queue, or with the focus
        // nowhere in particular (a click on a queue item does not focus it in every engine), it
        // leaves reading mode.
        if (lookOpen) setLookOpen(false);
        else if (articlePane.current?.contains(document.activeElement)) queuePanel.current?.querySelector<HTMLElement>("[aria-current=true]")?.focus() ?? queuePanel.current?.focus();
        else onClose();
      } else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [go, current, removeFromReading, lookOpen, onClose]);

  const { style, darkAccents } = lookStyle(look, interfaceDark());

  const saveCopy = (fresh: boolean) => {
    if (!current) return;
    const saving = current;
    const failed = (reason: string) => notices.say(t("offline.failed", { title: cutName(saving.title || saving.url), reason }), true);
    const shown = text.kind === "article" && !fresh ? text.article : null;
    const article = shown ? Promise.resolve({ article: shown }) : articles.reread(saving.url);
    void article.then((result) => {
      if ("failure" in result) return failed(failureReason(t, result.failure));
      api.saveOfflineCopy(saving.id, storedArticle(result.article)).then(
        () => notices.say(t("offline.savedNotice")),
        (error: unknown) => failed(errorReason(t, error)),
      );
    });
  };
  const removeCopy = () => {
    if (!current) return;
    api.removeOfflineCopy(current.id).then(
      () => notices.say(t("offline.removedNotice")),
      (error: unknown) => notices.say(errorReason(t, error), true),
    );
  };

  const unread = (queue ?? []).filter((b) => b.read_at === null && !removed.has(b.id));
  const aboutMinutes = unread.reduce((sum, b) => sum + readingMinutes(articles.words(b.url) ?? 0), 0);
  const button = "flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-sm hover:bg-[var(--reader-well)] disabled:opacity-40";

  const failurePanel = (failure: Failure) =>
    offlineFailure ? (
      <div className="py-10" role="alert" data-testid="reading-offline">
        <p className="text-lg font-semibold">{t("readingMode.offlineTitle")}</p>
        <p className="mt-1 text-[var(--reader-muted)]">{t("readingMode.offlineText", { site: current?.site_name ?? current?.domain ?? "" })}</p>
        <button type="button" className={`${button} mt-4 border border-[var(--reader-border)]`} onClick={retry}>
          {t("common.retry")}
        </button>
      </div>
    ) : (
      <div className="py-10" role="alert" data-testid="reading-failed">
        <p className="text-lg font-semibold">{t("readingMode.failedTitle")}</p>
        <p className="mt-1 text-[var(--reader-muted)]">
          {failureReason(t, failure)} {t("readingMode.failedTail")} <HelpLink topic="readingMode" />
        </p>
        <div className="mt-4 flex flex-wrap gap-2">
          <button type="button" className={`${button} border border-[var(--reader-border)]`} onClick={() => current && void api.openUrl(current.url).catch(() => {})}>
            <ExternalLink size={15} aria-hidden />
            {t("reader.openInBrowser")}
          </button>
          <button type="button" className={`${button} border border-[var(--reader-border)]`} onClick={() => go(1)} aria-keyshortcuts="J">
            {t("readingMode.next")}
          </button>
          <button type="button" className={`${button} border border-[var(--reader-border)]`} onClick={markRead}>
            {t("readingMode.markRead")}
          </button>
          {current?.reading_at !== null && (
            <button type="button" className={`${button} border border-[var(--reader-border)]`} onClick={removeFromReading}>
              {t("readingMode.remove")}
            </button>
          )}
        </div>
      </div>
    );

  const banner =
    // Only a live page that could not load makes the copy a stand-in; the browser's online flag
    // alone is no proof (a machine with loopback alone counts as offline, yet the program reads pages).
    text.kind === "article" && text.fromCopy && text.copy && text.liveFailed ? (
      <div role="status" data-testid="offline-banner" className="mb-4 flex items-center gap-3 rounded-lg bg-[var(--reader-well)] px-3 py-2 text-sm">
        <span className="flex-1">{t("reader.offlineBanner", { date: new Intl.DateTimeFormat(undefined, { dateStyle: "medium" }).format(new Date(text.copy.saved_at)) })}</span>
        <button type="button" className="underline" onClick={askLive}>
          {t("reader.tryLive")}
        </button>
      </div>
    ) : null;

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={t("readingMode.label")}
      ref={layer}
      data-testid="reading-mode"
      data-bookmark={current?.id}
      data-theme-dark={darkAccents}
      style={style}
      className="fixed inset-0 z-40 flex bg-[var(--reader-read)] text-[var(--reader-text)]"
      onKeyDown={(e) => keepTabInside(e, e.currentTarget)}
    >
      <div
        ref={queuePanel}
        tabIndex={-1}
        aria-label={t("readingMode.queue")}
        data-testid="reading-queue"
        className="flex w-72 shrink-0 flex-col border-r border-[var(--reader-edge)] bg-[var(--reader-queue)] outline-none"
      >
        <div className="border-b border-[var(--reader-edge)] px-4 py-3">
          <button
            type="button"
            className="text-sm font-semibold underline-offset-2 hover:underline"
            data-testid="reading-source"
            onClick={() => setSource((s) => (s === "reading" ? "section" : "reading"))}
          >
            {t("readingMode.source", { source: t(source === "reading" ? "readingMode.sourceReading" : "readingMode.sourceSection") })}
          </button>
          <p className="mt-1 text-xs text-[var(--reader-muted)]">
            {t("readingMode.toRead", { count: unread.length })} · {t("readingMode.about", { minutes: aboutMinutes })} ·{" "}
            {t("readingMode.readCount", { count: (queue ?? []).length - unread.length })}
          </p>
        </div>
        <ol className="min-h-0 flex-1 overflow-y-auto py-1">
          {(queue ?? []).map((b, i) => (
            <li key={b.id}>
              <button
                type="button"
                aria-current={i === index}
                data-testid="queue-item"
                data-id={b.id}
                onClick={(e) => {
                  e.currentTarget.focus();
                  setAt(i);
                }}
                onKeyDown={(e) => {
                  if (e.key === "Tab" && !e.shiftKey) {
                    e.preventDefault();
                    articlePane.current?.focus();
                  }
                }}
                className={`block w-full px-4 py-2 text-left ${i === index ? "bg-[var(--reader-current)]" : ""} ${removed.has(b.id) ? "opacity-50" : ""}`}
              >
                <span className="line-clamp-2 text-sm font-medium text-[var(--reader-ink)]">{b.title || b.url}</span>
                <span className="text-xs text-[var(--reader-muted)]">{queueState(t, b, i === index && text.kind === "loading")}</span>
              </button>
            </li>
          ))}
        </ol>
      </div>
      <div className="relative flex min-w-0 flex-1 flex-col">
        <div className="flex items-center gap-1 border-b border-[var(--reader-edge)] px-3 py-2">
          <button type="button" className={button} onClick={() => go(-1)} disabled={index <= 0} aria-label={t("reader.previous")} aria-keyshortcuts="K" data-testid="reading-previous">
            <ChevronLeft size={16} aria-hidden />
          </button>
          <span className="text-sm tabular-nums text-[var(--reader-muted)]" data-testid="reading-position">
            {queue && index >= 0 ? t("reader.position", { at: index + 1, count: queue.length }) : ""}
          </span>
          <button type="button" className={button} onClick={() => go(1)} disabled={!queue || index >= queue.length - 1} aria-label={t("reader.next")} aria-keyshortcuts="J" data-testid="reading-next">
            <ChevronRight size={16} aria-hidden />
          </button>
          <span className="flex-1" />
          {current && (
            <>
              {current.offline_at === null ? (
                <button type="button" className={button} data-testid="offline-save" onClick={() => saveCopy(false)} disabled={text.kind === "loading"}>
                  <Download size={15} aria-hidden />
                  {t("offline.save")}
                </button>
              ) : (
                <>
                  <button type="button" className={button} data-testid="offline-update" onClick={() => saveCopy(true)}>
                    <RefreshCw size={15} aria-hidden />
                    {t("offline.update")}
                  </button>
                  <button type="button" className={button} data-testid="offline-remove" onClick={removeCopy}>
                    <Trash2 size={15} aria-hidden />
                    {t("offline.remove")}
                  </button>
                </>
              )}
              <button type="button" className={button} onClick={() => void api.openUrl(current.url).catch(() => {})} aria-keyshortcuts="O">
                <ExternalLink size={15} aria-hidden />
                {t("reader.openInBrowser")}
              </button>
            </>
          )}
          <button type="button" className={button} aria-expanded={lookOpen} onClick={() => setLookOpen((o) => !o)} data-testid="look-button" aria-label={t("readerAa.label")}>
            <Type size={16} aria-hidden />
          </button>
          <button type="button" className={button} onClick={onClose} aria-label={t("readingMode.close")} data-testid="reading-close">
            <X size={16} aria-hidden />
          </button>
        </div>
        {lookOpen && <LookPanel look={look} onChange={changeLook} />}
        <div
          ref={articlePane}
          tabIndex={-1}
          className="min-h-0 flex-1 overflow-y-auto outline-none"
          data-testid="reading-article"
          onScroll={measure}
          onKeyDown={(e) => {
            if (e.key === "Tab" && e.shiftKey && e.target === e.currentTarget) {
              e.preventDefault();
              queuePanel.current?.querySelector<HTMLElement>("[aria-current=true]")?.focus();
            }
          }}
        >
          <div
            ref={articleBox}
            className="reader mx-auto px-6 py-8"
            style={{ maxWidth: "calc(var(--reader-column) + 3rem)", fontSize: "var(--reader-size)", lineHeight: "var(--reader-line)", fontFamily: "var(--reader-font)" }}
          >
            {current ? (
              <ReaderView bookmark={current} text={text} banner={banner} failure={failurePanel} onTryLive={askLive} />
            ) : queue && queue.length === 0 ? (
              <p className="py-10 text-center text-[var(--reader-muted)]" data-testid="reading-empty">
                <BookOpen size={20} className="mx-auto mb-2" aria-hidden />
                {t("readingMode.empty")}
              </p>
            ) : (
              <ReaderLoading />
            )}
          </div>
        </div>
      </div>
    </div>
  );
}

function queueState(t: (key: string, values?: Record<string, unknown>) => string, b: Bookmark, opening: boolean): string {
  if (opening) return t("readingMode.opening");
  if (b.read_at !== null) return t("readingMode.done");
  const kept = articles.peek(b.url);
  if (kept && "failure" in kept) return t("readingMode.opensInBrowser");
  if (b.reading_progress > 0) return t("readingMode.percent", { percent: Math.round(b.reading_progress * 100) });
  const words = articles.words(b.url);
  return words === undefined ? t("readingMode.waiting") : t("readingMode.minutes", { minutes: readingMinutes(words) });
}
