// The pieces both account dialogs are made of: the dialog frame with its close button, steps
// that share one frame as large as the largest of them, the code field, the resend line, a
// labelled field and the error box.
import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { AlertCircle, X } from "lucide-react";
import { FIELD, Modal } from "../../widgets/Modal";
import { CODE_FIELD_MAX, countdownText } from "./account";

/** Inside a hidden copy of a step, laid out only to give the frame its size. */
export const GhostContext = createContext(false);
export const useGhost = () => useContext(GhostContext);

export function AccountModal(props: { title: string; busy: boolean; locked?: boolean; onClose(): void; testId: string; children: ReactNode }) {
  const { t } = useTranslation();
  const locked = props.locked ?? false;
  return (
    <Modal label={props.title} busy={locked && props.busy} onClose={props.onClose} testId={props.testId} width="w-[480px]">
      <div className="flex items-start gap-3">
        <h2 className="min-w-0 flex-1 text-lg font-semibold" data-testid={`${props.testId}-title`}>
          {props.title}
        </h2>
        <button type="button" aria-label={t("common.close")} className="rounded-md p-1 text-muted hover:bg-secondary disabled:opacity-50" disabled={locked && props.busy} onClick={props.onClose}>
          <X size={18} aria-hidden />
        </button>
      </div>
      {props.children}
    </Modal>
  );
}

/**
 * Every step in one grid cell: the visible one on top, the others hidden and out of the focus
 * order, so that the frame keeps the size of the largest and does not jump between steps.
 */
export function Steps<S extends string>({ current, steps }: { current: S; steps: Record<S, (ghost: boolean) => ReactNode> }) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const here = panel.current;
    if (here && !here.contains(document.activeElement)) {
      const wanted = here.querySelector<HTMLElement>("[data-autofocus]") ?? here;
      wanted.focus();
    }
  }, [current]);
  return (
    <div className="mt-3 grid">
      {(Object.keys(steps) as S[]).map((name) =>
        name === current ? (
          <div key={name} ref={panel} tabIndex={-1} className="col-start-1 row-start-1 min-w-0 outline-none" data-step={name}>
            {steps[name](false)}
          </div>
        ) : (
          <div key={name} aria-hidden inert className="invisible col-start-1 row-start-1 min-w-0">
            <GhostContext.Provider value>{steps[name](true)}</GhostContext.Provider>
          </div>
        ),
      )}
    </div>
  );
}

/** A sample error, long enough to stand for any, in the hidden copies. */
export function useSampleError(): string {
  const { t } = useTranslation();
  return t("signIn.unreachable");
}

export function FieldError({ text, testId }: { text: string | null; testId: string }) {
  const ghost = useGhost();
  if (!text) return null;
  return (
    <p className="mt-1 text-sm text-danger" role={ghost ? undefined : "alert"} data-testid={ghost ? undefined : testId}>
      {text}
    </p>
  );
}

export function ErrorBox({ text, testId }: { text: string | null; testId: string }) {
  const ghost = useGhost();
  if (!text) return null;
  return (
    <div className="mt-3 flex items-start gap-2 rounded-lg bg-danger-soft px-3 py-2 text-sm text-on-danger-soft" role={ghost ? undefined : "alert"} data-testid={ghost ? undefined : testId}>
      <AlertCircle size={16} aria-hidden className="mt-0.5 shrink-0" />
      <span className="min-w-0">{text}</span>
    </div>
  );
}

export function CodeField(props: { label: string; value: string; error: string | null; onChange(value: string): void; testId: string }) {
  const ghost = useGhost();
  const shape = "w-[180px] rounded-lg border bg-card px-3 py-2 text-[15px] tracking-[2px] outline-none focus:border-accent";
  return (
    <div className="mt-3">
      <label className="block text-sm font-medium" htmlFor={ghost ? undefined : props.testId}>
        {props.label}
      </label>
      {ghost ? (
        <div className={`${shape} mt-1 border-line`}>&nbsp;</div>
      ) : (
        <input
          id={props.testId}
          data-testid={props.testId}
          data-autofocus
          className={`${shape} mt-1 ${props.error ? "border-danger" : "border-line"}`}
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={CODE_FIELD_MAX}
          value={props.value}
          aria-invalid={props.error ? true : undefined}
          onChange={(e) => props.onChange(e.target.value)}
        />
      )}
      <FieldError text={props.error} testId={`${props.testId}-error`} />
    </div>
  );
}

export function EmailField(props: { label: string; value: string; error: string | null; onChange(value: string): void; testId: string }) {
  const ghost = useGhost();
  return (
    <div className="mt-3">
      <label className="block text-sm font-medium" htmlFor={ghost ? undefined : props.testId}>
        {props.label}
      </label>
      {ghost ? (
        <div className={`${FIELD} mt-1`}>&nbsp;</div>
      ) : (
        <input
          id={props.testId}
          data-testid={props.testId}
          data-autofocus
          type="email"
          autoComplete="email"
          className={`${FIELD} mt-1`}
          value={props.value}
          onChange={(e) => props.onChange(e.target.value)}
        />
      )}
      <FieldError text={props.error} testId={`${props.testId}-error`} />
    </div>
  );
}

/** The countdown while it runs, then the button that sends the code again; extras follow a dot. */
export function ResendLine({ wait, busy, onResend, children }: { wait: number; busy: boolean; onResend(): void; children?: ReactNode }) {
  const { t } = useTranslation();
  const ghost = useGhost();
  return (
    <p className="mt-2 flex flex-wrap items-center gap-x-2 text-sm text-muted">
      {wait > 0 ? (
        <span data-testid={ghost ? undefined : "resend-wait"}>{t("signIn.sendAgainIn", { time: countdownText(wait) })}</span>
      ) : (
        <button type="button" className="text-accent hover:underline disabled:opacity-50" disabled={busy} data-testid={ghost ? undefined : "resend"} onClick={onResend}>
          {t("signIn.sendAgain")}
        </button>
      )}
      {children && (
        <>
          <span aria-hidden>·</span>
          {children}
        </>
      )}
    </p>
  );
}
