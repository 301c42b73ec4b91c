// The settings' Feeds group: how often the followed feeds are checked (or only on refresh), what
// the feed cache keeps, the feed list in and out as OPML, and clearing the cached posts.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api } from "../../ipc/client";
import { serves } from "../../ipc/serving";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { surfaceAvailable } from "../../shell/surfaces";
import { BUTTON } from "../../widgets/Modal";
import { Row, SELECT, useAppSettings, useProgramSetting } from "./controls";
import { Group } from "./Group";

export const REFRESH_CHOICES = [30, 60, 180, 720, 0] as const;

/** An interval as a person says it: minutes below an hour, else hours. */
export function intervalText(minutes: number, language: string): string {
  const [value, unit] = minutes < 60 ? [minutes, "minute"] : [minutes / 60, "hour"];
  return new Intl.NumberFormat(language, { style: "unit", unit, unitDisplay: "long", maximumFractionDigits: 1 }).format(value);
}

export function FeedsGroup() {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const navigation = useNavigation();
  const [busy, setBusy] = useState(false);
  const withInterval = serves("get_app_settings", "set_feeds_refresh_minutes");
  const settings = useAppSettings(withInterval);
  const interval = useProgramSetting(settings?.feeds_refresh_minutes ?? null, (minutes: number) => api.setFeedsRefreshMinutes(minutes));
  const minutes = interval.value;
  const choiceText = (value: number) => (value === 0 ? t("feeds.settings.manually") : intervalText(value, i18n.language));
  // A value set elsewhere (by the command-line tool) is shown as it is, beside the usual choices.
  const choices = minutes === null || (REFRESH_CHOICES as readonly number[]).includes(minutes) ? REFRESH_CHOICES : [...REFRESH_CHOICES, minutes];
  const summary =
    minutes === null ? null : minutes === 0 ? t("feeds.settings.manually") : t("feeds.settings.summaryEvery", { interval: intervalText(minutes, i18n.language) });

  const exportFeeds = () => {
    setBusy(true);
    api.exportOpml().then(
      (answer) => {
        setBusy(false);
        const done = (answer ?? {}) as { outcome?: string; file_name?: string; count?: number };
        if (done.outcome === "saved") notices.notify({ text: t("feeds.notice.exported", { count: done.count ?? 0, name: done.file_name ?? "" }), long: true });
      },
      (error: unknown) => {
        setBusy(false);
        notices.notify({ text: errorText(t, error), alert: true, retry: exportFeeds });
      },
    );
  };
  const clearCache = () => {
    setBusy(true);
    api.clearFeedCache().then(
      () => {
        setBusy(false);
        notices.say(t("feeds.notice.cacheCleared"));
      },
      (error: unknown) => {
        setBusy(false);
        notices.say(errorText(t, error), true);
      },
    );
  };

  return (
    <Group name="feeds" title={t("feeds.title")} summary={summary}>
      <div className="divide-y divide-line" data-testid="settings-feeds">
        {withInterval && (
          <Row title={t("feeds.settings.check")}>
            <select
              aria-label={t("feeds.settings.check")}
              data-testid="settings-feeds-interval"
              className={SELECT}
              value={minutes ?? ""}
              disabled={minutes === null || interval.busy}
              onChange={(e) => interval.change(Number(e.target.value))}
            >
              {minutes === null && <option value="" />}
              {choices.map((value) => (
                <option key={value} value={value}>
                  {choiceText(value)}
                </option>
              ))}
            </select>
          </Row>
        )}
        <p className="py-3 text-sm text-muted">{t("feeds.settings.keep")}</p>
        <Row title={t("feeds.settings.opml")}>
          <div className="flex flex-wrap gap-2">
            {serves("export_opml") && (
              <button type="button" className={BUTTON} disabled={busy} data-testid="settings-opml-export" onClick={exportFeeds}>
                {t("feeds.settings.export")}
              </button>
            )}
            {surfaceAvailable("importFeeds") && serves("import_opml") && (
              <button type="button" className={BUTTON} data-testid="settings-opml-import" onClick={() => navigation.setSurface("importFeeds")}>
                {t("feeds.settings.import")}
              </button>
            )}
          </div>
        </Row>
        {serves("clear_feed_cache") && (
          <Row title={t("feeds.settings.clear")}>
            <button type="button" className={BUTTON} disabled={busy} data-testid="settings-feeds-clear" onClick={clearCache}>
              {t("feeds.settings.clearButton")}
            </button>
          </Row>
        )}
      </div>
    </Group>
  );
}
