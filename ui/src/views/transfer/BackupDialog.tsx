// Restoring a backup copy: the copies in the backups folder (or one picked elsewhere), the
// confirmation, and the outcome. Also offered over the start-up screen when the library does not
// open, where there is no library to count and the copy takes the place of the file that failed.
import { useContext, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import type { BackupEntry, LibraryProblem } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { errorText } from "../../i18n/errors";
import { CatalogueContext } from "../../shell/catalogueContext";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { BUTTON, Modal, PRIMARY } from "../../widgets/Modal";
import { ArchiveSteps } from "./ArchiveSteps";
import { backupProblemText, copyTime, PreviousLibrary, RefusedNote, refusalText, type RestoreAnswer } from "./restoreOutcome";

type Choice = { entry: BackupEntry; picked: boolean };

type Step =
  | { step: "list" }
  | { step: "confirm"; choice: Choice }
  | { step: "restoring"; choice: Choice }
  | { step: "done"; bookmarks: number; when: string; previous: string }
  | { step: "refused"; text: string };

function size(bytes: number, language: string): string {
  const [value, unit] = bytes >= 1_048_576 ? [bytes / 1_048_576, "megabyte"] : [bytes / 1024, "kilobyte"];
  return new Intl.NumberFormat(language, { style: "unit", unit, maximumFractionDigits: 1 }).format(value);
}

function BackupDialog({ close }: SurfaceProps) {
  const { t, i18n } = useTranslation();
  // Absent over the start-up screen, where the library did not open.
  const catalogue = useContext(CatalogueContext);
  const atGate = catalogue === null;
  const [copies, setCopies] = useState<BackupEntry[] | null>(null);
  const [picked, setPicked] = useState<BackupEntry | null>(null);
  const [step, setStep] = useState<Step>({ step: "list" });
  const [error, setError] = useState("");
  const [archives, setArchives] = useState(false);
  const [archiveBusy, setArchiveBusy] = useState(false);
  const language = i18n.language;
  const busy = step.step === "restoring";

  useEffect(() => {
    api.listBackups().then(
      (list) => setCopies(list as BackupEntry[]),
      (e: unknown) => {
        setCopies([]);
        setError(errorText(t, e));
      },
    );
  }, [t]);

  const pick = async () => {
    setError("");
    try {
      const answer = (await api.pickBackup()) as { outcome: string; copy?: BackupEntry; problem?: LibraryProblem };
      if (answer.outcome === "ready" && answer.copy) {
        setPicked(answer.copy);
        setStep({ step: "confirm", choice: { entry: answer.copy, picked: true } });
      } else if (answer.outcome === "rejected" && answer.problem)
        setStep({ step: "refused", text: backupProblemText(t, answer.problem) });
    } catch (e) {
      setError(errorText(t, e));
    }
  };

  const restore = async (choice: Choice) => {
    setError("");
    setStep({ step: "restoring", choice });
    try {
      const source = choice.picked ? { from: "picked" } : { from: "listed", file_name: choice.entry.file_name };
      const answer = (await api.restoreBackup(source)) as RestoreAnswer;
      if (answer.outcome === "restored") {
        catalogue?.refreshLibrary();
        return setStep({ step: "done", bookmarks: answer.bookmarks ?? 0, when: choice.entry.created_at, previous: answer.previous ?? "" });
      }
      setStep({ step: "refused", text: refusalText(t, answer) });
    } catch (e) {
      setStep({ step: "refused", text: t("backup.failed", { detail: errorText(t, e) }) });
    }
  };

  const rows = [...(picked ? [{ entry: picked, picked: true }] : []), ...(copies ?? []).map((entry) => ({ entry, picked: false }))];
  if (archives)
    return (
      <Modal label={t("archive.title")} busy={archiveBusy} onClose={close} testId="backup-dialog" width="w-[560px]">
        <h2 className="text-lg font-semibold">{t("archive.title")}</h2>
        <ArchiveSteps atGate={atGate} onBack={() => setArchives(false)} onBusy={setArchiveBusy} onRestored={() => catalogue?.refreshLibrary()} close={close} />
      </Modal>
    );
  return (
    <Modal label={t("backup.title")} busy={busy} onClose={close} testId="backup-dialog" width="w-[560px]">
      <h2 className="text-lg font-semibold">{t("backup.title")}</h2>
      {step.step === "list" && (
        <>
          {copies !== null && rows.length === 0 && <p className="mt-4 text-sm text-muted">{t("backup.empty")}</p>}
          <ul className="mt-4 max-h-80 space-y-1 overflow-auto" data-testid="backup-list">
            {rows.map(({ entry, picked: isPicked }) => {
              const readable = entry.bookmarks !== null;
              return (
                <li key={`${isPicked}-${entry.file_name}`}>
                  <button
                    type="button"
                    disabled={!readable}
                    data-backup={entry.file_name}
                    onClick={() => setStep({ step: "confirm", choice: { entry, picked: isPicked } })}
                    className="flex w-full items-center justify-between gap-3 rounded-lg px-3 py-2 text-left text-sm hover:bg-hover disabled:opacity-60 disabled:hover:bg-transparent"
                  >
                    <span>
                      <span className="block font-medium">{copyTime(t, language, entry.created_at)}</span>
                      <span className="block text-xs text-muted">
                        {t(`backup.kind.${entry.kind}`)} · {size(entry.bytes, language)}
                      </span>
                    </span>
                    <span className="text-muted">
                      {readable ? t("backup.bookmarks", { count: entry.bookmarks }) : t("backup.unreadableShort")}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}
      {(step.step === "confirm" || step.step === "restoring") && (
        <div className="mt-4 text-sm" data-testid="backup-confirm">
          <p className="text-md font-medium">{t("backup.confirmTitle")}</p>
          <p className="mt-1 text-muted">
            {atGate
              ? t("backup.confirmClosed", { when: copyTime(t, language, step.choice.entry.created_at) })
              : t("backup.confirmText", {
                  current: catalogue?.counts.total ?? 0,
                  count: step.choice.entry.bookmarks ?? 0,
                  when: copyTime(t, language, step.choice.entry.created_at),
                })}
          </p>
          {step.step === "restoring" && <p className="mt-2">{t("backup.restoring")}</p>}
        </div>
      )}
      {step.step === "done" && (
        <div className="mt-4 space-y-1 text-sm" data-testid="backup-report">
          <p className="text-md font-medium" data-testid="backup-summary">
            {t("backup.summary", { count: step.bookmarks, when: copyTime(t, language, step.when) })}
          </p>
          {!atGate && <p className="text-muted">{t("backup.journalCleared")}</p>}
          <PreviousLibrary name={step.previous} />
        </div>
      )}
      {step.step === "refused" && <RefusedNote text={step.text} testId="backup-refused" />}
      {error && (
        <p role="alert" className="mt-3 text-sm text-danger" data-testid="backup-error">
          {error}
        </p>
      )}
      <div className="mt-5 flex justify-end gap-2">
        {step.step === "list" && serves("pick_backup") && (
          <button type="button" className={`${BUTTON} mr-auto`} data-testid="backup-choose" onClick={() => void pick()}>
            {t("backup.choose")}
          </button>
        )}
        {step.step === "list" && serves("get_backup_folders", "list_archives", "restore_archive") && (
          <button type="button" className={`${BUTTON} ${serves("pick_backup") ? "" : "mr-auto"}`} data-testid="archive-open" onClick={() => setArchives(true)}>
            {t("archive.open")}
          </button>
        )}
        {step.step === "refused" && (
          <button type="button" className={BUTTON} onClick={() => setStep({ step: "list" })}>
            {t("backup.another")}
          </button>
        )}
        {step.step === "confirm" && (
          <>
            <button type="button" className={BUTTON} onClick={() => setStep({ step: "list" })}>
              {t("common.cancel")}
            </button>
            <button type="button" className={PRIMARY} data-testid="backup-confirm-run" onClick={() => void restore(step.choice)}>
              {t("backup.confirm")}
            </button>
          </>
        )}
        {step.step !== "confirm" && (
          <button type="button" className={step.step === "done" ? PRIMARY : BUTTON} disabled={busy} onClick={close}>
            {t(step.step === "done" ? "common.done" : "common.close")}
          </button>
        )}
      </div>
    </Modal>
  );
}

if (serves("list_backups", "restore_backup")) registerSurface("backup", BackupDialog);
