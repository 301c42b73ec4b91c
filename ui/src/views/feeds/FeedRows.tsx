// The sidebar's feed rows: one per followed feed with its problem dot and unread count, and the
// feed menu with renaming, the destination of new posts, marking read and unfollowing.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { MoreHorizontal, Rss } from "lucide-react";
import { api } from "../../ipc/client";
import type { FeedDestination, FeedSummary } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { currentLanguage } from "../../i18n";
import { errorText } from "../../i18n/errors";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { DialogFooter, FIELD, Modal } from "../../widgets/Modal";
import { PopupMenu, type MenuEntry, type MenuPlace } from "../../widgets/Menu";
import { problemText, shownName, useFeeds } from "./feedList";
import { OutsidePicture } from "./PostList";

const DESTINATIONS: readonly FeedDestination[] = ["feeds", "inbox", "notify"];

type Open = { kind: "menu"; feed: FeedSummary; place: MenuPlace } | { kind: "rename" | "unfollow"; feed: FeedSummary };

export function FeedRows({ canFollow, followRow }: { canFollow: boolean; followRow: ReactNode }) {
  const { t } = useTranslation();
  const language = currentLanguage();
  const navigation = useNavigation();
  const notices = useNotices();
  const { feeds } = useFeeds();
  const [open, setOpen] = useState<Open | null>(null);
  const { nav } = navigation;
  if (feeds.length === 0) return canFollow ? <>{followRow}</> : null;
  const failed = (error: unknown) => notices.say(errorText(t, error), true);

  const entries = (feed: FeedSummary): MenuEntry[] => {
    const list: MenuEntry[] = [];
    if (serves("update_feed")) {
      list.push({ label: t("feeds.menu.rename"), run: () => setOpen({ kind: "rename", feed }) });
      list.push({ label: t("feeds.menu.destination"), disabled: true, run: () => {} });
      for (const destination of DESTINATIONS)
        list.push({
          label: t(`feeds.destinations.${destination}`),
          indent: 2,
          current: feed.destination === destination,
          run: () =>
            api.updateFeed(feed.uid, null, destination).then(
              () => notices.say(t("feeds.notice.destination", { name: shownName(feed), place: t(`feeds.destinations.${destination}`) })),
              failed,
            ),
        });
    }
    if (serves("mark_feed_read"))
      list.push({
        label: t("feeds.menu.markRead"),
        disabled: feed.unread === 0,
        run: () =>
          api.markFeedRead(feed.uid, feed.newest_at).then((count) => {
            const marked = typeof count === "number" ? count : 0;
            notices.say(marked > 0 ? t("feeds.notice.markedRead", { count: marked }) : t("feeds.notice.allRead"));
          }, failed),
      });
    if (feed.health.state === "moved" && serves("accept_feed_move"))
      list.push({
        label: t("feeds.menu.updateAddress"),
        run: () => api.acceptFeedMove(feed.uid).then(() => notices.say(t("feeds.notice.addressUpdated")), failed),
      });
    list.push({
      label: t("feeds.menu.copy"),
      run: () =>
        navigator.clipboard.writeText(feed.url).then(
          () => notices.say(t("notice.copied")),
          () => notices.say(t("notice.copyFailed"), true),
        ),
    });
    list.push({
      label: t("feeds.menu.openSite"),
      disabled: !feed.site_url,
      run: () => feed.site_url && void api.openUrl(feed.site_url).catch(failed),
    });
    if (serves("unsubscribe_feed"))
      list.push({ label: t("feeds.menu.unfollow"), danger: true, run: () => setOpen({ kind: "unfollow", feed }) });
    return list;
  };

  return (
    <>
      {feeds.map((feed) => {
        const name = shownName(feed);
        const problem = problemText(t, language, feed);
        const current = nav.page === "feeds" && !nav.feedPlace.today && nav.feedPlace.feed === feed.uid;
        return (
          <div key={feed.uid} className="group flex items-center rounded-lg hover:bg-hover" data-feed-row={feed.uid}>
            <button
              type="button"
              aria-current={current ? "page" : undefined}
              onClick={() => navigation.openFeeds(feed.uid)}
              className={`flex min-w-0 flex-1 items-center gap-2.5 rounded-lg px-2.5 py-1.5 text-left text-md ${current ? "bg-hover font-semibold" : ""}`}
            >
              <span className="relative inline-flex h-[17px] w-[17px] shrink-0 items-center justify-center text-icon" aria-hidden>
                {feed.icon_url ? <OutsidePicture kind="feedIcon" id={feed.uid} address={feed.icon_url} className="h-4 w-4 rounded" /> : <Rss size={15} />}
              </span>
              <span className="min-w-0 flex-1 truncate">{name}</span>
              {problem && <span className="h-2 w-2 shrink-0 rounded-full bg-amber" title={problem} aria-label={problem} data-feed-problem />}
              {feed.unread > 0 && <span className="text-xs tabular-nums text-meta">{feed.unread}</span>}
            </button>
            <button
              type="button"
              aria-label={t("feeds.menu.label", { name })}
              title={t("feeds.menu.label", { name })}
              data-feed-menu={feed.uid}
              className="mr-1 rounded p-0.5 text-icon opacity-0 group-hover:opacity-100 focus:opacity-100"
              onClick={(event) => {
                const box = event.currentTarget.getBoundingClientRect();
                setOpen({ kind: "menu", feed, place: { left: box.left, top: box.bottom + 4 } });
              }}
            >
              <MoreHorizontal size={14} aria-hidden />
            </button>
          </div>
        );
      })}
      {open?.kind === "menu" && (
        <PopupMenu
          menu={open.place}
          entries={entries(open.feed)}
          testId="feed-menu"
          onClose={(restore) => {
            const uid = open.feed.uid;
            setOpen(null);
            if (restore) document.querySelector<HTMLElement>(`[data-feed-menu="${uid}"]`)?.focus();
          }}
        />
      )}
      {open?.kind === "rename" && <RenameDialog feed={open.feed} close={() => setOpen(null)} />}
      {open?.kind === "unfollow" && (
        <UnfollowDialog
          feed={open.feed}
          close={() => setOpen(null)}
          done={() => {
            setOpen(null);
            notices.say(t("feeds.notice.unfollowed", { name: shownName(open.feed) }));
            if (nav.page === "feeds" && nav.feedPlace.feed === open.feed.uid) navigation.openFeeds(null);
          }}
        />
      )}
    </>
  );
}

function RenameDialog({ feed, close }: { feed: FeedSummary; close(): void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(shownName(feed));
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const own = feed.feed_title ?? shownName({ ...feed, title: null });
  const save = () => {
    setBusy(true);
    setFailure(null);
    // An empty name gives the feed its own name back.
    api.updateFeed(feed.uid, name.trim(), null).then(close, (error: unknown) => {
      setBusy(false);
      setFailure(errorText(t, error));
    });
  };
  return (
    <Modal label={t("feeds.rename.title")} busy={busy} onClose={close} testId="feed-rename">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          save();
        }}
      >
        <h2 className="text-lg font-semibold">{t("feeds.rename.title")}</h2>
        <label className="mt-4 block text-sm font-medium">
          {t("feeds.rename.name")}
          <input
            autoFocus
            className={`${FIELD} mt-1`}
            value={name}
            placeholder={own}
            onChange={(event) => setName(event.target.value)}
            onFocus={(event) => event.target.select()}
          />
        </label>
        <p className="mt-1 text-xs text-muted">{t("feeds.rename.hint")}</p>
        {failure && (
          <p role="alert" className="mt-3 text-sm text-danger">
            {failure}
          </p>
        )}
        <DialogFooter cancel={t("common.cancel")} confirm={t("feeds.rename.save")} busy={busy} onCancel={close} />
      </form>
    </Modal>
  );
}

function UnfollowDialog({ feed, close, done }: { feed: FeedSummary; close(): void; done(): void }) {
  const { t } = useTranslation();
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const name = shownName(feed);
  return (
    <Modal label={t("feeds.unfollow.title", { name })} busy={busy} onClose={close} testId="feed-unfollow">
      <h2 className="text-lg font-semibold">{t("feeds.unfollow.title", { name })}</h2>
      <p className="mt-2 text-sm text-muted">{t("feeds.unfollow.text")}</p>
      <DialogFooter
        cancel={t("common.cancel")}
        confirm={t("feeds.unfollow.confirm")}
        busy={busy}
        danger
        onCancel={close}
        onConfirm={() => {
          setBusy(true);
          api.unsubscribeFeed(feed.uid).then(done, (error: unknown) => {
            close();
            notices.say(errorText(t, error), true);
          });
        }}
      />
    </Modal>
  );
}
