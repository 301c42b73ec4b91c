// The settings' Reading group: where a bookmark's link opens (a page preference), marking an
// article read at its end and keeping an offline copy of what is read (settings of the library).
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import { serves } from "../../ipc/serving";
import { openLinksIn, OPEN_LINKS, writePref, type OpenLinks } from "../../shell/prefs";
import { Row, SELECT, Switch, useAppSettings, useProgramSetting } from "./controls";
import { Group, summaryLine } from "./Group";

const OPEN_LINKS_TEXT: Record<OpenLinks, string> = { browser: "settings.openLinksBrowser", reader: "settings.openLinksReader" };

export function ReadingGroup() {
  const { t } = useTranslation();
  const [openLinks, setOpenLinks] = useState<OpenLinks>(openLinksIn);
  const settings = useAppSettings(serves("get_app_settings"));
  const withMarkRead = serves("get_app_settings", "set_reading_mark_at_end");
  const withOffline = serves("get_app_settings", "set_reading_save_offline");
  const markRead = useProgramSetting(settings?.reading_mark_at_end ?? null, (on: boolean) => api.setReadingMarkAtEnd(on));
  const saveOffline = useProgramSetting(settings?.reading_save_offline ?? null, (on: boolean) => api.setReadingSaveOffline(on));
  const summary = summaryLine([t(OPEN_LINKS_TEXT[openLinks]), withMarkRead && markRead.value === true && t("settings.summaryMarkRead")]);
  return (
    <Group name="reading" title={t("settings.reading")} summary={summary}>
      <div className="divide-y divide-line" data-testid="settings-reading">
        <Row title={t("settings.openLinks")}>
          <select
            aria-label={t("settings.openLinks")}
            data-testid="settings-open-links"
            className={SELECT}
            value={openLinks}
            onChange={(e) => {
              const chosen = e.target.value as OpenLinks;
              setOpenLinks(chosen);
              writePref("openLinks", chosen);
            }}
          >
            {OPEN_LINKS.map((choice) => (
              <option key={choice} value={choice}>
                {t(OPEN_LINKS_TEXT[choice])}
              </option>
            ))}
          </select>
        </Row>
        {withMarkRead && (
          <Row title={t("settings.markRead")}>
            <Switch on={markRead.value} disabled={markRead.busy} label={t("settings.markRead")} onChange={markRead.change} testId="settings-mark-read" />
          </Row>
        )}
        {withOffline && (
          <Row title={t("settings.saveOffline")}>
            <Switch on={saveOffline.value} disabled={saveOffline.busy} label={t("settings.saveOffline")} onChange={saveOffline.change} testId="settings-save-offline" />
          </Row>
        )}
        <Row title={t("card.toReading")} hint={t("settings.sendToReadingHint")} />
      </div>
    </Group>
  );
}
