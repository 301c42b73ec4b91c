// The settings' General group: the language, the theme, starting with the session, closing to the tray or the
// background, and quitting. Each desktop row is shown only where the platform has it and the
// program serves its commands; while a setting's command runs its control is disabled, and a
// failure is told and leaves the control as it was.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api, desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { applyTheme } from "../../shell/boot";
import { useNotices } from "../../shell/notices";
import { readPref, THEMES, writePref, type Theme } from "../../shell/prefs";
import { BUTTON } from "../Modal";
import { VersionRow } from "../updates/VersionRow";
import "../updates/UpdateDialog";
import { LanguageRow } from "./LanguageRow";

const THEME_TEXT: Record<Theme, string> = { system: "settings.themeSystem", light: "settings.themeLight", dark: "settings.themeDark" };

function Row({ title, hint, children }: { title: string; hint?: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-4 py-3">
      <div className="min-w-0 flex-1">
        <p className="text-md font-medium">{title}</p>
        {hint && <p className="text-sm text-muted">{hint}</p>}
      </div>
      {children}
    </div>
  );
}

/** A setting held by the program: null until known; `change` sends it and keeps the old value on failure. */
function useProgramSetting(read: (() => Promise<boolean | null>) | null, write: (on: boolean) => Promise<unknown>) {
  const { t } = useTranslation();
  const notices = useNotices();
  const [value, setValue] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    read?.().then((v) => live && setValue(v), () => {});
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const change = (on: boolean) => {
    setBusy(true);
    write(on).then(
      () => {
        setBusy(false);
        setValue(on);
      },
      (error: unknown) => {
        setBusy(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  return { value, busy, change };
}

function Switch({ on, disabled, label, onChange, testId }: { on: boolean | null; disabled: boolean; label: string; onChange(on: boolean): void; testId: string }) {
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

export function GeneralGroup() {
  const { t } = useTranslation();
  const [theme, setTheme] = useState<Theme>(() => readPref("theme", THEMES, "system"));
  const [trayHost, setTrayHost] = useState(true);
  const desktop = desktopApi;
  const withAutostart = facts.capabilities.autostart && !!desktop && serves("get_autostart", "set_autostart");
  const withTray = facts.capabilities.tray && !!desktop && serves("get_app_settings", "set_close_to_tray");
  const withQuit = facts.capabilities.quit && !!desktop && serves("quit_app");
  useEffect(() => {
    desktop?.getDesktop().then((d) => setTrayHost(d?.tray !== false), () => {});
  }, [desktop]);
  const autostart = useProgramSetting(
    withAutostart ? () => desktop.getAutostart().then((v) => v === true) : null,
    (on) => desktop!.setAutostart(on),
  );
  const closeToTray = useProgramSetting(
    withTray
      ? () => api.getAppSettings().then((s) => (s as { close_to_tray?: unknown } | null)?.close_to_tray !== false)
      : null,
    (on) => desktop!.setCloseToTray(on),
  );
  const trayTitle = t(trayHost ? "settings.tray" : "settings.trayBackground");
  return (
    <div className="divide-y divide-line" data-testid="settings-general">
      <LanguageRow />
      <Row title={t("settings.theme")}>
        <select
          aria-label={t("settings.theme")}
          data-testid="settings-theme"
          value={theme}
          onChange={(e) => {
            const chosen = e.target.value as Theme;
            setTheme(chosen);
            writePref("theme", chosen);
            applyTheme(chosen);
          }}
          className="rounded-lg bg-well px-2 py-1.5 text-sm"
        >
          {(["system", "light", "dark"] as const).map((choice) => (
            <option key={choice} value={choice}>
              {t(THEME_TEXT[choice])}
            </option>
          ))}
        </select>
      </Row>
      {withAutostart && (
        <Row title={t("settings.autostart")} hint={t(trayHost ? "settings.autostartHint" : "settings.autostartHintBackground")}>
          <Switch on={autostart.value} disabled={autostart.busy} label={t("settings.autostart")} onChange={autostart.change} testId="settings-autostart" />
        </Row>
      )}
      {withTray && (
        <Row title={trayTitle} hint={t(trayHost ? "settings.trayHint" : "settings.trayBackgroundHint")}>
          <Switch on={closeToTray.value} disabled={closeToTray.busy} label={trayTitle} onChange={closeToTray.change} testId="settings-tray" />
        </Row>
      )}
      <VersionRow />
      {withQuit && (
        <Row title={t("settings.quit")} hint={t("settings.quitHint")}>
          <button type="button" className={BUTTON} data-testid="settings-quit" onClick={() => void desktop.quitApp().catch(() => {})}>
            {t("settings.quitButton")}
          </button>
        </Row>
      )}
    </div>
  );
}
