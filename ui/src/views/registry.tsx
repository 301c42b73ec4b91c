// Which view fills the main pane for each page. Areas replace entries as they are built.
import type { ComponentType } from "react";
import type { PageName } from "../shell/navigation";
import { LibraryPage } from "./library/LibraryPage";
import { SettingsPage } from "./settings/SettingsPage";
import "./sorting/SortingView";
import { DuplicatesPage } from "./duplicates/DuplicatesPage";
import { LinksPage } from "./links/LinksPage";
import { FeedsPage } from "./feeds/FeedsPage";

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
