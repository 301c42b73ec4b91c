// The bell in the sidebar and the panel of notifications it opens.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Bell } from "lucide-react";
import { api } from "../ipc/client";
import type { Bookmark } from "../ipc/records";
import { useNavigation } from "./navigationContext";
import { useCatalogue } from "./catalogueContext";
import { openHelp } from "./HelpLink";
import { itemSourcesVersion, notificationItems, subscribeItemSources, type NotificationItem } from "./notificationItems";
import { useNotices } from "./notices";
import { readJsonPref, writePref } from "./prefs";
import { usePreviewRefresh } from "./previewRefresh";

const PANEL_WIDTH = 368;
const EDGE = 8;

const isKeyList = (value: unknown): value is string[] => Array.isArray(value) && value.every((v) => typeof v === "string");

function useInboxThumbnails(inbox: number, newest: string | null): string[] {
  const [pictures, setPictures] = useState<string[]>([]);
  useEffect(() => {
    if (inbox === 0) return setPictures([]);
    api.getBookmarks({ onlyInbox: true }, { limit: 3 }).then(
      (page) => setPictures(page.items.map((b: Bookmark) => b.image_url).filter((u): u is string => !!u)),
      () => {},
    );
  }, [inbox, newest]);
  return pictures;
}

export function NotificationBell() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const [open, setOpen] = useState(false);
  const [seen, setSeen] = useState<string[]>(() => readJsonPref("notifications.seen", isKeyList, []));
  const [unreadAtOpen, setUnreadAtOpen] = useState<Set<string>>(new Set());
  const [inboxHiddenAt, setInboxHiddenAt] = useState<string | null | undefined>(undefined);
  const bell = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: 0, top: 0 });
  const thumbnails = useInboxThumbnails(catalogue.counts.inbox, catalogue.counts.inbox_newest);
  // The preview refresh's items follow its runs, which the catalogue does not carry.
  const preview = usePreviewRefresh();
  const sourcesVersion = useSyncExternalStore(subscribeItemSources, itemSourcesVersion);
  const notices = useNotices();

  const items = useMemo(
    () =>
      notificationItems({
        t,
        navigation,
        catalogue,
        inboxHiddenAt,
        hideInbox: () => setInboxHiddenAt(catalogue.counts.inbox_newest),
        inboxThumbnails: thumbnails,
        say: notices.say,
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [t, catalogue, navigation, inboxHiddenAt, thumbnails, preview.run, preview.dismissed, preview.links, sourcesVersion, notices.say],
  );
  const unseen = items.filter((item) => !item.quiet && !seen.includes(item.key));
  const problem = items.some((item) => item.kind === "problem");
  const label =
    unseen.length > 0
      ? t("notifications.bellUnread", { count: unseen.length })
      : problem
        ? t("notifications.bellProblem")
        : t("notifications.title");

  const openPanel = () => {
    const keys = items.map((item) => item.key);
    setUnreadAtOpen(new Set(unseen.map((item) => item.key)));
    setSeen(keys);
    writePref("notifications.seen", JSON.stringify(keys));
    setOpen(true);
  };
  const close = (focusBell: boolean) => {
    setOpen(false);
    if (focusBell) bell.current?.focus();
  };

  useLayoutEffect(() => {
    if (!open || !bell.current) return;
    const box = bell.current.getBoundingClientRect();
    const width = Math.min(PANEL_WIDTH, window.innerWidth - 16);
    const left = navigation.narrow ? box.right + EDGE : box.left;
    const top = navigation.narrow ? box.top : box.bottom + EDGE;
    setPlace({
      left: Math.max(EDGE, Math.min(left, window.innerWidth - width - EDGE)),
      top: Math.max(EDGE, Math.min(top, window.innerHeight - EDGE - 100)),
    });
  }, [open, navigation.narrow]);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!panel.current?.contains(target) && !bell.current?.contains(target)) close(false);
    };
    window.addEventListener("pointerdown", onPress, true);
    return () => window.removeEventListener("pointerdown", onPress, true);
  }, [open]);

  const onPanelKey = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    const buttons = [...(panel.current?.querySelectorAll<HTMLButtonElement>("button") ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const move: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: buttons.length - 1 };
    if (event.key === "Tab") move.Tab = event.shiftKey ? at - 1 : at + 1;
    const next = move[event.key];
    if (next === undefined || buttons.length === 0) return;
    event.preventDefault();
    buttons[(next + buttons.length) % buttons.length]?.focus();
  };

  const runAction = (item: NotificationItem) => {
    item.action?.run();
    if (!item.action?.stay) close(false);
  };
  const dismiss = (item: NotificationItem, index: number) => {
    item.dismiss?.run();
    requestAnimationFrame(() => {
      const actions = panel.current?.querySelectorAll<HTMLButtonElement>("[data-item-action]");
      actions?.[Math.min(index, (actions?.length ?? 1) - 1)]?.focus();
    });
  };
  const clearAll = () => items.forEach((item) => item.dismiss?.run());

  return (
    <>
      <button
        ref={bell}
        type="button"
        data-testid="bell"
        aria-label={label}
        title={label}
        aria-expanded={open}
        onClick={() => (open ? close(false) : openPanel())}
        className="relative flex h-7 w-7 items-center justify-center self-center rounded-lg text-icon hover:bg-hover"
      >
        <Bell size={16} aria-hidden />
        {unseen.length > 0 ? (
          <span className="absolute -top-0.5 -right-0.5 min-w-4 rounded-full bg-accent px-1 text-2xs font-semibold text-on-accent">
            {unseen.length}
          </span>
        ) : (
          problem && <span className="absolute top-0.5 right-0.5 h-2 w-2 rounded-full bg-danger" />
        )}
      </button>
      {open && (
        <div
          ref={panel}
          role="dialog"
          aria-label={t("notifications.title")}
          data-testid="notification-panel"
          onKeyDown={onPanelKey}
          style={{ left: place.left, top: place.top, width: Math.min(PANEL_WIDTH, window.innerWidth - 16) }}
          className="fixed z-40 max-h-[70vh] animate-appear overflow-y-auto rounded-2xl bg-[var(--zq-notify-glass)] p-3 shadow-menu"
        >
          <div className="flex items-center justify-between px-1 pb-2">
            <h2 className="text-md font-semibold">{t("notifications.title")}</h2>
            {items.some((item) => item.dismiss) && (
              <button type="button" className="text-sm text-accent" onClick={clearAll}>
                {t("notifications.clearAll")}
              </button>
            )}
          </div>
          {items.length === 0 ? (
            <div className="px-1 py-6 text-center">
              <p className="text-md font-medium">{t("notifications.empty")}</p>
              <p className="mt-1 text-sm text-muted">{t("notifications.emptyHint")}</p>
            </div>
          ) : (
            <ul className="flex flex-col gap-2">
              {items.map((item, index) => (
                <li key={item.key} data-kind={item.kind} data-testid="notification" className="rounded-xl bg-card p-3">
                  <div className="flex items-start gap-2">
                    {unreadAtOpen.has(item.key) && (
                      <span className="mt-1.5 h-2 w-2 shrink-0 rounded-full bg-accent" aria-label={t("notifications.unread")} />
                    )}
                    <div className="min-w-0 flex-1">
                      <p className={`text-sm font-semibold ${item.kind === "problem" ? "text-danger" : ""}`}>{item.title}</p>
                      {item.text && <p className="mt-0.5 text-sm text-muted">{item.text}</p>}
                      {item.thumbnails && item.thumbnails.length > 0 && (
                        <div className="mt-2 flex gap-1">
                          {item.thumbnails.map((src) => (
                            <img key={src} src={src} alt="" className="h-8 w-12 rounded-sm object-cover" />
                          ))}
                        </div>
                      )}
                      {item.progress !== undefined && (
                        <div className="mt-2 h-1 overflow-hidden rounded-full bg-well">
                          <div className="h-full bg-accent" style={{ width: `${Math.round(item.progress * 100)}%` }} />
                        </div>
                      )}
                      <div className="mt-2 flex flex-wrap gap-3 text-sm">
                        {item.action && (
                          <button type="button" data-item-action className="font-semibold text-accent" onClick={() => runAction(item)}>
                            {item.action.label}
                          </button>
                        )}
                        {item.secondary && (
                          <button type="button" className="text-muted" onClick={item.secondary.run}>
                            {item.secondary.label}
                          </button>
                        )}
                        {item.help && (
                          <button type="button" className="text-muted underline" onClick={() => openHelp(item.help!)}>
                            {t("help.learnMore")}
                          </button>
                        )}
                        {item.dismiss && (
                          <button type="button" className="ml-auto text-muted" onClick={() => dismiss(item, index)}>
                            {item.dismiss.label}
                          </button>
                        )}
                      </div>
                    </div>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </>
  );
}
