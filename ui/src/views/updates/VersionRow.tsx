// The settings' version row: the program's name and version, its changelog, and where the update
// status stands, with the one action that status offers (check, retry or open the update dialog).
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Loader2 } from "lucide-react";
import { api, desktopApi } from "../../ipc/client";
import { errorText } from "../../i18n/errors";
import { dayOf, shortDate, shortTime } from "../../lib/days";
import { changelogAddress } from "../../lib/site";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { downloadPercent, percentText, setUpdateStatus, updatesItself, useUpdateStatus, type UpdateStatus } from "../../shell/updateStatus";
import { BUTTON, PRIMARY } from "../../widgets/Modal";

type Translate = (key: string, values?: Record<string, unknown>) => string;

function statusLine(t: Translate, language: string, status: UpdateStatus, checking: boolean): string {
  if (checking || status.state === "checking") return t("settings.checking");
  const version = status.version ?? "";
  switch (status.state) {
    case "available":
      return t("settings.updateAvailable", { version });
    case "downloading": {
      const percent = downloadPercent(status);
      return t("settings.updateDownloading", { version, percent: percent === null ? "…" : percentText(language, percent) });
    }
    case "installing":
      return t("settings.updateInstalling", { version });
    case "failed":
      return t("settings.updateFailed", { version });
    case "pacman":
      return t("settings.pacman");
    case "up_to_date": {
      const at = status.checked_at ?? "";
      if (!at || Number.isNaN(new Date(at).getTime())) return t("settings.notChecked");
      const time = shortTime(language, at);
      return dayOf(at) === "today" ? t("settings.upToDateToday", { time }) : t("settings.upToDateOn", { date: shortDate(language, at), time });
    }
    case "check_failed":
      return t("settings.checkFailed");
    default:
      return t("settings.notChecked");
  }
}

export function VersionRow() {
  const { t, i18n } = useTranslation();
  const navigation = useNavigation();
  const notices = useNotices();
  const status = useUpdateStatus();
  const [version, setVersion] = useState("");
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    api.getVersion().then(setVersion, () => {});
  }, []);
  const offered = updatesItself();
  // Without the built-in updater only the package manager's word says anything about updates.
  const line = offered || status.state === "pacman" ? statusLine(t, i18n.language, status, checking) : null;
  const check = () => {
    setChecking(true);
    desktopApi!.checkForUpdates().then(
      (answer) => {
        setChecking(false);
        setUpdateStatus(answer);
      },
      (error: unknown) => {
        setChecking(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  let action = null;
  if (offered) {
    if (checking || status.state === "checking")
      action = (
        <span className="flex items-center gap-1.5 text-sm text-muted" data-testid="update-checking">
          <Loader2 size={15} className="animate-spin" aria-hidden />
          {t("settings.checkingShort")}
        </span>
      );
    else if (["available", "downloading", "installing", "failed"].includes(status.state))
      action = (
        <button type="button" className={status.state === "available" ? PRIMARY : BUTTON} data-testid="update-open" onClick={() => navigation.setSurface("update")}>
          {t("settings.updateButton")}
        </button>
      );
    else if (status.state !== "pacman")
      action = (
        <button type="button" className={BUTTON} data-testid="update-check" onClick={check}>
          {t(status.state === "check_failed" ? "common.retry" : "settings.checkUpdates")}
        </button>
      );
  }
  return (
    <div className="flex items-center gap-4 py-3" data-testid="settings-version">
      <div className="min-w-0 flex-1">
        <p className="text-md font-medium">
          Tessaly Tack {version}{" "}
          <button type="button" className="ml-1 text-sm font-normal text-accent underline" onClick={() => api.openUrl(changelogAddress(version)).catch(() => {})}>
            {t("settings.changelog")}
          </button>
        </p>
        {line !== null && (
          <p className="text-sm text-muted" data-testid="update-line">
            {line}
          </p>
        )}
      </div>
      {action}
    </div>
  );
}
