// The sidebar: brand, notifications, mode switch, sections, collections, tags and the foot rows.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  Archive,
  BookOpen,
  ChevronDown,
  ChevronRight,
  Copy,
  Inbox,
  Library,
  Link2Off,
  Plug,
  Plus,
  Rss,
  Settings,
  Star,
  Sun,
  Trash2,
  Bookmark as BookmarkIcon,
  Download,
  ArrowDownCircle,
} from "lucide-react";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { bannerText, dotClass } from "../../i18n/capture";
import { surfaceAvailable } from "../../shell/surfaces";
import type { Filters } from "../../ipc/query";
import { shortcutHint } from "../../lib/keys";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue } from "../../shell/catalogueContext";
import { NotificationBell } from "../../shell/NotificationCentre";
import { carriesVersion, downloadPercent, followsUpdates, percentText, useUpdateStatus } from "../../shell/updateStatus";
import { FOLDS, MODES, readPref, writePref, type Mode } from "../../shell/prefs";
import { dragHandlers } from "../../shell/WindowBar";
import { CollectionStrip } from "../collections/CollectionStrip";
import { CollectionTree } from "../collections/CollectionTree";
import { NewCollectionField } from "../library/NewCollectionField";
import { useFeeds } from "../feeds/feedList";
import "../feeds/feedItems";
import { FeedRows } from "../feeds/FeedRows";
import { Segmented } from "../../widgets/Segmented";

const VISIBLE_TAGS = 6;

function useFold(section: "feeds" | "collections" | "tags"): [boolean, () => void] {
  const [folded, setFolded] = useState(() => readPref(`sidebar.${section}`, FOLDS, "open") === "folded");
  const toggle = () =>
    setFolded((was) => {
      writePref(`sidebar.${section}`, was ? "open" : "folded");
      return !was;
    });
  return [folded, toggle];
}

interface RowProps {
  icon: ReactNode;
  label: string;
  /** Said on hover, beside the label. */
  hint?: string | undefined;
  count?: number | undefined;
  badge?: boolean;
  current: boolean;
  danger?: boolean;
  onClick(): void;
  testId?: string;
  /** Marks the row as a place the dragged selection can be dropped. */
  drop?: string;
  dropLabel?: string;
}

function Row({ icon, label, hint, count, badge, current, danger, onClick, testId, drop, dropLabel }: RowProps) {
  const { narrow } = useNavigation();
  return (
    <button
      type="button"
      data-testid={testId}
      data-drop-target={drop}
      data-drop-label={dropLabel}
      aria-current={current ? "page" : undefined}
      title={narrow ? label : hint}
      aria-label={narrow ? label : undefined}
      onClick={onClick}
      className={`flex w-full items-center gap-2.5 rounded-lg px-2.5 py-1.5 text-left text-md ${
        current ? "bg-hover font-semibold text-ink" : "text-ink hover:bg-hover"
      } ${narrow ? "justify-center px-0" : ""}`}
    >
      <span className={danger ? "text-danger" : "text-icon"} aria-hidden>
        {icon}
      </span>
      {!narrow && <span className="min-w-0 flex-1 truncate">{label}</span>}
      {!narrow && count !== undefined && count > 0 && (
        <span
          className={
            badge ? "rounded-full bg-accent px-1.5 text-2xs font-semibold text-on-accent" : "text-xs tabular-nums text-meta"
          }
        >
          {count}
        </span>
      )}
    </button>
  );
}

function Section(props: {
  title: string;
  folded: boolean;
  onToggle(): void;
  action?: ReactNode;
  children: ReactNode;
}) {
  const { t } = useTranslation();
  const { narrow } = useNavigation();
  if (narrow) return null;
  return (
    <section className="mt-4">
      <div className="flex items-center px-2.5 text-xs font-semibold text-meta">
        <button
          type="button"
          aria-expanded={!props.folded}
          aria-label={t(props.folded ? "sidebar.unfold" : "sidebar.fold", { name: props.title })}
          className="flex flex-1 items-center gap-1 py-1 text-left"
          onClick={props.onToggle}
        >
          {props.folded ? <ChevronRight size={12} aria-hidden /> : <ChevronDown size={12} aria-hidden />}
          {props.title}
        </button>
        {props.action}
      </div>
      {!props.folded && <div className="mt-1">{props.children}</div>}
    </section>
  );
}

export function Sidebar() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const { nav, narrow } = navigation;
  const { counts } = catalogue;
  const [collectionsFolded, toggleCollections] = useFold("collections");
  const [tagsFolded, toggleTags] = useFold("tags");
  const [feedsFolded, toggleFeeds] = useFold("feeds");
  const [allTags, setAllTags] = useState(false);
  const unreadPosts = useFeeds().feeds.reduce((n, feed) => n + feed.unread, 0);
  const f = nav.filters;
  const onLibrary = nav.page === "library";
  const sectionIs = (want: Partial<Filters>) =>
    onLibrary &&
    (Object.keys(want) as (keyof Filters)[]).every((key) => f[key] === want[key]) &&
    ["onlyInbox", "onlyFavorites", "onlyReading", "onlyOffline", "onlyTrash", "onlyFeed"].every(
      (key) => key in want || f[key as keyof Filters] === false,
    );
  const plain = sectionIs({ collectionId: null });
  // Following a feed needs the program to look at the feed and to follow it.
  const canFollow = serves("preview_feed", "subscribe_feed");
  const go = (section: Partial<Filters>) => navigation.navigate(section);
  const icon = (Icon: typeof Inbox) => <Icon size={17} />;

  const modeText = (mode: Mode) => t(mode === "bookmarks" ? "nav.all" : "feeds.title");
  const modeTabs = (
    <Segmented
      tabs
      fill
      label={t("mode.label")}
      className="mt-2"
      choices={MODES}
      current={nav.mode}
      onChoose={navigation.switchMode}
      marks={(mode) => ({
        "data-testid": `mode-${mode}`,
        title: `${modeText(mode)}${mode === "feeds" && nav.mode !== "feeds" && unreadPosts > 0 ? `: ${t("feeds.newCount", { count: unreadPosts })}` : ""} (${shortcutHint(t, mode === "bookmarks" ? "1" : "2")})`,
      })}
      text={(mode) => (
        <>
          {modeText(mode)}
          {mode === "feeds" && nav.mode !== "feeds" && unreadPosts > 0 && (
            <span className="ml-1 inline-block h-1.5 w-1.5 rounded-full bg-accent align-middle" data-unread-dot aria-hidden />
          )}
        </>
      )}
    />
  );

  const stripSwitch = (
    <button
      type="button"
      data-testid="mode-switch"
      aria-label={t(nav.mode === "bookmarks" ? "feeds.title" : "nav.all")}
      title={t(nav.mode === "bookmarks" ? "feeds.title" : "nav.all")}
      className="mt-2 flex justify-center rounded-lg py-1.5 text-icon hover:bg-hover"
      onClick={() => navigation.switchMode(nav.mode === "bookmarks" ? "feeds" : "bookmarks")}
    >
      {nav.mode === "bookmarks" ? <Rss size={17} aria-hidden /> : <Library size={17} aria-hidden />}
    </button>
  );

  const newLabel = t(nav.mode === "feeds" ? "feeds.followButton" : "sidebar.newLink");
  const tags = allTags ? catalogue.tags : catalogue.tags.slice(0, VISIBLE_TAGS);

  return (
    <nav
      aria-label={t("nav.sections")}
      data-testid="sidebar"
      data-narrow={narrow ? "" : undefined}
      className={`zq-frame-room flex shrink-0 flex-col border-r border-line bg-panel ${narrow ? "w-14 px-1.5" : "w-[232px] px-2.5"}`}
    >
      <div className="flex items-center gap-2 pt-3 pb-1" {...dragHandlers()}>
        <button
          type="button"
          className="flex min-w-0 flex-1 items-center gap-2 rounded-lg px-1.5 py-1 text-left"
          onClick={() => go({})}
          aria-label={narrow ? t("sidebar.brand") : undefined}
        >
          <BookmarkIcon size={18} className="text-accent" aria-hidden />
          {!narrow && <span className="truncate text-lg font-semibold">{t("sidebar.brand")}</span>}
        </button>
        {!narrow && <NotificationBell />}
      </div>
      {narrow && <NotificationBell />}
      {narrow ? stripSwitch : modeTabs}
      {(nav.mode !== "feeds" || canFollow) && (
        <button
          type="button"
          data-testid="new-button"
          title={`${newLabel} (${shortcutHint(t, "N")})`}
          aria-label={narrow ? newLabel : undefined}
          onClick={() => navigation.setSurface(nav.mode === "feeds" ? "follow" : "add")}
          className={`mt-3 flex items-center gap-2 rounded-lg bg-ink-btn px-2.5 py-1.5 text-md font-medium text-on-ink-btn hover:bg-ink-btn-hover ${narrow ? "justify-center px-0" : ""}`}
        >
          <Plus size={16} aria-hidden />
          {!narrow && <span className="flex-1 text-left">{newLabel}</span>}
          {!narrow && <span className="text-xs opacity-70">{shortcutHint(t, "N")}</span>}
        </button>
      )}

      <div className="zq-fade-mask mt-3 min-h-0 flex-1 overflow-y-auto" data-sidebar-scroll>
        {nav.mode === "bookmarks" ? (
          <>
            <Row testId="row-all" icon={icon(Library)} label={t("nav.allRow")} count={counts.total} current={plain} onClick={() => go({})} />
            <Row testId="row-inbox" icon={icon(Inbox)} label={t("nav.inbox")} count={counts.inbox} badge current={sectionIs({ onlyInbox: true })} onClick={() => go({ onlyInbox: true })} />
            <Row testId="row-favorites" icon={icon(Star)} label={t("nav.favorites")} count={counts.favorites} current={sectionIs({ onlyFavorites: true })} onClick={() => go({ onlyFavorites: true })} drop="favorites" dropLabel={t("drag.toFavorites")} />
            <Row testId="row-reading" icon={icon(BookOpen)} label={t("nav.reading")} count={counts.reading_unread} current={sectionIs({ onlyReading: true })} onClick={() => go({ onlyReading: true })} drop="reading" dropLabel={t("drag.toReading")} />
            {(counts.offline > 0 || f.onlyOffline) && (
              <Row testId="row-offline" icon={icon(Download)} label={t("nav.offline")} count={counts.offline} current={sectionIs({ onlyOffline: true })} onClick={() => go({ onlyOffline: true })} />
            )}
            <Row testId="row-trash" icon={icon(Trash2)} label={t("nav.trash")} count={counts.trash} danger current={sectionIs({ onlyTrash: true })} onClick={() => go({ onlyTrash: true })} drop="trash" dropLabel={t("drag.toTrash")} />
            {(counts.duplicates > 0 || nav.page === "duplicates") && (
              <Row testId="row-duplicates" icon={icon(Copy)} label={t("nav.duplicates")} count={counts.duplicates} current={nav.page === "duplicates"} onClick={navigation.openDuplicates} />
            )}
            {(counts.links > 0 || nav.page === "links") && serves("get_link_check", "start_link_check") && (
              <Row testId="row-links" icon={icon(Link2Off)} label={t("nav.links")} count={counts.links} current={nav.page === "links"} onClick={navigation.openLinks} />
            )}
            <Section
              title={t("sidebar.collections")}
              folded={collectionsFolded}
              onToggle={toggleCollections}
              action={
                <button
                  type="button"
                  aria-label={t("sidebar.newCollection")}
                  title={t("sidebar.newCollection")}
                  data-drop-target="new"
                  data-drop-label={t("drag.toNew")}
                  className="rounded p-0.5 hover:bg-hover"
                  onClick={() => {
                    if (collectionsFolded) toggleCollections();
                    navigation.setSurface("collection");
                  }}
                >
                  <Plus size={13} aria-hidden />
                </button>
              }
            >
              <NewCollectionField />
              <CollectionTree />
            </Section>
            {narrow && <CollectionStrip />}
            {catalogue.tags.length > 0 && (
              <Section title={t("sidebar.tags")} folded={tagsFolded} onToggle={toggleTags}>
                <div className="flex flex-wrap gap-1 px-2">
                  {tags.map((tag) => (
                    <button
                      key={tag.name}
                      type="button"
                      aria-pressed={f.tag === tag.name}
                      data-drop-target={`tag:${tag.name}`}
                      data-drop-label={t("drag.toTag", { name: tag.name })}
                      onClick={() => navigation.changeFilters({ tag: f.tag === tag.name ? null : tag.name })}
                      className={`rounded-full px-2 py-0.5 text-xs ${
                        f.tag === tag.name ? "bg-accent text-on-accent" : "bg-well text-muted hover:text-ink"
                      }`}
                    >
                      {tag.name}
                    </button>
                  ))}
                  {catalogue.tags.length > VISIBLE_TAGS && (
                    <button type="button" className="px-1 text-xs text-accent" onClick={() => setAllTags((v) => !v)}>
                      {t(allTags ? "sidebar.fewerTags" : "sidebar.moreTags")}
                    </button>
                  )}
                </div>
              </Section>
            )}
          </>
        ) : (
          <>
            <Row testId="row-feeds-all" icon={icon(Rss)} label={t("nav.allRow")} count={unreadPosts} current={nav.page === "feeds" && nav.feedPlace.feed === null && !nav.feedPlace.today} onClick={() => navigation.openFeeds(null)} />
            <Row testId="row-feeds-today" icon={icon(Sun)} label={t("groups.today")} current={nav.page === "feeds" && nav.feedPlace.today} onClick={() => navigation.openFeeds(null, true)} />
            <Row testId="row-saved-from-feeds" icon={icon(Archive)} label={t("feeds.savedFromFeeds")} count={counts.feed} current={sectionIs({ onlyFeed: true })} onClick={() => go({ onlyFeed: true })} />
            <Section title={t("feeds.title")} folded={feedsFolded} onToggle={toggleFeeds}>
              <FeedRows
                canFollow={canFollow}
                followRow={<Row icon={icon(Plus)} label={t("feeds.follow")} current={false} onClick={() => navigation.setSurface("follow")} />}
              />
            </Section>
          </>
        )}
      </div>

      <div className="border-t border-line py-2">
        {followsUpdates() && surfaceAvailable("update") && <UpdateRow />}
        {facts.capabilities.browser_capture && serves("get_capture_status") && surfaceAvailable("connect") && <CaptureRow />}
        <Row testId="row-settings" icon={icon(Settings)} label={t("nav.settings")} current={nav.page === "settings"} onClick={navigation.openSettings} />
      </div>
    </nav>
  );
}

function CaptureRow() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const state = catalogue.capture?.state ?? "none";
  const label =
    state === "none"
      ? t("browser.connectRow")
      : state === "failing"
        ? t("browser.failingRow")
        : t(`browser.${state}`);
  const dot = dotClass(state);
  return (
    <Row
      testId="row-capture"
      icon={
        <span className="relative inline-flex">
          <Plug size={17} />
          <span className={`absolute -right-0.5 -bottom-0.5 h-2 w-2 rounded-full ${dot}`} />
        </span>
      }
      label={label}
      hint={catalogue.capture?.state === "failing" ? bannerText(t, catalogue.capture) : undefined}
      danger={state === "failing"}
      current={false}
      onClick={() => navigation.setSurface("connect")}
    />
  );
}

function UpdateRow() {
  const { t, i18n } = useTranslation();
  const navigation = useNavigation();
  const status = useUpdateStatus();
  if (!carriesVersion(status)) return null;
  const percent = downloadPercent(status);
  const label =
    status.state === "available"
      ? t("update.title", { version: status.version })
      : status.state === "downloading"
        ? percent === null
          ? t("update.downloading")
          : `${t("update.downloading")} · ${percentText(i18n.language, percent)}`
        : status.state === "installing"
          ? t("update.restarting")
          : t("update.failed");
  return (
    <Row
      testId="row-update"
      icon={
        <span className="relative inline-flex">
          <ArrowDownCircle size={17} />
          {status.state === "failed" && <span className="absolute -right-0.5 -bottom-0.5 h-2 w-2 rounded-full bg-amber" data-testid="update-mark" />}
        </span>
      }
      label={label}
      current={false}
      onClick={() => navigation.setSurface("update")}
    />
  );
}
