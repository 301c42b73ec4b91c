// Which view fills the main pane for each page. Areas replace entries as they are built.
import type { ComponentType } from "react";
import { useTranslation } from "react-i18next";
import type { PageName } from "../shell/navigation";
import { LibraryPage } from "./library/LibraryPage";
import { SettingsPage } from "./settings/SettingsPage";
import "./sorting/SortingView";
import { DuplicatesPage } from "./duplicates/DuplicatesPage";
import { LinksPage } from "./links/LinksPage";

function FeedsPage() {
  const { t } = useTranslation();
  return (
    <section className="flex-1 overflow-auto p-6" data-testid="feeds-page">
      <h1 className="text-xl font-semibold">{t("feeds.title")}</h1>
      <p className="mt-6 text-md font-medium">{t("empty.feeds")}</p>
      <p className="text-sm text-muted">{t("empty.feedsText")}</p>
    </section>
  );
}

export const views: Record<PageName, ComponentType> = {
  library: LibraryPage,
  feeds: FeedsPage,
  duplicates: DuplicatesPage,
  links: LinksPage,
  settings: SettingsPage,
};

export function registerView(page: PageName, view: ComponentType): void {
  views[page] = view;
}

export function PageView({ page }: { page: PageName }) {
  const View = views[page];
  return <View />;
}
