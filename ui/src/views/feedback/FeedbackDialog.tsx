// The feedback dialog: a kind, the message, an optional e-mail address and the system report the
// program prepares, sent to the feedback service through the program. What is not sent yet stays
// for the next opening. A build without a feedback service shows the report to copy instead.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { CommandError } from "../../ipc/errors";
import { errorText } from "../../i18n/errors";
import { siteSegment } from "../../i18n/locales";
import { sitePage } from "../../lib/site";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { BUTTON, FIELD, Modal, PRIMARY } from "../../widgets/Modal";
import { codePoints, looksLikeEmail, MESSAGE_LIMIT } from "../../ipc/feedbackChecks";

const REPORT_WAIT_MS = 3000;
const COPIED_MS = 2000;
const KINDS = ["bug", "idea", "question"] as const;
type Kind = (typeof KINDS)[number];

interface Draft {
  kind: Kind;
  message: string;
  email: string;
  attach: boolean;
}

const EMPTY: Draft = { kind: "bug", message: "", email: "", attach: true };
let unsent: Draft = EMPTY;

type Report = { state: "preparing" } | { state: "ready"; text: string } | { state: "failed" };
type Sending = { state: "editing" } | { state: "sending" } | { state: "sent" } | { state: "failed"; text: string };

export function FeedbackDialog({ close }: SurfaceProps) {
  const { t, i18n } = useTranslation();
  const [draft, setDraft] = useState<Draft>(unsent);
  const [report, setReport] = useState<Report>({ state: "preparing" });
  const [showReport, setShowReport] = useState(() => !facts.capabilities.feedback);
  const [emailWrong, setEmailWrong] = useState(false);
  const [sending, setSending] = useState<Sending>({ state: "editing" });
  const [copied, setCopied] = useState<string | null>(null);
  const reportCall = useRef<Promise<string | null> | null>(null);
  const emailField = useRef<HTMLInputElement>(null);
  const sendButton = useRef<HTMLButtonElement>(null);
  const sends = facts.capabilities.feedback;

  useEffect(() => {
    const call = (api.feedbackReport(i18n.language) as Promise<string>).then(
      (text) => {
        setReport({ state: "ready", text });
        return text;
      },
      () => {
        setReport({ state: "failed" });
        return null;
      },
    );
    reportCall.current = call;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The Send button is disabled while it sends, which drops the focus; after a failure it is back in
  // the dialog, on Try again, so that the keys (Escape among them) keep working.
  useEffect(() => {
    if (sending.state === "failed") sendButton.current?.focus();
  }, [sending]);

  const change = (patch: Partial<Draft>) =>
    setDraft((was) => {
      const next = { ...was, ...patch };
      unsent = next;
      return next;
    });
  const message = draft.message.trim();
  const length = codePoints(message);
  const busy = sending.state === "sending";
  const canSend = length >= 1 && length <= MESSAGE_LIMIT && !busy;

  const emailRefused = () => {
    setEmailWrong(true);
    emailField.current?.focus();
  };

  const send = async () => {
    const email = draft.email.trim();
    if (email !== "" && !looksLikeEmail(email)) {
      emailRefused();
      return;
    }
    setEmailWrong(false);
    setSending({ state: "sending" });
    let attached: string | null = null;
    if (draft.attach && reportCall.current) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<null>((done) => (timer = setTimeout(() => done(null), REPORT_WAIT_MS)));
      attached = await Promise.race([reportCall.current, late]);
      clearTimeout(timer);
    }
    try {
      await api.sendFeedback({ kind: draft.kind, message, email: email === "" ? null : email, report: attached, language: i18n.language });
      unsent = EMPTY;
      setSending({ state: "sent" });
    } catch (error) {
      if (error instanceof CommandError && error.detail === "invalid_email") {
        setSending({ state: "editing" });
        emailRefused();
        return;
      }
      setSending({ state: "failed", text: errorText(t, error) });
    }
  };

  const copy = () => {
    const head = t(`feedback.${draft.kind}`) + (draft.email.trim() ? ` · ${draft.email.trim()}` : "");
    const parts = [head, "", message];
    if ((draft.attach || !sends) && report.state === "ready") parts.push("", report.text);
    navigator.clipboard.writeText(parts.join("\n")).then(
      () => setCopied(t("feedback.copied")),
      () => setCopied(t("feedback.copyFailed")),
    );
    setTimeout(() => setCopied(null), COPIED_MS);
  };

  if (sending.state === "sent")
    return (
      <Modal label={t("feedback.sentTitle")} onClose={close} testId="feedback-dialog">
        <h2 className="text-lg font-semibold" data-testid="feedback-sent">
          {t("feedback.sentTitle")}
        </h2>
        <p className="mt-2 text-sm">{t("feedback.sentBody")}</p>
        <div className="mt-5 flex justify-end">
          <button type="button" className={PRIMARY} onClick={close}>
            {t("feedback.done")}
          </button>
        </div>
      </Modal>
    );

  return (
    <Modal label={t("feedback.title")} busy={busy} onClose={close} testId="feedback-dialog" width="w-[520px]">
      <h2 className="text-lg font-semibold">{t("feedback.title")}</h2>
      <fieldset className="mt-3 flex gap-4 text-sm">
        <legend className="sr-only">{t("feedback.kind")}</legend>
        {KINDS.map((kind) => (
          <label key={kind} className="flex items-center gap-1.5">
            <input type="radio" name="feedback-kind" data-kind={kind} checked={draft.kind === kind} onChange={() => change({ kind })} />
            {t(`feedback.${kind}`)}
          </label>
        ))}
      </fieldset>
      <label className="mt-3 block text-sm font-medium" htmlFor="feedback-message">
        {t("feedback.message")}
      </label>
      <textarea
        id="feedback-message"
        data-testid="feedback-message"
        className={`${FIELD} mt-1 h-36 resize-none`}
        value={draft.message}
        onChange={(e) => change({ message: e.target.value })}
      />
      <p className={`text-right text-xs ${length > MESSAGE_LIMIT ? "text-danger" : "text-muted"}`} data-testid="feedback-count">
        {t("feedback.count", { length: length.toLocaleString(i18n.language), limit: MESSAGE_LIMIT.toLocaleString(i18n.language) })}
      </p>
      {sends && (
        <>
          <label className="mt-2 block text-sm font-medium" htmlFor="feedback-email">
            {t("feedback.email")}
          </label>
          <input
            id="feedback-email"
            ref={emailField}
            type="email"
            data-testid="feedback-email"
            className={`${FIELD} mt-1`}
            aria-invalid={emailWrong}
            aria-describedby={emailWrong ? "feedback-email-wrong" : undefined}
            value={draft.email}
            onChange={(e) => {
              setEmailWrong(false);
              change({ email: e.target.value });
            }}
          />
          {emailWrong && (
            <p id="feedback-email-wrong" className="mt-1 text-sm text-danger" data-testid="feedback-email-wrong">
              {t("errors.detail.invalid_email")}
            </p>
          )}
          <label className="mt-3 flex items-start gap-2 text-sm">
            <input type="checkbox" data-testid="feedback-attach" checked={draft.attach} onChange={(e) => change({ attach: e.target.checked })} />
            <span>
              {t("feedback.attach")}
              <span className="block text-xs text-muted">{t("feedback.attachHint")}</span>
            </span>
          </label>
        </>
      )}
      {report.state === "failed" ? (
        <p className="mt-1 text-xs text-muted" data-testid="feedback-report-failed">
          {t("feedback.reportFailed")}
        </p>
      ) : (
        <button type="button" className="mt-1 text-xs text-accent underline" data-testid="feedback-report-toggle" onClick={() => setShowReport((v) => !v)}>
          {t(showReport ? "feedback.hideReport" : "feedback.showReport")}
        </button>
      )}
      {showReport && report.state !== "failed" && (
        <pre className="mt-1 max-h-32 overflow-auto rounded-lg bg-well p-2 text-xs whitespace-pre-wrap" data-testid="feedback-report">
          {report.state === "ready" ? report.text : "…"}
        </pre>
      )}
      {sending.state === "failed" && (
        <div role="alert" className="mt-3 text-sm text-danger" data-testid="feedback-failed">
          <p>{sending.text}</p>
          <button type="button" className={`${BUTTON} mt-2`} data-testid="feedback-copy" onClick={copy}>
            {copied ?? t("feedback.copy")}
          </button>
        </div>
      )}
      {!sends && (
        <p className="mt-3 text-sm text-muted" data-testid="feedback-no-service">
          {t("feedback.noService")}
        </p>
      )}
      {sends && (
        <p className="mt-3 text-xs text-muted">
          {t("feedback.privacy")}{" "}
          <button type="button" className="text-accent underline" onClick={() => api.openUrl(sitePage(siteSegment(i18n.language), "privacy")).catch(() => {})}>
            {t("feedback.privacyLink")}
          </button>
        </p>
      )}
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" className={BUTTON} disabled={busy} onClick={close}>
          {t("common.close")}
        </button>
        {sends ? (
          <button type="button" ref={sendButton} className={PRIMARY} data-testid="feedback-send" disabled={!canSend} onClick={() => void send()}>
            {t(busy ? "feedback.sending" : sending.state === "failed" ? "common.retry" : "feedback.send")}
          </button>
        ) : (
          <button type="button" className={PRIMARY} data-testid="feedback-copy-report" disabled={report.state === "preparing"} onClick={copy}>
            {copied ?? t("feedback.copyReport")}
          </button>
        )}
      </div>
    </Modal>
  );
}

registerSurface("feedback", FeedbackDialog);
