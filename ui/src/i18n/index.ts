// The page's texts: one i18next instance with all fifteen tables, English as the fallback.
import i18next, { type i18n as I18n, type Resource } from "i18next";
import { initReactI18next } from "react-i18next";
import tables from "virtual:language-tables";
import {
  CHOICE_KEY,
  LOCALE_CODES,
  languageList,
  readLanguageChoice,
  resolveChoice,
  safeStorage,
  type LanguageChoice,
  type LocaleCode,
} from "./locales";

/**
 * All fifteen tables, each read the first time a lookup reaches it: at start only the page's
 * language and English are, the others when the person switches to them.
 */
export const resources: Resource = {};
for (const code of LOCALE_CODES) {
  Object.defineProperty(resources, code, {
    enumerable: true,
    configurable: true,
    get() {
      const read = { translation: tables[code]?.read() ?? {} };
      Object.defineProperty(resources, code, { value: read, enumerable: true, configurable: true, writable: true });
      return read;
    },
  });
}

/** Builds an instance over the given tables; the page itself uses `i18n` below. */
export function createTexts(language: string, tables: Resource = resources, react = false): I18n {
  const instance = i18next.createInstance();
  if (react) instance.use(initReactI18next);
  void instance.init({
    resources: tables,
    lng: language,
    fallbackLng: "en",
    supportedLngs: false,
    interpolation: { escapeValue: false },
    returnNull: false,
    returnEmptyString: true,
    initAsync: false,
  });
  return instance;
}

export const i18n = createTexts(resolveChoice(readLanguageChoice()), resources, true);

type LanguageListener = (language: string) => void;
const listeners = new Set<LanguageListener>();

function applyDocumentLanguage(language: string): void {
  if (typeof document !== "undefined") document.documentElement.lang = language;
}
applyDocumentLanguage(i18n.language);

export function currentLanguage(): LocaleCode {
  return i18n.language as LocaleCode;
}

/** Stores the choice (a storage failure still switches the running page) and switches. */
export async function chooseLanguage(choice: LanguageChoice): Promise<void> {
  try {
    safeStorage()?.setItem(CHOICE_KEY, choice);
  } catch {
    // The change still applies to this page.
  }
  const language = resolveChoice(choice);
  await i18n.changeLanguage(language);
  applyDocumentLanguage(language);
  for (const listener of listeners) listener(language);
}

export function onLanguageChange(listener: LanguageListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The language list; each name is the language's own `language.name`, known without reading its table. */
export function languages(): { code: LocaleCode; name: string }[] {
  return languageList((code) => tables[code]?.name ?? code);
}

export interface TrayLabels {
  open: string;
  quit: string;
  tooltip: string;
}

/** Sends the tray's labels at once and after every language change; a failure is only logged. */
export function registerTrayLabels(send: (labels: TrayLabels) => Promise<unknown>): () => void {
  const push = () => {
    const labels = { open: i18n.t("tray.open"), quit: i18n.t("tray.quit"), tooltip: i18n.t("tray.tooltip") };
    send(labels).catch((error: unknown) => console.error("Sending the tray labels failed:", error));
  };
  push();
  return onLanguageChange(push);
}

interface SortLanguageApi {
  setSortLanguage(language: string): Promise<unknown>;
  onLibraryInvalidated(listener: (payload: null) => void): () => void;
}

/**
 * Tells the program the interface language so that it sorts titles by it: at once (call this
 * when the library has opened), after every language change and after the library was replaced.
 * A failure changes nothing the person sees, so it is ignored.
 */
export function registerSortLanguage(api: SortLanguageApi): () => void {
  const send = () => {
    api.setSortLanguage(currentLanguage()).catch(() => undefined);
  };
  send();
  const stops = [api.onLibraryInvalidated(send), onLanguageChange(send)];
  return () => stops.forEach((stop) => stop());
}
