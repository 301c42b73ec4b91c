// The update dialog: what the found version brings, its download with progress and cancel, the
// installation, and why it failed. It is about the version the status carries and closes by itself
// once the status carries none.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { api, desktopApi } from "../../ipc/client";
import { errorText } from "../../i18n/errors";
import { changelogAddress, SITE } from "../../lib/site";
import { useNotices } from "../../shell/notices";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { carriesVersion, downloadPercent, updatesItself, useUpdateStatus } from "../../shell/updateStatus";
import { BUTTON, Modal, PRIMARY } from "../../widgets/Modal";

const LINK = "text-accent underline";

function megabytes(bytes: number, language: string): string {
  return (bytes / 1_000_000).toLocaleString(language, { maximumFractionDigits: 1, minimumFractionDigits: 1 });
}

function open(address: string): void {
  api.openUrl(address).catch(() => {});
}

export function UpdateDialog({ close }: SurfaceProps) {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const status = useUpdateStatus();
  const [current, setCurrent] = useState("");
  const [linux, setLinux] = useState({ linux: false, appimage: false });
  useEffect(() => {
    api.getVersion().then(setCurrent, () => {});
    desktopApi?.getDesktop().then((d) => setLinux({ linux: d.linux, appimage: d.appimage }), () => {});
  }, []);
  const shown = carriesVersion(status);
  useEffect(() => {
    if (!shown) close();
  }, [shown, close]);
  if (!shown) return null;
  const version = status.version!;
  const run = (call: () => Promise<unknown>) => call().catch((error: unknown) => notices.say(errorText(t, error), true));
  const install = () => run(() => desktopApi!.installUpdate());
  const notesAddress = status.state === "available" && status.notes_url ? status.notes_url : changelogAddress(version);
  const percent = downloadPercent(status);

  let title: string;
  let body: ReactNode;
  let buttons: ReactNode;
  switch (status.state) {
    case "available":
      title = t("update.title", { version });
      body = (
        <>
          <p>{t("update.current", { version: current })}</p>
          {(status.notes ?? []).length > 0 && (
            <>
              <p className="mt-3 font-medium">{t("update.whatsNew")}</p>
              <ul className="mt-1 list-disc pl-5" data-testid="update-notes">
                {status.notes!.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            </>
          )}
          <p className="mt-2">
            <button type="button" className={LINK} onClick={() => open(notesAddress)}>
              {t("update.fullChangelog")}
            </button>
          </p>
          {linux.linux && !linux.appimage && <p className="mt-3 text-muted">{t("update.linuxHint")}</p>}
        </>
      );
      buttons = (
        <>
          <button type="button" className={BUTTON} onClick={close}>
            {t("update.later")}
          </button>
          {updatesItself() && (
            <button type="button" className={PRIMARY} data-testid="update-install" onClick={install}>
              {t("update.update")}
            </button>
          )}
        </>
      );
      break;
    case "downloading":
      title = t("update.downloadingTitle");
      body = (
        <>
          {status.total ? (
            <p>{t("update.size", { received: megabytes(status.received ?? 0, i18n.language), total: megabytes(status.total, i18n.language) })}</p>
          ) : null}
          <progress className="mt-2 w-full" data-testid="update-progress" max={100} value={percent ?? undefined} />
          <p className="mt-2 text-muted">{t("update.hideHint")}</p>
        </>
      );
      buttons = (
        <>
          <button type="button" className={BUTTON} data-testid="update-cancel" onClick={() => run(() => desktopApi!.cancelUpdate())}>
            {t("update.cancel")}
          </button>
          <button type="button" className={PRIMARY} onClick={close}>
            {t("update.hide")}
          </button>
        </>
      );
      break;
    case "installing":
      title = t("update.installingTitle");
      body = (
        <>
          <p>{t(linux.linux && !linux.appimage ? "update.passwordAsked" : "update.closing")}</p>
          <p className="mt-2 text-muted">{t("update.installingKeep")}</p>
        </>
      );
      buttons = (
        <button type="button" className={BUTTON} onClick={close}>
          {t("common.close")}
        </button>
      );
      break;
    default: {
      const problem = status.problem ?? "failed";
      title = t("update.failedTitle");
      body = (
        <>
          <p role="alert" data-testid="update-problem">
            {t(`update.problem.${problem}`)}{" "}
            {problem === "install_failed" && (
              <button type="button" className={LINK} onClick={() => open(SITE)}>
                {t("update.downloadPage")}
              </button>
            )}
          </p>
          <p className="mt-2 text-muted">{t("update.keepsWorking")}</p>
        </>
      );
      buttons = (
        <>
          <button type="button" className={BUTTON} onClick={close}>
            {t("common.close")}
          </button>
          {updatesItself() && (
            <button type="button" className={PRIMARY} data-testid="update-retry" onClick={install}>
              {t("common.retry")}
            </button>
          )}
        </>
      );
    }
  }
  return (
    <Modal label={title} onClose={close} testId="update-dialog" width="w-[480px]">
      <h2 className="text-lg font-semibold" data-testid="update-title">
        {title}
      </h2>
      <div className="mt-3 text-sm">{body}</div>
      <div className="mt-5 flex justify-end gap-2">{buttons}</div>
    </Modal>
  );
}

registerSurface("update", UpdateDialog);
