// The fifteen interface languages, the stored choice and the best match for the system's tags.

export const LOCALES = [
  { code: "en", plurals: ["one", "other"] },
  { code: "de", plurals: ["one", "other"] },
  { code: "es", plurals: ["one", "many", "other"] },
  { code: "fr", plurals: ["one", "many", "other"] },
  { code: "it", plurals: ["one", "many", "other"] },
  { code: "ja", plurals: ["other"] },
  { code: "ko", plurals: ["other"] },
  { code: "pl", plurals: ["one", "few", "many", "other"] },
  { code: "pt-BR", plurals: ["one", "many", "other"] },
  { code: "ru", plurals: ["one", "few", "many", "other"] },
  { code: "sr", plurals: ["one", "few", "other"] },
  { code: "sr-Latn", plurals: ["one", "few", "other"] },
  { code: "tr", plurals: ["one", "other"] },
  { code: "uk", plurals: ["one", "few", "many", "other"] },
  { code: "zh-CN", plurals: ["other"] },
] as const;

export type LocaleCode = (typeof LOCALES)[number]["code"];
export const LOCALE_CODES: readonly LocaleCode[] = LOCALES.map((locale) => locale.code);
export const CHOICE_KEY = "tessalytack.language";

export function isLocaleCode(value: unknown): value is LocaleCode {
  return typeof value === "string" && (LOCALE_CODES as readonly string[]).includes(value);
}

/** English first, then the others by code in locale-aware order. */
export function languageList(nameOf: (code: LocaleCode) => string): { code: LocaleCode; name: string }[] {
  const rest = LOCALE_CODES.filter((code) => code !== "en").sort((a, b) => a.localeCompare(b));
  return (["en", ...rest] as LocaleCode[]).map((code) => ({ code, name: nameOf(code) }));
}

interface ParsedTag {
  language: string;
  script: string | undefined;
  region: string | undefined;
}

export function parseTag(tag: string): ParsedTag {
  const normalised = tag.replaceAll("_", "-");
  try {
    const locale = new Intl.Locale(normalised).maximize();
    return { language: locale.language, script: locale.script, region: locale.region };
  } catch {
    return { language: (normalised.split("-")[0] ?? "").toLowerCase(), script: undefined, region: undefined };
  }
}

/** The best of the fifteen locales for one tag, or undefined when none fits. */
export function bestLocale(tag: string): LocaleCode | undefined {
  const wanted = parseTag(tag);
  const ordered = languageList((code) => code).map((entry) => entry.code);
  const candidates = ordered.filter((code) => {
    const parsed = parseTag(code);
    if (parsed.language !== wanted.language) return false;
    return wanted.script === undefined || parsed.script === wanted.script;
  });
  return (
    candidates.find((code) => wanted.region !== undefined && parseTag(code).region === wanted.region) ??
    candidates.find((code) => !code.includes("-")) ??
    candidates[0]
  );
}

/** The first of the system's preferred languages that has a locale; English when none has. */
export function systemLanguage(
  preferred: readonly string[] = typeof navigator === "undefined" ? [] : navigator.languages ?? [],
  primary: string | undefined = typeof navigator === "undefined" ? undefined : navigator.language,
): LocaleCode {
  for (const tag of [...preferred, ...(primary ? [primary] : [])]) {
    const found = bestLocale(tag);
    if (found) return found;
  }
  return "en";
}

export type LanguageChoice = LocaleCode | "system";

export function readLanguageChoice(storage: Pick<Storage, "getItem"> | undefined = safeStorage()): LanguageChoice {
  try {
    const value = storage?.getItem(CHOICE_KEY);
    if (value === "system" || isLocaleCode(value)) return value;
  } catch {
    // Unreadable storage reads as the default.
  }
  return "en";
}

export function resolveChoice(choice: LanguageChoice): LocaleCode {
  return choice === "system" ? systemLanguage() : choice;
}

export function safeStorage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

const SITE_SEGMENTS: Record<string, string> = {
  en: "",
  de: "de/",
  es: "es/",
  fr: "fr/",
  it: "it/",
  ja: "ja/",
  ko: "ko/",
  pl: "pl/",
  "pt-BR": "pt-br/",
  ru: "ru/",
  sr: "sr/",
  "sr-Latn": "sr/",
  tr: "tr/",
  uk: "uk/",
  "zh-CN": "zh-cn/",
};

/** The web site's path segment for a language ("" for English and for anything unknown). */
export function siteSegment(language: string): string {
  return SITE_SEGMENTS[language] ?? "";
}
