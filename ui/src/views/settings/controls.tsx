// The pieces every settings group is built of: a row with its title and hint, a switch, and a
// setting held by the program, whose control waits while its command runs and stays as it was
// when the command fails.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api } from "../../ipc/client";
import { useNotices } from "../../shell/notices";

export function Row({ title, hint, children, testId }: { title: string; hint?: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div className="flex items-center gap-4 py-3" data-testid={testId}>
      <div className="min-w-0 flex-1">
        <p className="text-md font-medium">{title}</p>
        {hint && <div className="text-sm text-muted">{hint}</div>}
      </div>
      {children}
    </div>
  );
}

/** The application settings the page reads, with the program's defaults for a missing field. */
export interface AppSettings {
  close_to_tray: boolean;
  reading_mark_at_end: boolean;
  reading_save_offline: boolean;
  feeds_refresh_minutes: number;
}

export function appSettings(answer: unknown): AppSettings {
  const given = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const minutes = given.feeds_refresh_minutes;
  return {
    close_to_tray: given.close_to_tray !== false,
    reading_mark_at_end: given.reading_mark_at_end !== false,
    reading_save_offline: given.reading_save_offline === true,
    feeds_refresh_minutes: typeof minutes === "number" && Number.isInteger(minutes) && minutes >= 0 ? minutes : 60,
  };
}

/** What one read of the program answers, null until it answers; a failed read leaves it unknown. */
export function useRead<T>(read: (() => Promise<T>) | null): T | null {
  const [value, setValue] = useState<T | null>(null);
  const wanted = read !== null;
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    read().then(
      (answer) => live && setValue(answer),
      () => {},
    );
    return () => {
      live = false;
    };
    // Read once, when the group is first drawn.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted]);
  return value;
}

/**
 * A record the program answers, read when first wanted and again on each of the given events;
 * null until a valid answer came. `reload` reads it again at once.
 */
export function useFollowedRead<T>(read: (() => Promise<unknown>) | null, valid: (value: unknown) => value is T, follow: ((handler: () => void) => () => void)[]) {
  const [value, setValue] = useState<T | null>(null);
  const reload = useRef(() => {});
  const wanted = read !== null;
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    const load = () =>
      void read().then(
        (answer) => live && valid(answer) && setValue(answer),
        () => {},
      );
    reload.current = load;
    load();
    const stops = follow.map((listen) => listen(load));
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
    // Read when first wanted; the readers and events are the same for the group's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted]);
  return { value, setValue, reload: () => reload.current() };
}

/** The application settings, null until read. */
export function useAppSettings(wanted: boolean): AppSettings | null {
  return useRead(wanted ? () => api.getAppSettings().then(appSettings) : null);
}

/**
 * A setting held by the program: null until known; `change` sends it and takes the new value
 * only once the program took it, so a failure leaves the control where it was and says why.
 */
export function useProgramSetting<T>(known: T | null, write: (value: T) => Promise<unknown>) {
  const { t } = useTranslation();
  const notices = useNotices();
  const [value, setValue] = useState<T | null>(known);
  const [busy, setBusy] = useState(false);
  useEffect(() => setValue(known), [known]);
  const change = (next: T) => {
    setBusy(true);
    write(next).then(
      () => {
        setBusy(false);
        setValue(next);
      },
      (error: unknown) => {
        setBusy(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  return { value, busy, change };
}

export function Switch({ on, disabled, label, onChange, testId }: { on: boolean | null; disabled: boolean; label: string; onChange(on: boolean): void; testId: string }) {
  return (
    <input
      type="checkbox"
      role="switch"
      aria-label={label}
      data-testid={testId}
      className="h-5 w-9 accent-accent"
      checked={on === true}
      disabled={disabled || on === null}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

export const SELECT = "rounded-lg bg-well px-2 py-1.5 text-sm";
