// The sync texts in the page's language: the names and times the banners insert.
import { useTranslation } from "react-i18next";
import { activeComputers, mainName, offsetText, relativeTime, type BannerContext, type SyncStatus, type Words } from "./status";

export function useSyncWords(status: SyncStatus | null): { context: BannerContext; say(words: Words): string; relative(at: string | null): string } {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const relative = (at: string | null) => (at ? relativeTime(language, at, t("sync.justNow")) : "");
  const context: BannerContext = {
    main: (status && mainName(status)) ?? t("sync.pair.mainComputer"),
    computers: t("sync.computers", { count: status ? activeComputers(status) : 1 }),
    relative: (at) => relative(at),
    offset: (ms) => offsetText(language, ms),
  };
  return { context, say: (words) => t(words.key, words.values), relative };
}
