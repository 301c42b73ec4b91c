// A sheet that slides in at the window's right edge over a scrim, for panes that a narrow window
// cannot dock: Escape and a press on the scrim close it, and Tab stays inside while it is open.
import { useEffect, useRef, type ReactNode } from "react";
import { keepTabInside } from "./focusTrap";

export function Drawer(props: { label: string; onClose(): void; testId?: string; children: ReactNode }) {
  const { onClose } = props;
  const sheet = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!sheet.current?.contains(document.activeElement)) sheet.current?.focus();
  }, []);
  return (
    <div
      className="fixed inset-0 z-40 flex justify-end bg-scrim"
      data-testid={props.testId}
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
      onKeyDown={(e) => {
        keepTabInside(e, sheet.current);
        if (e.key !== "Escape") return;
        e.stopPropagation();
        onClose();
      }}
    >
      <div
        ref={sheet}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
        className="flex h-full max-w-[92vw] animate-drawer shadow-menu outline-none"
      >
        {props.children}
      </div>
    </div>
  );
}
