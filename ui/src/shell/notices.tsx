// One notice at a time at the bottom of the main pane, and a polite live region.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { X } from "lucide-react";
import { shortcutHint } from "../lib/keys";

export const NOTICE_MS = 3000;
export const LONG_NOTICE_MS = 8000;

export interface Notice {
  text: string;
  alert?: boolean;
  undo?: () => void;
  long?: boolean;
  retry?: () => void;
  show?: () => void;
  glass?: boolean;
}

export interface Notices {
  say(text: string, alert?: boolean, undo?: () => void): void;
  notify(notice: Notice | null): void;
  announce(text: string): void;
  current: Notice | null;
  /** Keeps notices above a bar at the bottom of the pane while it is shown; answers the release. */
  lift(): () => void;
  lifted: boolean;
}

const NoticeContext = createContext<Notices | null>(null);

export function useNotices(): Notices {
  const value = useContext(NoticeContext);
  if (!value) throw new Error("useNotices outside the shell");
  return value;
}

export function NoticeProvider({ children }: { children: ReactNode }) {
  const [current, setCurrent] = useState<Notice | null>(null);
  const [announcement, setAnnouncement] = useState("");
  const notify = useCallback((notice: Notice | null) => setCurrent(notice), []);
  const say = useCallback(
    (text: string, alert = false, undo?: () => void) => setCurrent({ text, alert, ...(undo ? { undo } : {}) }),
    [],
  );
  const [lifts, setLifts] = useState(0);
  const lift = useCallback(() => {
    setLifts((n) => n + 1);
    return () => setLifts((n) => n - 1);
  }, []);
  const value = { say, notify, announce: setAnnouncement, current, lift, lifted: lifts > 0 };
  return (
    <NoticeContext.Provider value={value}>
      {children}
      <div aria-live="polite" className="sr-only">
        {announcement}
      </div>
    </NoticeContext.Provider>
  );
}

export function NoticeArea({ raised }: { raised: boolean }) {
  const { t } = useTranslation();
  const { current, notify, lifted } = useNotices();
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => {
    clearTimeout(timer.current);
    if (!current || current.alert) return;
    const ms = current.undo || current.long ? LONG_NOTICE_MS : NOTICE_MS;
    timer.current = setTimeout(() => notify(null), ms);
    return () => clearTimeout(timer.current);
  }, [current, notify]);
  if (!current) return null;
  const closable = current.alert || current.long;
  const action = "rounded-md px-2 py-1 text-sm font-semibold hover:bg-white/10";
  return (
    <div
      role={current.alert ? "alert" : "status"}
      data-testid="notice"
      className={`pointer-events-auto absolute left-1/2 z-30 flex max-w-[min(640px,90%)] -translate-x-1/2 animate-appear items-center gap-3 rounded-xl px-4 py-2 text-sm text-white shadow-menu ${
        lifted ? "bottom-24" : raised ? "bottom-20" : "bottom-5"
      } ${current.alert ? "bg-danger" : "bg-toast"}`}
    >
      <span className="min-w-0 flex-1">{current.text}</span>
      {current.undo && (
        <button type="button" className={action} onClick={() => current.undo?.()}>
          {t("notice.undo")} <span className="opacity-70">{shortcutHint(t, "Z")}</span>
        </button>
      )}
      {current.show && (
        <button type="button" className={action} onClick={() => current.show?.()}>
          {t("export.show")}
        </button>
      )}
      {closable && current.retry && (
        <button
          type="button"
          className={action}
          onClick={() => {
            notify(null);
            current.retry?.();
          }}
        >
          {t("common.retry")}
        </button>
      )}
      {closable && (
        <button type="button" aria-label={t("common.close")} className={action} onClick={() => notify(null)}>
          <X size={14} aria-hidden />
        </button>
      )}
    </div>
  );
}
