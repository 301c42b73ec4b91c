// The sign-in dialog: the address, then the 6-digit code the service sent to it.
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { BUTTON, PRIMARY } from "../../widgets/Modal";
import { codeReady, signInErrorText, takeAccount, useCountdown } from "./account";
import { AccountModal, CodeField, EmailField, ResendLine, Steps, useSampleError } from "./AccountParts";

type Step = "email" | "code";

export function SignInDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState<Step>("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const countdown = useCountdown();
  const sample = useSampleError();

  const run = async (command: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await command();
    } catch (failure) {
      setError(signInErrorText(t, failure));
    } finally {
      setBusy(false);
    }
  };
  const send = () =>
    run(async () => {
      await api.sendSignInCode(email);
      setCode("");
      setStep("code");
      countdown.start();
    });
  const signIn = () =>
    run(async () => {
      takeAccount(await api.verifySignInCode(email, code));
      close();
    });
  const toEmail = () => {
    setError(null);
    setStep("email");
  };
  const submit = (action: () => void) => (e: FormEvent) => {
    e.preventDefault();
    action();
  };

  const emailStep = (ghost: boolean) => (
      <form onSubmit={submit(() => void send())}>
        <p className="text-sm">{t("signIn.signInText")}</p>
        <EmailField label={t("signIn.email")} value={ghost ? "" : email} error={ghost ? sample : step === "email" ? error : null} onChange={setEmail} testId="signin-email" />
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={close}>
            {t("common.cancel")}
          </button>
          <button type="submit" className={PRIMARY} disabled={busy || email.trim() === ""} data-testid={ghost ? undefined : "signin-send"}>
            {t("signIn.sendCode")}
          </button>
        </div>
      </form>
  );
  const codeStep = (ghost: boolean) => (
      <form onSubmit={submit(() => void signIn())}>
        <p className="text-sm [overflow-wrap:anywhere]">{t("signIn.codeText", { email })}</p>
        <CodeField label={t("signIn.code")} value={ghost ? "" : code} error={ghost ? sample : step === "code" ? error : null} onChange={setCode} testId="signin-code" />
        <ResendLine wait={countdown.wait} busy={busy} onResend={() => void send()}>
          <button type="button" className="text-accent hover:underline" data-testid={ghost ? undefined : "signin-another"} onClick={toEmail}>
            {t("signIn.anotherEmail")}
          </button>
        </ResendLine>
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={BUTTON} data-testid={ghost ? undefined : "signin-back"} onClick={toEmail}>
            {t("signIn.back")}
          </button>
          <button type="submit" className={PRIMARY} disabled={busy || !codeReady(code)} data-testid={ghost ? undefined : "signin-submit"}>
            {t("signIn.signIn")}
          </button>
        </div>
      </form>
  );

  return (
    <AccountModal title={t(step === "email" ? "signIn.signInTitle" : "signIn.codeTitle")} busy={busy} onClose={close} testId="signin-dialog">
      <Steps current={step} steps={{ email: emailStep, code: codeStep }} />
    </AccountModal>
  );
}

registerSurface("signIn", SignInDialog);
