// Restoring a library export: the file checked first, then added to the library or put in its
// place (after a confirmation), and what came of it.
import { useContext, useEffect, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";
import { api, desktopApi } from "../../ipc/client";
import type { RestorePreview as Preview, RestoreProblem, RestoreSummary as Summary } from "../../ipc/records";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { errorText } from "../../i18n/errors";
import { CatalogueContext } from "../../shell/catalogueContext";
import { NavigationContext } from "../../shell/navigationContext";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { BUTTON, DANGER, Modal, PRIMARY } from "../../widgets/Modal";
import type { FileKind } from "./recognition";
import { FileZone } from "./FileZone";
import { takeDropped, takeForRestore, takePicked, type Taken } from "./takeFile";
import { tellRestored } from "../../shell/libraryRestored";

type Mode = "merge" | "replace";

type Step =
  | { step: "choose" }
  | { step: "checking"; name: string }
  | { step: "ready"; name: string; text: string; preview: Preview }
  | { step: "confirm"; name: string; text: string; preview: Preview }
  | { step: "restoring" }
  | { step: "done"; mode: Mode; summary: Summary };

const LIBRARY = new Set<FileKind>(["library"]);

/** The problem of a file the program refused, in words. */
export function restoreProblemText(t: (key: string, values?: Record<string, unknown>) => string, problem: RestoreProblem): string {
  switch (problem.problem) {
    case "not_json":
      return t("restore.notJson");
    case "not_ours":
      return t("restore.notOurs");
    case "newer":
      return t("restore.newer", { version: problem.version });
    case "damaged": {
      const what = t(`restore.damage.${problem.item}_${problem.damage}`);
      return problem.index > 0 ? t("restore.damagedAt", { what, index: problem.index }) : t("restore.damaged", { what });
    }
  }
}

function RestoreDialog({ close }: SurfaceProps) {
  const { t, i18n } = useTranslation();
  const catalogue = useContext(CatalogueContext);
  const navigation = useContext(NavigationContext);
  const [step, setStep] = useState<Step>({ step: "choose" });
  const [mode, setMode] = useState<Mode>("merge");
  const [error, setError] = useState("");
  const busy = step.step === "checking" || step.step === "restoring";

  const check = async (name: string, text: string) => {
    setError("");
    setStep({ step: "checking", name });
    try {
      const answer = (await api.checkRestore(text)) as { outcome: string; preview?: Preview; problem?: RestoreProblem };
      if (answer.outcome === "ready" && answer.preview) return setStep({ step: "ready", name, text, preview: answer.preview });
      setError(`${restoreProblemText(t, answer.problem!)} ${t("restore.checkedBad")}`);
    } catch (e) {
      setError(t("restore.failed", { error: errorText(t, e) }));
    }
    setStep({ step: "choose" });
  };

  const took = (taken: Taken) => {
    if (taken.state === "read") return void check(taken.name, taken.text);
    setStep({ step: "choose" });
    if (taken.state === "refused") setError(t(taken.key, taken.values ?? {}));
  };
  const take = (taking: Promise<Taken>) => {
    setError("");
    taking.then(took, (e: unknown) => setError(errorText(t, e)));
  };

  useEffect(() => {
    const handed = takeForRestore();
    if (handed) void check(handed.name, handed.text);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onDrop = (e: DragEvent) => {
    const file = e.dataTransfer.files[0];
    if (!file || busy) return;
    e.preventDefault();
    take(takeDropped(file, LIBRARY));
  };

  const restore = async (text: string) => {
    setError("");
    setStep({ step: "restoring" });
    try {
      const answer = (await api.restoreLibrary(text, mode)) as { outcome: string; summary?: Summary; problem?: RestoreProblem; detail?: string };
      if (answer.outcome === "restored" && answer.summary) {
        navigation?.setEditing(null);
        tellRestored(mode);
        catalogue?.refreshLibrary();
        return setStep({ step: "done", mode, summary: answer.summary });
      }
      setError(
        answer.outcome === "rejected" && answer.problem
          ? `${restoreProblemText(t, answer.problem)} ${t("restore.checkedBad")}`
          : answer.outcome === "backup_failed"
            ? t("restore.backupFailed", { detail: answer.detail ?? "" })
            : t("restore.failed", { error: answer.detail ?? "" }),
      );
    } catch (e) {
      setError(t("restore.failed", { error: errorText(t, e) }));
    }
    setStep({ step: "choose" });
  };

  const when = (at: string) => new Date(at).toLocaleString(i18n.language, { dateStyle: "medium", timeStyle: "short" });
  const reveal = facts.capabilities.file_manager && desktopApi;
  return (
    <Modal label={t("restore.title")} busy={busy} onClose={close} testId="restore-dialog" width="w-[520px]">
      <div onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
        <h2 className="text-lg font-semibold">{t("restore.title")}</h2>
        {step.step === "choose" && (
          <FileZone
            testId="restore-drop"
            hint={t("restore.dropHint")}
            inputTestId="restore-input"
            onPicked={() => take(takePicked(LIBRARY))}
            onFile={(file) => take(takeDropped(file, LIBRARY))}
          />
        )}
        {step.step === "checking" && <p className="mt-4 text-sm text-muted">{t("restore.checking", { name: step.name })}</p>}
        {step.step === "ready" && (
          <div className="mt-4 text-sm" data-testid="restore-preview">
            <p className="text-muted">{t("restore.exportedAt", { name: step.name, when: when(step.preview.exported_at) })}</p>
            <p className="mt-2 text-md font-medium" data-testid="restore-counts">
              {[
                t("restore.bookmarks", { count: step.preview.bookmarks }),
                t("restore.collectionsCount", { count: step.preview.collections }),
                t("restore.tagsCount", { count: step.preview.tags }),
              ].join(" · ")}
            </p>
            <fieldset className="mt-4 space-y-2">
              <legend className="font-medium">{t("restore.how")}</legend>
              {(["merge", "replace"] as const).map((m) => (
                <label key={m} className="flex items-start gap-2">
                  <input type="radio" name="restore-mode" data-mode={m} checked={mode === m} onChange={() => setMode(m)} className="mt-1" />
                  <span>
                    <span className="block">{t(`restore.${m}`)}</span>
                    <span className="block text-xs text-muted">{t(`restore.${m}Hint`)}</span>
                  </span>
                </label>
              ))}
            </fieldset>
          </div>
        )}
        {step.step === "confirm" && (
          <div className="mt-4 text-sm" role="alertdialog" aria-label={t("restore.confirmTitle")} data-testid="restore-confirm">
            <p className="text-md font-medium">{t("restore.confirmTitle")}</p>
            <p className="mt-1 text-muted">{t("restore.confirmText", { count: step.preview.current })}</p>
          </div>
        )}
        {step.step === "restoring" && <p className="mt-4 text-sm text-muted">{t("restore.restoring")}</p>}
        {step.step === "done" && (
          <div className="mt-4 space-y-1 text-sm" data-testid="restore-report">
            <p className="text-md font-medium">{t("restore.finished")}</p>
            <p data-testid="restore-headline">
              {t(step.mode === "replace" ? "restore.restored" : "restore.added", { count: step.summary.added })}
            </p>
            {step.summary.collections.length > 0 && <p>{t("restore.collectionsCount", { count: step.summary.collections.length })}</p>}
            {step.summary.tags > 0 && <p>{t("import.tags", { count: step.summary.tags })}</p>}
            {step.summary.in_inbox > 0 && <p>{t("restore.inInbox", { count: step.summary.in_inbox })}</p>}
            {step.summary.in_trash > 0 && <p>{t("restore.inTrash", { count: step.summary.in_trash })}</p>}
            {step.mode === "merge" && step.summary.existing > 0 && (
              <p>
                {t("import.existing")}: {step.summary.existing.toLocaleString(i18n.language)}
              </p>
            )}
            {step.summary.backup && (
              <p className="text-muted">
                {t("restore.backup", { name: step.summary.backup })}{" "}
                {reveal && (
                  <button type="button" className="text-accent underline" onClick={() => void desktopApi?.revealBackup(step.summary.backup).catch(() => {})}>
                    {t("export.show")}
                  </button>
                )}
              </p>
            )}
          </div>
        )}
        {error && (
          <p role="alert" className="mt-3 text-sm text-danger" data-testid="restore-error">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          {(step.step === "ready" || step.step === "confirm") && (
            <button type="button" className={BUTTON} onClick={() => (step.step === "confirm" ? setStep({ ...step, step: "ready" }) : setStep({ step: "choose" }))}>
              {t("common.cancel")}
            </button>
          )}
          {step.step === "ready" && (
            <button
              type="button"
              className={PRIMARY}
              data-testid="restore-run"
              onClick={() => (mode === "replace" ? setStep({ ...step, step: "confirm" }) : void restore(step.text))}
            >
              {t("restore.run")}
            </button>
          )}
          {step.step === "confirm" && (
            <button type="button" className={DANGER} data-testid="restore-confirm-run" onClick={() => void restore(step.text)}>
              {t("restore.confirm")}
            </button>
          )}
          {(step.step === "choose" || step.step === "done") && (
            <button type="button" className={step.step === "done" ? PRIMARY : BUTTON} onClick={close}>
              {t(step.step === "done" ? "common.done" : "common.close")}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

if (serves("check_restore", "restore_library")) registerSurface("restore", RestoreDialog);
