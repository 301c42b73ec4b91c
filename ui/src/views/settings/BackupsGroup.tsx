// The settings' backups: how many copies the backups folder holds and when the last was made,
// opening that folder, saving a copy where the person chooses, backing up now, restoring, and
// the other places copies go.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api, desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import type { DataSummary, SaveCopyOutcome } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { dayOf, shortDate, shortTime } from "../../lib/days";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { surfaceAvailable } from "../../shell/surfaces";
import { BUTTON } from "../../widgets/Modal";
import "../transfer/BackupDialog";
import { AccountLine } from "../account/AccountLine";
import { syncOffered } from "../sync/status";
import { SyncRow, useShortSyncLine } from "../sync/SyncRow";
import { Row, useFollowedRead } from "./controls";
import { Destinations } from "./Destinations";
import { Group, summaryLine } from "./Group";

const isSummary = (value: unknown): value is DataSummary => typeof (value as DataSummary | null)?.copies === "number";

function lastCopyText(t: (key: string, values?: Record<string, unknown>) => string, language: string, at: string | null | undefined): string {
  if (!at || Number.isNaN(new Date(at).getTime())) return t("settings.noCopies");
  const time = shortTime(language, at);
  return dayOf(at) === "today" ? t("settings.lastCopyToday", { time }) : t("settings.lastCopyOn", { date: shortDate(language, at), time });
}

export function BackupsGroup() {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const navigation = useNavigation();
  const [busy, setBusy] = useState<"now" | "save" | null>(null);
  // A restore replaces the library, and its copy before the restore joins the folder.
  const { value: summary, setValue: setSummary } = useFollowedRead(serves("get_data_summary") ? () => api.getDataSummary() : null, isSummary, [api.onLibraryInvalidated]);
  const fileManager = facts.capabilities.file_manager && !!desktopApi;
  const withRestore = surfaceAvailable("backup");
  const syncLine = useShortSyncLine();

  const backUpNow = () => {
    setBusy("now");
    api.backUpNow().then(
      (answer) => {
        setBusy(null);
        if (isSummary(answer)) setSummary(answer);
        notices.say(t("settings.copyDone"));
      },
      (error: unknown) => {
        setBusy(null);
        notices.say(errorText(t, error), true);
      },
    );
  };
  const saveCopy = () => {
    setBusy("save");
    api.saveBackupCopy().then(
      (answer) => {
        setBusy(null);
        const outcome = (answer ?? { outcome: "cancelled" }) as SaveCopyOutcome;
        const name = outcome.file_name ?? "";
        if (outcome.outcome === "saved")
          notices.notify({
            text: t("settings.copySaved", { name }),
            long: true,
            ...(fileManager && serves("reveal_export") ? { show: () => void desktopApi!.revealExport().catch(() => {}) } : {}),
          });
        else if (outcome.outcome === "failed") notices.notify({ text: t("settings.copySaveFailed", { name, detail: outcome.detail ?? "" }), alert: true, retry: saveCopy });
      },
      (error: unknown) => {
        setBusy(null);
        notices.notify({ text: errorText(t, error), alert: true, retry: saveCopy });
      },
    );
  };

  const line = summary ? `${t("settings.copies", { count: summary.copies })} · ${lastCopyText(t, i18n.language, summary.last_copy)}` : null;
  return (
    <Group name="backups" title={t(syncOffered() ? "settings.syncAndBackups" : "settings.backupsGroup")} summary={summaryLine([syncLine, line])}>
      <div className="divide-y divide-line" data-testid="settings-backups">
        <SyncRow />
        <AccountLine />
        <Row
          title={t("settings.backups")}
          hint={
            <>
              {line && <p data-testid="settings-backups-line">{line}</p>}
              <p>{t("settings.keeps")}</p>
            </>
          }
        >
          {fileManager && serves("reveal_library_place") && (
            <button type="button" className={BUTTON} onClick={() => void desktopApi!.revealLibraryPlace("backups").catch((error: unknown) => notices.say(errorText(t, error), true))}>
              {t("settings.openFolder")}
            </button>
          )}
        </Row>
        <div className="flex flex-wrap gap-2 py-3">
          {serves("back_up_now") && (
            <button type="button" className={BUTTON} disabled={busy !== null} data-testid="settings-back-up-now" onClick={backUpNow}>
              {t("settings.backUpNow")}
            </button>
          )}
          {serves("save_backup_copy") && (
            <button type="button" className={BUTTON} disabled={busy !== null} data-testid="settings-save-copy" onClick={saveCopy}>
              {t("settings.saveCopy")}
            </button>
          )}
        </div>
        {withRestore && (
          <Row title={t("settings.restoreBackup")}>
            <button type="button" className={BUTTON} data-testid="settings-restore" onClick={() => navigation.setSurface("backup")}>
              {t("settings.restore")}
            </button>
          </Row>
        )}
        <p className="py-3 text-sm text-muted">{t("settings.backupNote")}</p>
        <Destinations />
      </div>
    </Group>
  );
}
