// Addresses of the product's pages; the help base is a setting of the build.
export const HELP_BASE: string =
  (import.meta.env.VITE_TESSALYTACK_HELP_BASE as string | undefined) || "https://tack.tessaly.app/help/";

export const HELP_TOPICS = {
  home: "",
  addExtension: "getting-started/#add-the-browser-extension",
  savingFails: "troubleshooting/#saving-from-the-browser-fails",
  libraryWontOpen: "troubleshooting/#the-library-wont-open",
  libraryMessages: "troubleshooting/#messages-while-you-work",
  readingMode: "troubleshooting/#a-page-wont-open-in-reading-mode",
  feedsDontUpdate: "troubleshooting/#feeds-dont-update",
  updatesFail: "troubleshooting/#updates-fail",
  sync: "sync/",
  aiAssistants: "ai-assistants/",
} as const;

export type HelpTopic = keyof typeof HELP_TOPICS;

export function helpAddress(topic: HelpTopic): string {
  return HELP_BASE + HELP_TOPICS[topic];
}

/** The product's own web site, a setting of the build. */
export const SITE: string =
  (import.meta.env.VITE_TESSALYTACK_SITE_BASE as string | undefined) || "https://tack.tessaly.app/";

/** The public issue tracker, a setting of the build; none when it is not set. */
export const ISSUES_ADDRESS: string = (import.meta.env.VITE_TESSALYTACK_ISSUES as string | undefined) || "";

/** What changed in a version, on the product's site. */
export function changelogAddress(version: string): string {
  return `${SITE}changelog/#${encodeURIComponent(version)}`;
}

/** The privacy policy or the licence list in the language's part of the site. */
export function sitePage(segment: string, page: "privacy" | "licenses"): string {
  return `${SITE}${segment}${page}`;
}

/**
 * The extension's page in each browser's store, settings of the build; a browser without one
 * is not offered a store button. Chromium installs from the Chrome store.
 */
export const STORE_PAGES: Readonly<Record<"chrome" | "edge" | "firefox" | "safari", string>> = {
  chrome: (import.meta.env.VITE_TESSALYTACK_STORE_CHROME as string | undefined) || "",
  edge: (import.meta.env.VITE_TESSALYTACK_STORE_EDGE as string | undefined) || "",
  firefox: (import.meta.env.VITE_TESSALYTACK_STORE_FIREFOX as string | undefined) || "",
  safari: (import.meta.env.VITE_TESSALYTACK_STORE_SAFARI as string | undefined) || "",
};
