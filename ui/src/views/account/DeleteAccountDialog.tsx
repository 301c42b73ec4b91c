// The account-deletion dialog: what goes and what stays, a fresh code when the service asks for
// one, the confirmation, and the outcome, including a deletion whose answer never arrived.
import { useState, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { HardDrive, RefreshCw, UserRound } from "lucide-react";
import { api } from "../../ipc/client";
import { toCommandError } from "../../ipc/errors";
import type { AccountView } from "../../ipc/programRecords";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { BUTTON, DANGER, PRIMARY } from "../../widgets/Modal";
import { codeReady, deletionErrorText, refreshAccount, useAccount, useCountdown } from "./account";
import { AccountModal, CodeField, ErrorBox, ResendLine, Steps, useSampleError } from "./AccountParts";

type Step = "about" | "code" | "confirm" | "failed" | "unknown" | "signedOut" | "deleted";
type Purpose = "delete" | "resume";

const TITLES: Record<Step, string> = {
  about: "deleteAccount.title",
  code: "signIn.codeTitle",
  confirm: "deleteAccount.codeTitle",
  failed: "deleteAccount.notDeletedTitle",
  unknown: "deleteAccount.unknownTitle",
  signedOut: "deleteAccount.signedOutTitle",
  deleted: "deleteAccount.doneTitle",
};

const SAMPLE_ADDRESS = "firstname.lastname.longer-than-most@example-mail-provider.com";

function RowItem({ icon, title, hint }: { icon: ReactNode; title: string; hint: string }) {
  return (
    <li className="flex items-center gap-3 py-1.5">
      <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-secondary">{icon}</span>
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-medium">{title}</span>
        <span className="block truncate text-sm text-muted" title={hint}>
          {hint}
        </span>
      </span>
    </li>
  );
}

export function DeleteAccountDialog({ close }: SurfaceProps) {
  const account = useAccount();
  return <DeletionSteps account={account ?? { email: null, deletion_pending: null }} close={close} />;
}

function DeletionSteps({ account, close }: { account: AccountView; close(): void }) {
  const { t } = useTranslation();
  // Read once: the dialog keeps the address it opened with, whatever the deletion does to it.
  const [email] = useState(account.email ?? account.deletion_pending ?? "");
  const [step, setStep] = useState<Step>(!account.email && account.deletion_pending ? "unknown" : "about");
  const [purpose, setPurpose] = useState<Purpose>("delete");
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const countdown = useCountdown();
  const sample = useSampleError();

  /** Busy on, the error cleared, the command; a failure the command does not take shows its text. */
  const run = async (command: () => Promise<void>, failed?: (error: unknown) => Promise<boolean> | boolean) => {
    setBusy(true);
    setError(null);
    try {
      await command();
    } catch (failure) {
      if (!(failed && (await failed(failure)))) setError(deletionErrorText(t, failure));
    } finally {
      setBusy(false);
    }
  };
  const detail = (failure: unknown) => toCommandError(failure).detail;

  const askForCode = async (why: Purpose) => {
    try {
      await api.sendAccountCode();
    } catch (failure) {
      setError(deletionErrorText(t, failure));
      return;
    }
    setPurpose(why);
    setCode("");
    setStep("code");
    countdown.start();
  };
  const outcome = (answer: unknown) => {
    const status = (answer as { status?: unknown } | null)?.status;
    refreshAccount();
    if (status === "deleted") setStep("deleted");
    else if (status === "signed_out") setStep("signedOut");
    else {
      setStep("confirm");
      setError(t("deleteAccount.stillThere"));
    }
  };

  const start = () =>
    run(
      async () => {
        await api.getAccountDeletion(null);
        setStep("confirm");
      },
      async (failure) => {
        if (detail(failure) === "fresh_sign_in") await askForCode("delete");
        else if (detail(failure) === "deletion_unknown") setStep("unknown");
        else return false;
        return true;
      },
    );
  const resend = () => run(() => askForCode(purpose));
  const withCode = () =>
    run(
      async () => {
        await api.getAccountDeletion(code);
        setStep("confirm");
      },
      (failure) => {
        if (detail(failure) !== "deletion_unknown") return false;
        setStep("unknown");
        return true;
      },
    );
  const remove = () =>
    run(
      async () => outcome(await api.deleteAccount("now")),
      async (failure) => {
        if (detail(failure) === "fresh_sign_in") await askForCode("resume");
        else if (detail(failure) === "deletion_unknown") setStep("unknown");
        else {
          setStep("failed");
          setError(deletionErrorText(t, failure));
        }
        return true;
      },
    );
  const check = () => run(async () => outcome(await api.checkAccountDeletion()));
  const back = () => {
    setError(null);
    setStep(step === "code" && purpose === "resume" ? "confirm" : "about");
  };
  const submit = (action: () => void) => (e: FormEvent) => {
    e.preventDefault();
    action();
  };
  const shown = (ghost: boolean, name: Step) => (ghost ? sample : step === name ? error : null);
  const address = (ghost: boolean) => (ghost ? SAMPLE_ADDRESS : email);
  const id = (ghost: boolean, testId: string) => (ghost ? undefined : testId);

  const steps: Record<Step, (ghost: boolean) => ReactNode> = {
    about: (ghost) => (
      <div>
        <p className="text-xs font-semibold uppercase tracking-wide text-muted">{t("deleteAccount.deletedLabel")}</p>
        <ul>
          <RowItem icon={<UserRound size={16} aria-hidden />} title={t("deleteAccount.account")} hint={address(ghost)} />
          <RowItem icon={<RefreshCw size={16} aria-hidden />} title={t("deleteAccount.sync")} hint={t("deleteAccount.syncHint")} />
        </ul>
        <p className="mt-3 text-xs font-semibold uppercase tracking-wide text-muted">{t("deleteAccount.staysLabel")}</p>
        <ul>
          <RowItem icon={<HardDrive size={16} aria-hidden />} title={t("deleteAccount.library")} hint={t("deleteAccount.libraryHintComputer")} />
        </ul>
        <ErrorBox text={shown(ghost, "about")} testId="delete-error" />
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={close}>
            {t("common.cancel")}
          </button>
          <button type="button" className={PRIMARY} disabled={busy} data-autofocus data-testid={id(ghost, "delete-start")} onClick={() => void start()}>
            {t("deleteAccount.continue")}
          </button>
        </div>
      </div>
    ),
    code: (ghost) => (
      <form onSubmit={submit(() => void withCode())}>
        <p className="text-sm [overflow-wrap:anywhere]">{t("deleteAccount.codeTextContinue", { email: address(ghost) })}</p>
        <CodeField label={t("signIn.code")} value={ghost ? "" : code} error={shown(ghost, "code")} onChange={setCode} testId="delete-code" />
        <ResendLine wait={countdown.wait} busy={busy} onResend={() => void resend()} />
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} data-testid={id(ghost, "delete-back")} onClick={back}>
            {t("signIn.back")}
          </button>
          <button type="submit" className={PRIMARY} disabled={busy || !codeReady(code)} data-testid={id(ghost, "delete-code-continue")}>
            {t("deleteAccount.continue")}
          </button>
        </div>
      </form>
    ),
    confirm: (ghost) => (
      <div>
        <p className="text-sm">{t("deleteAccount.confirmNow")}</p>
        <ErrorBox text={shown(ghost, "confirm")} testId="delete-error" />
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} data-testid={id(ghost, "delete-back")} onClick={back}>
            {t("signIn.back")}
          </button>
          <button type="button" className={DANGER} disabled={busy} data-testid={id(ghost, "delete-now")} onClick={() => void remove()}>
            {t("deleteAccount.delete")}
          </button>
        </div>
      </div>
    ),
    failed: (ghost) => (
      <div>
        <ErrorBox text={shown(ghost, "failed")} testId="delete-error" />
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={close}>
            {t("common.cancel")}
          </button>
          <button
            type="button"
            className={PRIMARY}
            data-autofocus
            data-testid={id(ghost, "delete-retry")}
            onClick={() => {
              setError(null);
              setStep("confirm");
            }}
          >
            {t("common.retry")}
          </button>
        </div>
      </div>
    ),
    unknown: (ghost) => (
      <div>
        <p className="text-sm" role={ghost ? undefined : "status"}>
          {t("deleteAccount.unknownText")}
        </p>
        <p className="mt-1 truncate text-sm text-muted" title={address(ghost)} data-testid={id(ghost, "delete-address")}>
          {address(ghost)}
        </p>
        <ErrorBox text={shown(ghost, "unknown")} testId="delete-error" />
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={close}>
            {t("common.close")}
          </button>
          <button type="button" className={PRIMARY} disabled={busy} data-autofocus data-testid={id(ghost, "delete-check")} onClick={() => void check()}>
            {t("deleteAccount.checkAgain")}
          </button>
        </div>
      </div>
    ),
    signedOut: (ghost) => <Finished ghost={ghost} text={t("deleteAccount.signedOutText")} close={close} />,
    deleted: (ghost) => <Finished ghost={ghost} text={t("deleteAccount.doneTextComputer")} close={close} />,
  };

  return (
    <AccountModal title={t(TITLES[step])} busy={busy} locked onClose={close} testId="delete-dialog">
      <Steps current={step} steps={steps} />
    </AccountModal>
  );
}

function Finished({ ghost, text, close }: { ghost: boolean; text: string; close(): void }) {
  const { t } = useTranslation();
  return (
    <div>
      <p className="text-sm" role={ghost ? undefined : "status"}>
        {text}
      </p>
      <div className="mt-5 flex justify-end">
        <button type="button" className={PRIMARY} data-autofocus onClick={close} data-testid={ghost ? undefined : "delete-done"}>
          {t("signIn.done")}
        </button>
      </div>
    </div>
  );
}

registerSurface("deleteAccount", DeleteAccountDialog);
