// The settings' Storage group: the library's folder, the offline copies (how many, how large,
// removing them all), rebuilding the search index, refreshing previews, and the tag names the
// program tidied.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api, desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import type { OfflineStats, PreviewCounts } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { sizeText } from "../../lib/bytes";
import { useNotices } from "../../shell/notices";
import { setPreviewRun, usePreviewRefresh } from "../../shell/previewRefresh";
import { PopupMenu, type MenuPlace } from "../../widgets/Menu";
import { BUTTON, DialogFooter, Modal } from "../../widgets/Modal";
import { CleanedTags } from "./CleanedTags";
import { Row, useFollowedRead } from "./controls";
import { Group } from "./Group";

function isStats(value: unknown): value is OfflineStats {
  const stats = value as OfflineStats | null;
  return !!stats && typeof stats.count === "number" && typeof stats.bytes === "number";
}

/** The offline copies' count and size, read at start and again after every change of bookmarks. */
function useOfflineStats(wanted: boolean) {
  const { value, reload } = useFollowedRead(wanted ? () => api.offlineStats() : null, isStats, [api.onBookmarkChanged, api.onBookmarksChanged, api.onLibraryInvalidated]);
  return { stats: value, reload };
}

function RemoveCopiesConfirm({ count, onClose, onRemoved }: { count: number; onClose(): void; onRemoved(removed: number): void }) {
  const { t } = useTranslation();
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const remove = () => {
    setBusy(true);
    api.removeAllOfflineCopies().then(
      (removed) => onRemoved(typeof removed === "number" ? removed : 0),
      (error: unknown) => {
        setBusy(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  return (
    <Modal label={t("settings.removeCopiesTitle")} busy={busy} onClose={onClose} testId="remove-copies-confirm">
      <h2 className="text-lg font-semibold">{t("settings.removeCopiesTitle")}</h2>
      <p className="mt-2 text-md text-muted">{t("settings.removeCopiesText", { count })}</p>
      <DialogFooter cancel={t("common.cancel")} confirm={t("settings.removeCopiesConfirm")} busy={busy} danger confirmTestId="remove-copies-yes" onCancel={onClose} onConfirm={remove} />
    </Modal>
  );
}

function OfflineRows({ stats, reload }: { stats: OfflineStats | null; reload(): void }) {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const [confirming, setConfirming] = useState(false);
  const withFolder = facts.capabilities.file_manager && !!desktopApi && serves("reveal_offline_folder");
  return (
    <Row
      title={t("settings.offlineStats")}
      hint={stats && <span data-testid="settings-offline-line">{t("settings.offlineArticles", { count: stats.count, size: sizeText(stats.bytes, i18n.language) })}</span>}
    >
      <div className="flex flex-wrap justify-end gap-2">
        {withFolder && (
          <button type="button" className={BUTTON} onClick={() => void desktopApi!.revealOfflineFolder().catch((error: unknown) => notices.say(errorText(t, error), true))}>
            {t("settings.showFolder")}
          </button>
        )}
        {serves("remove_all_offline_copies") && (
          <button type="button" className={BUTTON} disabled={!stats || stats.count === 0} data-testid="settings-remove-copies" onClick={() => setConfirming(true)}>
            {t("settings.removeCopiesButton")}
          </button>
        )}
      </div>
      {confirming && stats && (
        <RemoveCopiesConfirm
          count={stats.count}
          onClose={() => setConfirming(false)}
          onRemoved={(removed) => {
            setConfirming(false);
            reload();
            notices.say(t("settings.copiesRemoved", { count: removed }));
          }}
        />
      )}
    </Row>
  );
}

function SearchIndexRow() {
  const { t } = useTranslation();
  const notices = useNotices();
  const [running, setRunning] = useState(false);
  const rebuild = () => {
    setRunning(true);
    api.rebuildSearchIndex().then(
      (count) => {
        setRunning(false);
        notices.say(t("settings.rebuildDone", { count: typeof count === "number" ? count : 0 }));
      },
      (error: unknown) => {
        setRunning(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  return (
    <Row title={t("settings.searchIndex")}>
      <button type="button" className={BUTTON} disabled={running} data-testid="settings-rebuild" onClick={rebuild}>
        {t(running ? "settings.rebuilding" : "settings.rebuild")}
      </button>
    </Row>
  );
}

function PreviewRefreshRow() {
  const { t } = useTranslation();
  const notices = useNotices();
  const { run } = usePreviewRefresh();
  const [counts, setCounts] = useState<PreviewCounts | null>(null);
  const [menu, setMenu] = useState<MenuPlace | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const running = run?.state === "running";
  const readCounts = () =>
    api.getPreviewCounts().then(
      (answer) => setCounts(answer as PreviewCounts),
      () => setCounts(null),
    );
  // The counts change when a run starts or ends, so an open menu asks again then.
  useEffect(() => {
    if (menu) void readCounts();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running]);
  const openMenu = () => {
    const box = button.current?.getBoundingClientRect();
    setCounts(null);
    void readCounts();
    setMenu({ left: box?.left ?? 0, top: (box?.bottom ?? 0) + 4 });
  };
  const start = (scope: "missing" | "all") =>
    api.startPreviewRefresh({ scope }).then(
      (answer) => setPreviewRun(answer),
      (error: unknown) => notices.say(errorText(t, error), true),
    );
  const entry = (scope: "missing" | "all", label: string) => {
    const count = counts?.[scope];
    return { label, count, disabled: count === undefined || count === 0, run: () => void start(scope) };
  };
  return (
    <Row
      title={t("settings.refreshPreviews")}
      hint={running && <span data-testid="settings-refresh-progress">{t("settings.refreshProgress", { done: run!.done, total: run!.total })}</span>}
      testId="settings-refresh"
    >
      {running ? (
        <button type="button" className={BUTTON} data-testid="settings-refresh-stop" onClick={() => void api.stopPreviewRefresh().catch((error: unknown) => notices.say(errorText(t, error), true))}>
          {t("settings.refreshStop")}
        </button>
      ) : (
        <button ref={button} type="button" className={BUTTON} aria-haspopup="menu" data-testid="settings-refresh-open" onClick={openMenu}>
          {t("settings.refreshButton")}
        </button>
      )}
      {menu && (
        <PopupMenu
          menu={menu}
          label={t("settings.refreshChoice")}
          testId="refresh-menu"
          entries={[entry("missing", t("settings.refreshMissing")), entry("all", t("settings.refreshAll"))]}
          onClose={(restore) => {
            setMenu(null);
            if (restore) button.current?.focus();
          }}
        />
      )}
    </Row>
  );
}

export function StorageGroup() {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const withOffline = serves("offline_stats");
  const { stats, reload } = useOfflineStats(withOffline);
  const withFolder = facts.capabilities.file_manager && !!desktopApi && serves("reveal_library_place");
  const withRefresh = serves("get_preview_refresh", "get_preview_counts", "start_preview_refresh", "stop_preview_refresh");
  const summary = stats ? t("settings.summaryOffline", { count: stats.count, size: sizeText(stats.bytes, i18n.language) }) : null;
  return (
    <Group name="storage" title={t("settings.storage")} summary={summary}>
      <div className="divide-y divide-line" data-testid="settings-storage">
        {withFolder && (
          <Row title={t("settings.folder")}>
            <button type="button" className={BUTTON} onClick={() => void desktopApi!.revealLibraryPlace("data").catch((error: unknown) => notices.say(errorText(t, error), true))}>
              {t("common.open")}
            </button>
          </Row>
        )}
        {withOffline && <OfflineRows stats={stats} reload={reload} />}
        {serves("rebuild_search_index") && <SearchIndexRow />}
        {withRefresh && <PreviewRefreshRow />}
        <CleanedTags />
      </div>
    </Group>
  );
}
