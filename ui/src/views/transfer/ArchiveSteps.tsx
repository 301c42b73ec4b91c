// Restoring the library from an archive in a backup bucket: a saved bucket or one named here,
// the archives it holds, the confirmation with the passphrase of an encrypted archive, and the
// outcome. Shown inside the backup dialog; the secret and the passphrase live only in this
// component's state and go when it closes.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api } from "../../ipc/client";
import { toCommandError } from "../../ipc/errors";
import type { ArchiveEntry, BucketSettings, DestinationView } from "../../ipc/records";
import { sizeText } from "../../lib/bytes";
import { BUTTON, FIELD, PRIMARY } from "../../widgets/Modal";
import { BucketFieldset } from "../settings/BucketForm";
import { bucketSettings, emptyFields, fieldsComplete, type BucketFields } from "../settings/bucketSettings";
import { copyTime, PreviousLibrary, RefusedNote, refusalText, type RestoreAnswer } from "./restoreOutcome";

type BucketRef = { saved: string } | { given: BucketSettings; secret: string };

type Step =
  | { step: "choose" }
  | { step: "list"; bucket: BucketRef; archives: ArchiveEntry[] }
  | { step: "confirm"; bucket: BucketRef; archives: ArchiveEntry[]; archive: ArchiveEntry }
  | { step: "restoring"; bucket: BucketRef; archives: ArchiveEntry[]; archive: ArchiveEntry }
  | { step: "done"; archive: ArchiveEntry; bookmarks: number; previous: string; offline: boolean; feeds: boolean }
  | { step: "refused"; bucket: BucketRef; archives: ArchiveEntry[]; archive: ArchiveEntry; text: string };

const OTHER = "";

export function ArchiveSteps({ atGate, onBack, onBusy, onRestored, close }: { atGate: boolean; onBack(): void; onBusy(busy: boolean): void; onRestored(): void; close(): void }) {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const [buckets, setBuckets] = useState<DestinationView[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [fields, setFields] = useState<BucketFields>(emptyFields);
  const [step, setStep] = useState<Step>({ step: "choose" });
  const [finding, setFinding] = useState(false);
  const [passphrase, setPassphrase] = useState("");
  const [wrongPassphrase, setWrongPassphrase] = useState(false);
  const [error, setError] = useState("");
  const busy = finding || step.step === "restoring";

  useEffect(() => onBusy(busy), [busy, onBusy]);

  useEffect(() => {
    api.getBackupFolders().then(
      (answer) => setBuckets(Array.isArray(answer) ? (answer as DestinationView[]).filter((d) => d.kind === "bucket") : []),
      () => setBuckets([]),
    );
  }, []);

  const choice = chosen ?? buckets?.[0]?.id ?? OTHER;
  const ready = buckets !== null && (choice !== OTHER || fieldsComplete(fields));

  const find = () => {
    const bucket: BucketRef = choice !== OTHER ? { saved: choice } : { given: bucketSettings(fields), secret: fields.secret };
    setError("");
    setFinding(true);
    api.listArchives(bucket).then(
      (answer) => {
        setFinding(false);
        setStep({ step: "list", bucket, archives: Array.isArray(answer) ? (answer as ArchiveEntry[]) : [] });
      },
      (failure: unknown) => {
        setFinding(false);
        setError(errorText(t, failure));
      },
    );
  };

  const restore = (bucket: BucketRef, archives: ArchiveEntry[], archive: ArchiveEntry) => {
    setError("");
    setWrongPassphrase(false);
    setStep({ step: "restoring", bucket, archives, archive });
    api.restoreArchive(bucket, archive.key, archive.sealed ? passphrase : null).then(
      (value) => {
        const answer = (value ?? { outcome: "failed" }) as RestoreAnswer;
        if (answer.outcome === "restored") {
          setPassphrase("");
          onRestored();
          return setStep({ step: "done", archive, bookmarks: answer.bookmarks ?? 0, previous: answer.previous ?? "", offline: answer.offline_left_out === true, feeds: answer.feeds_left_out === true });
        }
        setStep({ step: "refused", bucket, archives, archive, text: refusalText(t, answer) });
      },
      (failure: unknown) => {
        if (toCommandError(failure).detail === "wrong_passphrase") {
          setWrongPassphrase(true);
          return setStep({ step: "confirm", bucket, archives, archive });
        }
        setStep({ step: "refused", bucket, archives, archive, text: t("backup.failed", { detail: errorText(t, failure) }) });
      },
    );
  };

  const back = () => {
    setError("");
    setWrongPassphrase(false);
    if (step.step === "choose") return onBack();
    if (step.step === "list") return setStep({ step: "choose" });
    if (step.step === "confirm" || step.step === "refused") {
      setPassphrase("");
      return setStep({ step: "list", bucket: step.bucket, archives: step.archives });
    }
  };

  const when = (at: string) => copyTime(t, language, at);
  return (
    <div data-testid="archive-steps">
      {step.step === "choose" && (
        <div className="mt-4 space-y-3 text-sm" data-testid="archive-choose">
          {buckets !== null && buckets.length === 0 && <p className="text-muted">{t("archive.givenLead")}</p>}
          {buckets !== null && buckets.length > 0 && (
            <ul className="space-y-1" data-testid="archive-buckets">
              {[...buckets.map((b) => ({ id: b.id, label: b.path, line: b.last_copy_at ? t("archive.lastArchive", { when: when(b.last_copy_at) }) : t("archive.noArchiveYet") })), { id: OTHER, label: t("archive.other"), line: "" }].map((row) => (
                <li key={row.id}>
                  <label className="flex items-start gap-2 rounded-lg px-3 py-2 hover:bg-hover" data-bucket={row.id}>
                    <input type="radio" name="archive-bucket" className="mt-1" checked={choice === row.id} disabled={busy} onChange={() => setChosen(row.id)} />
                    <span className="min-w-0">
                      <span className="block break-all font-medium">{row.label}</span>
                      {row.line && <span className="block text-xs text-muted">{row.line}</span>}
                    </span>
                  </label>
                </li>
              ))}
            </ul>
          )}
          {buckets !== null && choice === OTHER && (
            <div className="max-h-[45vh] overflow-auto pr-1">
              <BucketFieldset fields={fields} onChange={setFields} disabled={busy} />
            </div>
          )}
        </div>
      )}
      {step.step === "list" && (
        <div className="mt-4 text-sm">
          <p className="text-muted">{t("archive.listLead")}</p>
          {step.archives.length === 0 ? (
            <p className="mt-3 text-muted" data-testid="archive-empty">
              {t("archive.empty")}
            </p>
          ) : (
            <>
              <p className="mt-3 font-medium">{t("archive.list", { count: step.archives.length })}</p>
              <ul className="mt-1 max-h-80 space-y-1 overflow-auto" data-testid="archive-list">
                {step.archives.map((archive) => (
                  <li key={archive.key}>
                    <button
                      type="button"
                      data-archive={archive.key}
                      onClick={() => {
                        setPassphrase("");
                        setStep({ step: "confirm", bucket: step.bucket, archives: step.archives, archive });
                      }}
                      className="flex w-full items-center justify-between gap-3 rounded-lg px-3 py-2 text-left hover:bg-hover"
                    >
                      <span className="min-w-0">
                        <span className="block font-medium">{when(archive.created_at)}</span>
                        <span className="block break-all text-xs text-muted">
                          {archive.computer} · {sizeText(archive.size, language)}
                        </span>
                      </span>
                      {archive.sealed && <span className="shrink-0 rounded bg-well px-1.5 text-xs">{t("archive.sealed")}</span>}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
      {(step.step === "confirm" || step.step === "restoring") && (
        <form
          className="mt-4 text-sm"
          data-testid="archive-confirm"
          onSubmit={(e) => {
            e.preventDefault();
            if (step.step === "confirm" && (!step.archive.sealed || passphrase !== "")) restore(step.bucket, step.archives, step.archive);
          }}
        >
          <p className="text-md font-medium">{t("archive.confirmTitle")}</p>
          <p className="mt-1 text-muted">{t(atGate ? "archive.confirmClosed" : "archive.confirmText", { when: when(step.archive.created_at), computer: step.archive.computer })}</p>
          {step.archive.sealed && (
            <label className="mt-3 block">
              <span className="block font-medium">{t("archive.passphrase")}</span>
              <input
                type="password"
                autoComplete="off"
                className={`${FIELD} mt-1`}
                value={passphrase}
                disabled={step.step === "restoring"}
                aria-invalid={wrongPassphrase || undefined}
                data-testid="archive-passphrase"
                onChange={(e) => {
                  setPassphrase(e.target.value);
                  setWrongPassphrase(false);
                }}
              />
              <span className={`mt-1 block ${wrongPassphrase ? "text-danger" : "text-muted"}`} data-testid="archive-passphrase-note">
                {wrongPassphrase ? t("errors.detail.wrong_passphrase") : t("archive.passphraseHint")}
              </span>
            </label>
          )}
          {step.step === "restoring" && <p className="mt-2">{t("archive.restoring")}</p>}
          <div className="mt-5 flex justify-end gap-2">
            <button type="button" className={BUTTON} disabled={busy} onClick={back}>
              {t("archive.back")}
            </button>
            <button type="submit" className={PRIMARY} disabled={busy || (step.archive.sealed && passphrase === "")} data-testid="archive-confirm-run">
              {t("archive.run")}
            </button>
          </div>
        </form>
      )}
      {step.step === "done" && (
        <div className="mt-4 space-y-1 text-sm" data-testid="archive-report">
          <p className="text-md font-medium" data-testid="archive-summary">
            {t("archive.summary", { count: step.bookmarks, when: when(step.archive.created_at) })}
          </p>
          {step.offline && <p className="text-muted">{t("archive.offlineLeftOut")}</p>}
          {step.feeds && <p className="text-muted">{t("archive.feedsLeftOut")}</p>}
          <PreviousLibrary name={step.previous} />
        </div>
      )}
      {step.step === "refused" && <RefusedNote text={step.text} testId="archive-refused" />}
      {error && (
        <p role="alert" className="mt-3 text-sm text-danger" data-testid="archive-error">
          {error}
        </p>
      )}
      {step.step !== "confirm" && step.step !== "restoring" && step.step !== "done" && (
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={`${BUTTON} mr-auto`} disabled={busy} data-testid="archive-back" onClick={back}>
            {t("archive.back")}
          </button>
          <button type="button" className={BUTTON} disabled={busy} onClick={close}>
            {t("common.close")}
          </button>
          {step.step === "choose" && (
            <button type="button" className={PRIMARY} disabled={busy || !ready} data-testid="archive-find" onClick={find}>
              {t(finding ? "archive.finding" : "archive.find")}
            </button>
          )}
        </div>
      )}
      {step.step === "done" && (
        <div className="mt-5 flex justify-end">
          <button type="button" className={PRIMARY} onClick={close}>
            {t("common.done")}
          </button>
        </div>
      )}
    </div>
  );
}
