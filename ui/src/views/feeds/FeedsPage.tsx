// The feeds view: the posts of the feed place in a windowed list, the open post in the reader,
// and the keys that walk, read and save posts.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ArrowLeft, RefreshCw, Search } from "lucide-react";
import { api } from "../../ipc/client";
import type { Bookmark, ChangeEvent } from "../../ipc/records";
import type { FeedItem, FeedSummary } from "../../ipc/programRecords";
import { serves } from "../../ipc/serving";
import { currentLanguage } from "../../i18n";
import { errorText } from "../../i18n/errors";
import { hasCtrl, isComposing } from "../../lib/keys";
import { dayOf, shortDate, shortTime } from "../../lib/days";
import { isEditable } from "../../shell/boot";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { readPref, writePref } from "../../shell/prefs";
import { PRIMARY } from "../../widgets/Modal";
import { problemText, shownName, useFeeds } from "./feedList";
import { PostList, type PostVirtualizer } from "./PostList";
import { moveOut } from "../../lib/motion";
import { PostReader } from "./PostReader";
import { dayLabel, localMidnight, postRows, postTime } from "./posts";
import { savePost, type SaveKind } from "./savePost";
import { usePosts } from "./usePosts";
import { Segmented } from "../../widgets/Segmented";

const SHOWS = ["unread", "all"] as const;
type Show = (typeof SHOWS)[number];
export const READ_AFTER_MS = 1000;
const SEARCH_DELAY_MS = 250;

function newest(values: (string | null)[]): string | null {
  return values.reduce<string | null>((best, value) => (value !== null && (best === null || value > best) ? value : best), null);
}

function whenText(language: string, at: string): string {
  return dayOf(at) === "today" ? shortTime(language, at) : shortDate(language, at);
}

export function FeedsPage() {
  const { t } = useTranslation();
  const language = currentLanguage();
  const navigation = useNavigation();
  const notices = useNotices();
  const { nav, narrow } = navigation;
  const place = nav.feedPlace;
  const { feeds, refreshing, loaded } = useFeeds();
  const [show, setShow] = useState<Show>(() => readPref("feeds.show", SHOWS, "all"));
  const [searching, setSearching] = useState(false);
  const [typed, setTyped] = useState("");
  const [search, setSearch] = useState("");
  const [saved, setSaved] = useState<ReadonlyMap<number, Bookmark | null>>(new Map());
  const scroller = useRef<HTMLDivElement>(null);
  const control = useRef<PostVirtualizer | null>(null);
  const readerArea = useRef<HTMLDivElement>(null);
  const pendingNext = useRef<number | null>(null);

  useEffect(() => {
    const timer = setTimeout(() => setSearch(typed.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);

  const since = useMemo(() => (place.today ? localMidnight() : null), [place.today]);
  const openId = useRef(place.item);
  openId.current = place.item;
  const query = useMemo(
    () => ({ feed_uid: place.today ? null : place.feed, unread_only: show === "unread", search, since }),
    [place.feed, place.today, show, search, since],
  );
  const posts = usePosts(query, () => (openId.current === null ? [] : [openId.current]));
  // Stable across renders, unlike `posts` itself: effects that use them are not run again by a render.
  const { patch, reload } = posts;
  // In unread-only mode a read post stays only while it is the open one.
  const shown = useMemo(
    () => (show === "unread" ? posts.items.filter((post) => !post.read || post.id === place.item) : posts.items),
    [posts.items, show, place.item],
  );
  const openPost = shown.find((post) => post.id === place.item) ?? null;
  const feedByUid = useMemo(() => new Map(feeds.map((feed) => [feed.uid, feed])), [feeds]);
  const shownFeeds = place.feed !== null && !place.today ? feeds.filter((feed) => feed.uid === place.feed) : feeds;

  const label = useCallback((at: string) => dayLabel(t, language, at), [t, language]);
  const rows = useMemo(() => postRows(shown, label), [shown, label]);
  const feedName = useCallback((uid: string) => {
    const feed = feedByUid.get(uid);
    return feed ? shownName(feed) : "";
  }, [feedByUid]);
  const time = useCallback((post: FeedItem) => whenText(language, postTime(post)), [language]);

  const open = useCallback(
    (post: FeedItem | null) => {
      // The post that was open moves out of the way, up when the next one is further down the list.
      const before = shown.findIndex((p) => p.id === place.item);
      const after = post ? shown.indexOf(post) : -1;
      if (before >= 0 && after >= 0 && before !== after) moveOut(readerArea.current, after > before);
      navigation.openPost(post?.id ?? null);
      if (!post) return;
      const index = rows.findIndex((row) => row.kind === "post" && row.post.id === post.id);
      if (index >= 0) control.current?.scrollToIndex(index, { align: "auto" });
    },
    [navigation, rows, shown, place.item],
  );

  // A post open for a second, and still unread, is marked read.
  const shownNow = useRef(shown);
  shownNow.current = shown;
  useEffect(() => {
    const id = place.item;
    if (id === null) return;
    const timer = setTimeout(() => {
      const post = shownNow.current.find((p) => p.id === id);
      if (!post || post.read) return;
      api.setFeedItemsRead([id], true).then(() => patch(id, { read: true }), () => {});
    }, READ_AFTER_MS);
    return () => clearTimeout(timer);
  }, [place.item, patch]);

  // J at the end of the loaded posts moves on once the next page has arrived.
  useEffect(() => {
    const from = pendingNext.current;
    if (from === null || posts.loading) return;
    pendingNext.current = null;
    const index = shown.findIndex((post) => post.id === from);
    const next = index >= 0 ? shown[index + 1] : undefined;
    if (next) open(next);
  }, [shown, posts.loading, open]);

  // What the open post was saved as: its bookmark, asked for when the post is opened.
  const bookmarkId = openPost?.bookmark_id ?? null;
  useEffect(() => {
    if (openPost === null || bookmarkId === null || saved.has(openPost.id)) return;
    const postId = openPost.id;
    api.getBookmarks({}, { id: bookmarkId, limit: 1 }).then(
      (page) => setSaved((was) => new Map(was).set(postId, page.items[0] ?? null)),
      () => {},
    );
  }, [openPost, bookmarkId, saved]);

  // A change of a bookmark that a listed post was saved as shows in the list and the reader.
  const itemsNow = useRef(posts.items);
  itemsNow.current = posts.items;
  useEffect(() => {
    const heard = (changes: ChangeEvent[]) => {
      const ids = new Set(changes.map((change) => change.id));
      const touched = itemsNow.current.filter((post) => post.bookmark_id !== null && ids.has(post.bookmark_id));
      if (touched.length === 0) return;
      setSaved((was) => {
        const next = new Map(was);
        for (const post of touched) next.delete(post.id);
        return next;
      });
      reload();
    };
    const offs = [api.onBookmarkChanged((change) => heard([change])), api.onBookmarksChanged(heard)];
    return () => offs.forEach((off) => off());
  }, [reload]);

  // Posts a finished refresh brought.
  const wasRefreshing = useRef(refreshing);
  useEffect(() => {
    if (wasRefreshing.current && !refreshing) reload();
    wasRefreshing.current = refreshing;
  }, [refreshing, reload]);

  const save = useCallback(
    (post: FeedItem, kind: SaveKind) =>
      void savePost(post, saved.get(post.id) ?? null, kind, {
        t,
        notices,
        show: (id) => {
          navigation.goToLibrary();
          navigation.setEditing(id);
        },
        saved: (postId, bookmark) => {
          setSaved((was) => new Map(was).set(postId, bookmark));
          patch(postId, { bookmark_id: bookmark.id, read: true });
        },
      }),
    [saved, t, notices, navigation, patch],
  );

  const toggleRead = useCallback(
    (post: FeedItem) => {
      const read = !post.read;
      api.setFeedItemsRead([post.id], read).then(
        () => {
          patch(post.id, { read });
          notices.say(t(read ? "notice.markedRead" : "notice.markedUnread"));
        },
        (error: unknown) => notices.say(errorText(t, error), true),
      );
    },
    [patch, notices, t],
  );

  const markAllRead = useCallback(() => {
    if (search !== "" || place.today) return;
    const upTo = newest(shownFeeds.map((feed) => feed.newest_at));
    api.markFeedRead(place.feed, upTo).then(
      (count) => {
        const marked = typeof count === "number" ? count : 0;
        notices.say(marked > 0 ? t("feeds.notice.markedRead", { count: marked }) : t("feeds.notice.allRead"));
        reload();
      },
      (error: unknown) => notices.say(errorText(t, error), true),
    );
  }, [search, place.today, place.feed, shownFeeds, notices, t, reload]);

  const refresh = useCallback(() => {
    api.refreshFeeds(place.today ? null : place.feed).catch((error: unknown) => notices.say(errorText(t, error), true));
  }, [place.feed, place.today, notices, t]);

  const keys = useRef({ shown, openPost, nav, navigation, open, save, toggleRead, markAllRead, refresh, posts });
  keys.current = { shown, openPost, nav, navigation, open, save, toggleRead, markAllRead, refresh, posts };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const k = keys.current;
      if (isComposing(event) || isEditable(event.target)) return;
      if (k.nav.surface !== null || k.navigation.menuOpen || k.navigation.readingOpen) return;
      const ctrl = hasCtrl(event);
      const key = event.key.toLowerCase();
      if (ctrl && key === "r" && !event.shiftKey && !event.altKey) {
        event.preventDefault();
        k.refresh();
        return;
      }
      if (event.defaultPrevented || ctrl || event.altKey || event.metaKey) return;
      const target = event.target as HTMLElement | null;
      // Keys pressed in a menu or a dialog are theirs.
      if (target?.closest?.("[role=menu], [role=dialog]")) return;
      const inReader = !!target?.closest?.("[data-reader-area]");
      const index = k.openPost ? k.shown.indexOf(k.openPost) : -1;
      const move = (step: 1 | -1) => {
        event.preventDefault();
        if (index < 0) {
          const first = k.shown[0];
          if (first) k.open(first);
          return;
        }
        const next = k.shown[index + step];
        if (next) k.open(next);
        else if (step === 1 && k.posts.more) {
          pendingNext.current = k.openPost!.id;
          void k.posts.loadMore();
        }
      };
      if (event.shiftKey) {
        if (key === "a") {
          event.preventDefault();
          k.markAllRead();
        }
        return;
      }
      if (key === "j" || (event.key === "ArrowDown" && !inReader)) return move(1);
      if (key === "k" || (event.key === "ArrowUp" && !inReader)) return move(-1);
      if ((event.key === " " || event.key === "Enter") && !inReader && !target?.closest?.("button, a")) {
        event.preventDefault();
        if (k.openPost) readerArea.current?.focus();
        else if (k.shown[0]) k.open(k.shown[0]);
        return;
      }
      if (event.key === "Escape" && inReader) {
        event.preventDefault();
        if (narrow) k.navigation.openPost(null);
        else document.querySelector<HTMLElement>(`[data-post="${k.openPost?.id}"]`)?.focus();
        return;
      }
      const post = k.openPost;
      if (!post) return;
      const acts: Record<string, () => void> = {
        s: () => k.save(post, "library"),
        r: () => k.save(post, "reading"),
        f: () => k.save(post, "favorite"),
        o: () => post.url && void api.openUrl(post.url).catch(() => {}),
        u: () => k.toggleRead(post),
      };
      const act = acts[key];
      if (!act) return;
      event.preventDefault();
      act();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [narrow]);

  const heading = place.today ? t("groups.today") : place.feed !== null ? feedName(place.feed) : t("feeds.all");
  const status = (() => {
    if (refreshing) return t("feeds.checking");
    if (shownFeeds.length === 1) {
      const problem = problemText(t, language, shownFeeds[0]!);
      if (problem) return problem;
    }
    if (shownFeeds.length > 0 && shownFeeds.every((feed) => feed.health.state === "offline")) return t("feeds.offline");
    const count = place.today
      ? shown.filter((post) => !post.read).length
      : shownFeeds.reduce((n, feed) => n + feed.unread, 0);
    const fetched = newest(shownFeeds.map((feed) => feed.fetched_at));
    const line = t("feeds.newCount", { count });
    return fetched ? `${line} · ${t("feeds.updated", { time: whenText(language, fetched) })}` : line;
  })();
  const chooseShow = (value: Show) => {
    setShow(value);
    writePref("feeds.show", value);
  };
  const canFollow = serves("preview_feed", "subscribe_feed");
  const hasPosts = shownFeeds.some((feed: FeedSummary) => feed.total > 0);
  const listHidden = narrow && openPost !== null;
  const toolButton = "rounded-lg p-1.5 text-icon hover:bg-hover hover:text-ink";

  return (
    <section className="flex min-h-0 flex-1" data-testid="feeds-page">
      {!listHidden && (
        <div className={`flex min-h-0 flex-col border-r border-line ${narrow ? "flex-1" : "w-[400px] shrink-0"}`}>
          <header className="flex flex-col gap-1 px-4 pt-4 pb-2">
            <div className="flex items-center gap-1">
              <h1 className="min-w-0 flex-1 truncate text-xl font-semibold" data-testid="feeds-heading">
                {heading}
              </h1>
              <button type="button" className={toolButton} aria-label={t("feeds.search")} title={t("feeds.search")} aria-pressed={searching} onClick={() => {
                setSearching((was) => !was);
                setTyped("");
              }}>
                <Search size={16} aria-hidden />
              </button>
              {serves("refresh_feeds") && (
                <button type="button" className={toolButton} data-testid="feeds-refresh" aria-label={t("feeds.refresh")} title={t("feeds.refresh")} disabled={refreshing} onClick={refresh}>
                  <RefreshCw size={16} aria-hidden className={refreshing ? "animate-spin" : undefined} />
                </button>
              )}
            </div>
            <p className="text-sm text-meta" data-testid="feeds-status">
              {status}
            </p>
            <Segmented
              label={t("feeds.showLabel")}
              className="mt-1 self-start"
              choices={SHOWS}
              current={show}
              onChoose={chooseShow}
              marks={(value) => ({ "data-show": value })}
              text={(value) => t(value === "unread" ? "feeds.showUnread" : "feeds.showEvery")}
            />
            {searching && (
              <input
                autoFocus
                data-feeds-search
                aria-label={t("feeds.search")}
                placeholder={t("feeds.search")}
                value={typed}
                onChange={(event) => setTyped(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Escape") {
                    setSearching(false);
                    setTyped("");
                  }
                }}
                className="mt-1 w-full rounded-lg border border-line bg-card px-3 py-1.5 text-md outline-none focus:border-accent"
              />
            )}
          </header>
          <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto pb-4" data-testid="post-scroller">
            {loaded && feeds.length === 0 ? (
              <div className="px-6 py-10 text-center" data-testid="feeds-none">
                <p className="text-md font-medium">{t("feeds.none.title")}</p>
                <p className="mt-1 text-sm text-muted">{t("feeds.none.text")}</p>
                {canFollow && (
                  <button type="button" className={`${PRIMARY} mt-4`} onClick={() => navigation.setSurface("follow")}>
                    {t("feeds.followButton")}
                  </button>
                )}
              </div>
            ) : posts.ready && shown.length === 0 ? (
              <div className="px-6 py-10 text-center" data-testid="feeds-empty">
                {show === "unread" && hasPosts && search === "" ? (
                  <>
                    <p className="text-md font-medium">{t("feeds.noUnread")}</p>
                    <button type="button" className="mt-2 text-sm font-medium text-accent" onClick={() => chooseShow("all")}>
                      {t("feeds.showAll")}
                    </button>
                  </>
                ) : (
                  <p className="text-md font-medium">{t(search !== "" ? "feeds.noMatch" : "feeds.noPosts")}</p>
                )}
              </div>
            ) : (
              <PostList
                scroller={scroller}
                control={control}
                rows={rows}
                open={place.item}
                feedName={feedName}
                time={time}
                onOpen={open}
                loadMore={posts.loadMore}
              />
            )}
          </div>
        </div>
      )}
      {(!narrow || openPost !== null) && (
        <div className="flex min-h-0 min-w-0 flex-1 flex-col">
          {narrow && (
            <button type="button" className="m-2 flex items-center gap-1 self-start rounded-lg px-2 py-1 text-sm hover:bg-hover" onClick={() => navigation.openPost(null)}>
              <ArrowLeft size={15} aria-hidden /> {t("feeds.back")}
            </button>
          )}
          {openPost ? (
            <PostReader
              key={openPost.id}
              post={openPost}
              feed={feedByUid.get(openPost.feed_uid)}
              bookmark={saved.get(openPost.id) ?? null}
              area={readerArea}
              onSave={(kind) => save(openPost, kind)}
              onOpenFeed={(uid) => navigation.openFeeds(uid)}
              onToggleRead={() => toggleRead(openPost)}
              onOpenAddress={() => openPost.url && void api.openUrl(openPost.url).catch(() => {})}
            />
          ) : (
            shown.length > 0 && <p className="m-auto text-sm text-muted">{t("feeds.pick")}</p>
          )}
        </div>
      )}
    </section>
  );
}
