// S3-compatible storage as a backup destination: the bucket's fields (also used to name a bucket
// to restore from), and the sheet that tests a bucket, settles its encryption and adds it.
// The secret and the passphrases live only in this sheet's state: never stored, never shown
// in a notice, and gone when the sheet closes.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { requireDesktopApi } from "../../ipc/client";
import { toCommandError } from "../../ipc/errors";
import type { DestinationView } from "../../ipc/records";
import { BUTTON, FIELD, Modal, PRIMARY } from "../../widgets/Modal";
import { DEFAULT_REGION, bucketSettings, emptyFields, fieldsComplete, isPlainHttp, MIN_PASSPHRASE, passphraseLength, testedKey, type BucketFields } from "./bucketSettings";

const LABEL = "block text-sm font-medium";
const NOTE = "mt-1 text-sm text-muted";

function Field(props: { label: string; value: string; onChange(value: string): void; testId: string; disabled: boolean; placeholder?: string; secret?: boolean; invalid?: boolean }) {
  return (
    <label className="block min-w-0">
      <span className={LABEL}>{props.label}</span>
      <input
        className={`${FIELD} mt-1`}
        type={props.secret ? "password" : "text"}
        // Never offered to a password manager or the browser's form memory.
        autoComplete="off"
        spellCheck={false}
        value={props.value}
        placeholder={props.placeholder}
        disabled={props.disabled}
        aria-invalid={props.invalid || undefined}
        data-testid={props.testId}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}

/** The endpoint, region, bucket, prefix, path style and keys, with the plain-http consent. */
export function BucketFieldset({ fields, onChange, disabled }: { fields: BucketFields; onChange(fields: BucketFields): void; disabled: boolean }) {
  const { t } = useTranslation();
  const set = <K extends keyof BucketFields>(key: K) => (value: BucketFields[K]) => onChange({ ...fields, [key]: value });
  const plain = isPlainHttp(fields.endpoint);
  return (
    <div className="space-y-3" data-testid="bucket-fields">
      <Field label={t("bucket.endpoint")} value={fields.endpoint} onChange={set("endpoint")} testId="bucket-endpoint" disabled={disabled} placeholder="https://s3.example.com" />
      {plain && (
        <div className="rounded-lg bg-well p-3 text-sm" role="note" data-testid="bucket-http-warning">
          <p>{t("bucket.httpWarning")}</p>
          <label className="mt-2 flex items-center gap-2">
            <input type="checkbox" checked={fields.httpOk} disabled={disabled} data-testid="bucket-http-ok" onChange={(e) => set("httpOk")(e.target.checked)} />
            <span>{t("bucket.httpOk")}</span>
          </label>
        </div>
      )}
      <div className="grid grid-cols-2 gap-3">
        <Field label={t("bucket.region")} value={fields.region} onChange={set("region")} testId="bucket-region" disabled={disabled} placeholder={DEFAULT_REGION} />
        <Field label={t("bucket.bucket")} value={fields.bucket} onChange={set("bucket")} testId="bucket-name" disabled={disabled} />
      </div>
      <Field label={t("bucket.prefix")} value={fields.prefix} onChange={set("prefix")} testId="bucket-prefix" disabled={disabled} />
      <label className="flex items-start gap-2 text-sm">
        <input type="checkbox" className="mt-0.5" checked={fields.pathStyle} disabled={disabled} data-testid="bucket-path-style" onChange={(e) => set("pathStyle")(e.target.checked)} />
        <span>
          <span className="block font-medium">{t("bucket.pathStyle")}</span>
          <span className="block text-muted">{t("bucket.pathStyleHint")}</span>
        </span>
      </label>
      <div className="grid grid-cols-2 gap-3">
        <Field label={t("bucket.keyId")} value={fields.keyId} onChange={set("keyId")} testId="bucket-key-id" disabled={disabled} />
        <Field label={t("bucket.secret")} value={fields.secret} onChange={set("secret")} testId="bucket-secret" disabled={disabled} secret />
      </div>
    </div>
  );
}

type Test = { state: "none" } | { state: "testing"; key: string } | { state: "passed"; key: string; keyExists: boolean } | { state: "failed"; text: string };

const detailOf = (error: unknown) => toCommandError(error).detail;

/**
 * The sheet that adds a bucket; `onAdded` gets the program's new list of destinations. What is
 * typed here lives in this sheet's state only, so closing the sheet forgets it.
 */
export function BucketDialog({ onClose, onAdded }: { onClose(): void; onAdded(list: DestinationView[]): void }) {
  const { t } = useTranslation();
  const desktop = requireDesktopApi();
  const [fields, setFields] = useState<BucketFields>(emptyFields);
  const [test, setTest] = useState<Test>({ state: "none" });
  const [encrypt, setEncrypt] = useState(true);
  const [passphrase, setPassphrase] = useState("");
  const [again, setAgain] = useState("");
  const [wrongPassphrase, setWrongPassphrase] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const current = testedKey(fields);
  const testedNow = test.state === "passed" && test.key === current;
  const keyExists = testedNow && test.keyExists;
  const busy = saving || test.state === "testing";

  const change = (next: BucketFields) => {
    setFields(next);
    setError("");
    // A failure was for the settings as they were.
    if (test.state === "failed") setTest({ state: "none" });
  };

  const runTest = () => {
    const key = current;
    setError("");
    setTest({ state: "testing", key });
    desktop.testBackupBucket(bucketSettings(fields), fields.secret).then(
      (answer) => setTest({ state: "passed", key, keyExists: (answer as { key_exists?: boolean } | null)?.key_exists === true }),
      (failure: unknown) => setTest({ state: "failed", text: errorText(t, failure) }),
    );
  };

  const short = encrypt && !keyExists && passphrase !== "" && passphraseLength(passphrase) < MIN_PASSPHRASE;
  const mismatch = encrypt && !keyExists && again !== "" && again !== passphrase;
  const passphraseReady = !encrypt || (keyExists ? passphrase !== "" : passphraseLength(passphrase) >= MIN_PASSPHRASE && again === passphrase);
  const canSave = testedNow && passphraseReady && !busy;

  const save = () => {
    // The settings saved are the ones tested, with the secret tested.
    if (!canSave) return;
    setSaving(true);
    setError("");
    desktop.addBackupBucket(bucketSettings(fields), fields.secret, encrypt ? passphrase : null).then(
      (answer) => {
        setSaving(false);
        onAdded(Array.isArray(answer) ? (answer as DestinationView[]) : []);
        onClose();
      },
      (failure: unknown) => {
        setSaving(false);
        const detail = detailOf(failure);
        if (detail === "wrong_passphrase") setWrongPassphrase(true);
        else setError(detail === "backup_folder_taken" ? t("bucket.taken") : errorText(t, failure));
      },
    );
  };

  const typePassphrase = (value: string) => {
    setPassphrase(value);
    setWrongPassphrase(false);
  };

  return (
    <Modal label={t("bucket.title")} busy={busy} onClose={onClose} testId="bucket-dialog" width="w-[560px]">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <h2 className="text-lg font-semibold">{t("bucket.title")}</h2>
        <p className={NOTE}>{t("bucket.lead")}</p>
        <div className="mt-4 max-h-[60vh] space-y-4 overflow-auto pr-1">
          <BucketFieldset fields={fields} onChange={change} disabled={busy} />
          <div className="flex flex-wrap items-center gap-3">
            <button type="button" className={BUTTON} disabled={busy || !fieldsComplete(fields)} data-testid="bucket-test" onClick={runTest}>
              {t(test.state === "testing" ? "bucket.testing" : "bucket.test")}
            </button>
            <span className="min-w-0 flex-1 text-sm" data-testid="bucket-test-state" role={test.state === "failed" ? "alert" : undefined}>
              {test.state === "failed" && <span className="text-danger">{test.text}</span>}
              {testedNow && t(keyExists ? "bucket.testedWithKey" : "bucket.tested")}
              {!testedNow && test.state !== "failed" && test.state !== "testing" && <span className="text-muted">{t("bucket.testFirst")}</span>}
            </span>
          </div>
          <div className="space-y-3 border-t border-line pt-4">
            <label className="flex items-center gap-2 text-md font-medium">
              <input type="checkbox" checked={encrypt} disabled={busy} data-testid="bucket-encrypt" onChange={(e) => setEncrypt(e.target.checked)} />
              <span>{t("bucket.encrypt")}</span>
            </label>
            {encrypt ? (
              <>
                {keyExists && <p className={NOTE} data-testid="bucket-existing-key">{t("bucket.existingKey")}</p>}
                <div className={keyExists ? "" : "grid grid-cols-2 gap-3"}>
                  <Field label={t("bucket.passphrase")} value={passphrase} onChange={typePassphrase} testId="bucket-passphrase" disabled={busy} secret invalid={wrongPassphrase || short} />
                  {!keyExists && <Field label={t("bucket.passphraseAgain")} value={again} onChange={setAgain} testId="bucket-passphrase-again" disabled={busy} secret invalid={mismatch} />}
                </div>
                <p className="text-sm text-danger" data-testid="bucket-passphrase-problem" aria-live="polite">
                  {wrongPassphrase ? t("errors.detail.wrong_passphrase") : short ? t("bucket.passphraseShort") : mismatch ? t("bucket.passphraseMismatch") : ""}
                </p>
              </>
            ) : (
              <p className="rounded-lg bg-well p-3 text-sm" role="note" data-testid="bucket-plain-warning">
                {t("bucket.plainWarning")}
              </p>
            )}
          </div>
        </div>
        {error && (
          <p role="alert" className="mt-3 text-sm text-danger" data-testid="bucket-error">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} disabled={saving} onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className={PRIMARY} disabled={!canSave} data-testid="bucket-save">
            {t(saving ? "bucket.saving" : "bucket.save")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
