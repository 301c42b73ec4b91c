// The starter library a new library is given: three collections and five of the product's own
// pages. The addresses and titles are settings of the build; names and descriptions are texts.
import type { TFunction } from "i18next";

export const SITE_BASE: string =
  (import.meta.env.VITE_TESSALYTACK_SITE_BASE as string | undefined) || "https://tack.tessaly.app/";

const PAGES = [
  { id: "welcome", path: "", title: "Tessaly Tack" },
  { id: "gettingStarted", path: "help/getting-started/", title: "Getting started with Tessaly Tack" },
  { id: "extension", path: "help/browser-extension/", title: "Save links from your browser" },
  { id: "reading", path: "help/reading/", title: "Read later, even offline" },
  { id: "sync", path: "help/sync/", title: "Keep your devices in step" },
] as const;

export interface StarterLink {
  url: string;
  title: string;
  description: string;
}

export function starterNames(t: TFunction): string[] {
  return [t("starter.development"), t("starter.design"), t("starter.reading")];
}

export function starterLinks(t: TFunction, base = SITE_BASE): StarterLink[] {
  return PAGES.map((p) => ({ url: base + p.path, title: p.title, description: t(`starter.links.${p.id}`) }));
}
