// The settings' General group: the language, the theme, starting with the session, closing to the tray or the
// background, and quitting. Each desktop row is shown only where the platform has it and the
// program serves its commands; while a setting's command runs its control is disabled, and a
// failure is told and leaves the control as it was.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { languages } from "../../i18n";
import { applyTheme } from "../../shell/boot";
import { readPref, THEMES, writePref, type Theme } from "../../shell/prefs";
import { BUTTON } from "../../widgets/Modal";
import { VersionRow } from "../updates/VersionRow";
import "../updates/UpdateDialog";
import { Row, SELECT, Switch, useAppSettings, useProgramSetting, useRead } from "./controls";
import { Group, summaryLine } from "./Group";
import { LanguageRow } from "./LanguageRow";

const THEME_TEXT: Record<Theme, string> = { system: "settings.themeSystem", light: "settings.themeLight", dark: "settings.themeDark" };

export function GeneralGroup() {
  const { t, i18n } = useTranslation();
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
    useRead(withAutostart ? () => desktop.getAutostart().then((v) => v === true) : null),
    (on: boolean) => desktop!.setAutostart(on),
  );
  const settings = useAppSettings(withTray);
  const closeToTray = useProgramSetting(settings?.close_to_tray ?? null, (on: boolean) => desktop!.setCloseToTray(on));
  const trayTitle = t(trayHost ? "settings.tray" : "settings.trayBackground");
  const languageName = languages().find((entry) => entry.code === i18n.language)?.name;
  return (
    <Group name="general" title={t("settings.general")} summary={summaryLine([languageName, t(THEME_TEXT[theme])])}>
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
          className={SELECT}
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
    </Group>
  );
}
