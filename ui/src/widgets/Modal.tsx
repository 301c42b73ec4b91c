// A modal sheet over the window, in its middle or as a drawer at its right edge: Escape and a
// press on the backdrop close it unless it is busy.
// The focus stays inside while it is open and goes back where it came from when it closes.
import { useEffect, useRef, type ReactNode } from "react";
import { keepTabInside } from "./focusTrap";
import { returnFocus } from "./focusReturn";

export function Modal(props: {
  label: string;
  busy?: boolean;
  onClose(): void;
  testId?: string;
  width?: string;
  /** A sheet at the window's right edge, as tall as the window, instead of one in the middle. */
  drawer?: boolean;
  children: ReactNode;
}) {
  const { busy = false, onClose } = props;
  const sheet = useRef<HTMLDivElement>(null);
  // Taken while rendering, before a field of the sheet takes the focus.
  const before = useRef<Element | null>(document.activeElement);
  useEffect(() => {
    if (!sheet.current?.contains(document.activeElement)) sheet.current?.focus();
    const from = before.current;
    return () => returnFocus(from);
  }, []);
  return (
    <div
      className={`fixed inset-0 z-40 flex bg-scrim ${props.drawer ? "justify-end" : "items-center justify-center"}`}
      onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}
      onKeyDown={(e) => {
        keepTabInside(e, sheet.current);
        if (e.key !== "Escape") return;
        e.stopPropagation();
        if (!busy) onClose();
      }}
    >
      <div
        ref={sheet}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
        data-testid={props.testId}
        className={
          props.drawer
            ? "flex h-full max-w-[92vw] animate-drawer shadow-menu outline-none"
            : `${props.width ?? "w-[420px]"} max-w-[92vw] animate-sheet rounded-2xl bg-raised p-6 shadow-menu outline-none`
        }
      >
        {props.children}
      </div>
    </div>
  );
}

export const BUTTON = "rounded-lg bg-secondary px-3 py-2 text-sm font-medium hover:bg-secondary-hover disabled:opacity-50";
export const PRIMARY = "rounded-lg bg-ink-btn px-3 py-2 text-sm font-medium text-on-ink-btn hover:bg-ink-btn-hover disabled:opacity-50";
export const DANGER = "rounded-lg bg-danger px-3 py-2 text-sm font-medium text-on-accent disabled:opacity-50";
export const FIELD = "w-full rounded-lg border border-line bg-card px-3 py-2 text-md outline-none focus:border-accent";

/**
 * The end of a sheet: the way out (Cancel, or the sheet's word for it), then the sheet's own action,
 * a submit button unless `onConfirm` is given. `busy` holds both; `blocked` only the action, while
 * what it needs is missing. `space` is the room above it, the sheet's usual room unless given.
 */
export function DialogFooter(props: {
  cancel: string;
  confirm: string;
  onCancel(): void;
  onConfirm?: () => void;
  busy?: boolean;
  blocked?: boolean;
  danger?: boolean;
  focusCancel?: boolean;
  confirmTestId?: string;
  space?: string;
}) {
  const busy = props.busy ?? false;
  return (
    <div className={`${props.space ?? "mt-5"} flex justify-end gap-2`}>
      <button type="button" className={BUTTON} onClick={props.onCancel} disabled={busy} autoFocus={props.focusCancel}>
        {props.cancel}
      </button>
      <button
        type={props.onConfirm ? "button" : "submit"}
        className={props.danger ? DANGER : PRIMARY}
        disabled={busy || (props.blocked ?? false)}
        data-testid={props.confirmTestId}
        onClick={props.onConfirm}
      >
        {props.confirm}
      </button>
    </div>
  );
}
