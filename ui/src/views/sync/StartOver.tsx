// Starting over: this computer becomes the main one with a new key, after a code sent to the
// account's address, and every other computer pairs with it again.
import { useEffect, useState } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api } from "../../ipc/client";
import { serves } from "../../ipc/serving";
import { BUTTON, FIELD, PRIMARY } from "../../widgets/Modal";
import { mainDevice, type SyncStatus } from "./status";

const DAY_MS = 86_400_000;
const CODE_DIGITS = 6;

/** The lead, in order: why the main role moves this way, how long the main one is away, and that the others pair again. */
export function startOverLead(t: TFunction, status: SyncStatus, fromMakeMain: boolean): string[] {
  const main = mainDevice(status);
  const seen = main?.last_seen ? new Date(main.last_seen).getTime() : NaN;
  const days = Number.isFinite(seen) ? Math.floor((Date.now() - seen) / DAY_MS) : 0;
  const name = main?.name ?? t("sync.pair.mainComputer");
  return [
    ...(fromMakeMain ? [t("sync.makeMainOffline", { name })] : []),
    days >= 1 ? t("sync.startOver.leadDays", { count: days, name }) : t("sync.startOver.lead", { name }),
    t("sync.startOver.othersPairAgain"),
  ];
}

type Sending = { state: "sending" } | { state: "sent"; email: string } | { state: "failed"; text: string };

export function StartOver(props: { status: SyncStatus; lead: string[]; busy: boolean; command(call: () => Promise<unknown>): Promise<boolean>; onDone(): void }) {
  const { t } = useTranslation();
  const [sending, setSending] = useState<Sending>({ state: "sending" });
  const [code, setCode] = useState("");
  const send = () => {
    if (!serves("send_start_over_code")) return;
    setSending({ state: "sending" });
    api.sendStartOverCode().then(
      (email) => setSending({ state: "sent", email: String(email ?? "") }),
      (failure: unknown) => setSending({ state: "failed", text: errorText(t, failure) }),
    );
  };
  useEffect(send, []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void props.command(() => api.startOver(code)).then((done) => done && props.onDone());
      }}
    >
      <div data-testid="start-over-lead" className="space-y-1 text-sm [overflow-wrap:anywhere]">
        {props.lead.map((line) => (
          <p key={line}>{line}</p>
        ))}
      </div>
      <p className="mt-3 text-sm font-medium">{t("sync.startOver.keepTitle")}</p>
      <p className="text-sm text-muted">{t("sync.startOver.keepText")}</p>
      <p className="mt-3 text-sm [overflow-wrap:anywhere]" role="status" data-testid="start-over-sending">
        {sending.state === "sending" ? t("sync.startOver.codeSending") : sending.state === "sent" ? t("sync.startOver.codeSent", { email: sending.email }) : sending.text}
      </p>
      <label className="mt-3 block text-sm font-medium" htmlFor="start-over-code">
        {t("signIn.code")}
      </label>
      <input
        id="start-over-code"
        className={`${FIELD} mt-1 w-[180px] tracking-[2px]`}
        inputMode="numeric"
        autoComplete="one-time-code"
        value={code}
        data-testid="start-over-code"
        // Only the digits are kept, so a code written "123 456" or "123-456" reads the same.
        onChange={(e) => setCode(e.target.value.replace(/[^0-9]/g, "").slice(0, CODE_DIGITS))}
      />
      <p className="mt-2 text-sm">
        <button type="button" className="text-accent hover:underline disabled:opacity-50" disabled={sending.state === "sending"} data-testid="start-over-resend" onClick={send}>
          {t("sync.startOver.resend")}
        </button>
      </p>
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" className={BUTTON} disabled={props.busy} onClick={props.onDone}>
          {t("common.cancel")}
        </button>
        <button type="submit" className={PRIMARY} disabled={props.busy || code.length !== CODE_DIGITS || !serves("start_over")} data-testid="start-over-confirm">
          {t("sync.startOver.confirm")}
        </button>
      </div>
    </form>
  );
}
