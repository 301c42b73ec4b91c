import { cpSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { checkLocales } from "../../scripts/check-locales.mjs";
import { errorReason, errorText } from "../../src/i18n/errors";
import { createTexts, resources } from "../../src/i18n";
import { remembered } from "../../src/i18n/remembered";
import { bestLocale, languageList, LOCALES, readLanguageChoice, siteSegment, systemLanguage } from "../../src/i18n/locales";

const english = createTexts("en");

describe("best locale for a system tag", () => {
  it.each([
    ["de-AT", "de"],
    ["de_CH", "de"],
    ["pt-PT", "pt-BR"],
    ["pt", "pt-BR"],
    ["sr-Latn-RS", "sr-Latn"],
    ["sr", "sr"],
    ["sr-RS", "sr"],
    ["zh-TW", undefined],
    ["zh-Hant", undefined],
    ["zh", "zh-CN"],
    ["en-GB", "en"],
    ["ja-JP", "ja"],
    ["nl-NL", undefined],
    ["not a tag!", undefined],
  ])("%s gives %s", (tag, locale) => {
    expect(bestLocale(tag)).toBe(locale);
  });

  it.each([
    [["zh-TW", "ru-RU"], "ru"],
    [["nl", "fy"], "en"],
    [[], "en"],
  ])("system languages %j give %s", (preferred, locale) => {
    expect(systemLanguage(preferred, undefined)).toBe(locale);
  });

  it("reads the stored choice, English for anything else", () => {
    const storage = (value: string | null) => ({ getItem: () => value });
    expect(readLanguageChoice(storage("ru"))).toBe("ru");
    expect(readLanguageChoice(storage("system"))).toBe("system");
    expect(readLanguageChoice(storage("klingon"))).toBe("en");
    expect(readLanguageChoice(storage(null))).toBe("en");
    expect(readLanguageChoice({ getItem: () => { throw new Error("denied"); } })).toBe("en");
  });

  it("lists English first, then by code, with each language's own name", () => {
    const list = languageList((code) => english.t("language.name", { lng: code }));
    expect(list.map((l) => l.code)).toEqual(["en", "de", "es", "fr", "it", "ja", "ko", "pl", "pt-BR", "ru", "sr", "sr-Latn", "tr", "uk", "zh-CN"]);
    expect(list.find((l) => l.code === "sr")?.name).toBe("Српски (ћирилица)");
    expect(siteSegment("sr-Latn")).toBe("sr/");
    expect(siteSegment("xx")).toBe("");
  });
});

describe("plural forms and inserted values", () => {
  const tables = {
    en: { translation: { n_one: "{{count}} bookmark", n_other: "{{count, number}} bookmarks" } },
    ru: { translation: { n_one: "{{count}} закладка", n_few: "{{count}} закладки", n_many: "{{count}} закладок", n_other: "{{count}} закладки*" } },
    ja: { translation: { n_other: "{{count}} 件" } },
  };
  it.each([
    ["en", 1, "1 bookmark"],
    ["en", 0, "0 bookmarks"],
    ["en", 12345, "12,345 bookmarks"],
    ["ru", 1, "1 закладка"],
    ["ru", 2, "2 закладки"],
    ["ru", 5, "5 закладок"],
    ["ru", 21, "21 закладка"],
    ["ru", 1.5, "1.5 закладки*"],
    ["ja", 1, "1 件"],
    ["ja", 7, "7 件"],
  ])("%s with %d", (language, count, text) => {
    expect(createTexts(language, tables).t("n", { count })).toBe(text);
  });

  it("falls back to English, then to the key, and does not escape values", () => {
    const t = createTexts("ru", { en: { translation: { a: "A {{v}}" } }, ru: { translation: {} } }).t;
    expect(t("a", { v: "<b>" })).toBe("A <b>");
    expect(t("missing.key")).toBe("missing.key");
  });

  it("keeps the table of plural forms in step with the engine's rules", () => {
    for (const { code, plurals } of LOCALES) {
      expect([...plurals].sort(), code).toEqual([...new Intl.PluralRules(code).resolvedOptions().pluralCategories].sort());
    }
    expect(Object.keys(resources)).toHaveLength(15);
  });
});

describe("error texts", () => {
  const t = english.t;
  it.each([
    [{ code: "conflict", message: "UNIQUE failed", detail: "collection_name_taken" }, "Another collection already has this name.", "another collection has this name"],
    [{ code: "internal", message: "x", detail: "invalid_email" }, "This doesn't look like an email address. Fix it or leave the field empty.", "the email address doesn't look right"],
    [{ code: "disk_full", message: "full" }, "The disk is full — the changes were not saved.", "the disk is full"],
    [{ code: "read_only", message: "The library file cannot be written: /srv/a: b/tessalytack.db", detail: "library_not_writable" }, "The library file can't be written, so changes are not saved. Check that you may write to /srv/a: b/tessalytack.db and its folder.", "the library file /srv/a: b/tessalytack.db can't be written"],
    [{ code: "read_only", message: "attempt to write a readonly database" }, "The library is damaged and open read-only — changes are not saved.", "the library is read-only"],
    [{ code: "not_found", message: "no row" }, "It no longer exists — it may have been deleted meanwhile.", "the collection or bookmark no longer exists"],
    [{ code: "network", message: "Connection refused." }, "Something went wrong: Connection refused", "something went wrong (Connection refused)"],
    [{ code: "database_error", message: "disk I/O error.." }, "Something went wrong: disk I/O error.", "something went wrong (disk I/O error.)"],
    ["Command nope not found.", "Something went wrong: Command nope not found", "something went wrong (Command nope not found)"],
  ])("%j", (error, sentence, reason) => {
    expect(errorText(t, error)).toBe(sentence);
    expect(errorReason(t, error)).toBe(reason);
  });
});

describe("the language file checker", () => {
  const folder = join(import.meta.dirname, "..", "..", "src", "i18n", "locales");

  it("finds the shipped files sound", () => {
    expect(checkLocales(folder)).toEqual([]);
  });

  const glossaries = join(folder, "..", "glossary");

  it("reports missing keys, wrong plural forms, changed values and markup", () => {
    const broken = mkdtempSync(join(tmpdir(), "locales-"));
    cpSync(folder, broken, { recursive: true });
    const ru = JSON.parse(readFileSync(join(broken, "ru.json"), "utf8"));
    delete ru.tray.quit;
    delete ru.feeds.newCount_many;
    ru.gate.DB_LOCKED.title = "Библиотека {{name}}";
    ru.common.close = "<b>Закрыть</b>";
    ru.extra = { key: "x" };
    writeFileSync(join(broken, "ru.json"), JSON.stringify(ru));
    const problems = checkLocales(broken, glossaries);
    expect(problems).toEqual(
      expect.arrayContaining([
        "ru.json: tray.quit is missing",
        "ru.json: feeds.newCount has forms few,one,other, ru needs few,many,one,other",
        "ru.json: gate.DB_LOCKED.title inserts {name}, English {}",
        "ru.json: common.close contains markup",
        "ru.json: extra.key is not in English",
      ]),
    );
    expect(problems).toHaveLength(5);
  });

  it("refuses texts left in English unless the glossary keeps them, and glossary entries that are not kept", () => {
    const root = mkdtempSync(join(tmpdir(), "locales-"));
    const [locales, words] = [join(root, "locales"), join(root, "glossary")];
    cpSync(folder, locales, { recursive: true });
    cpSync(glossaries, words, { recursive: true });
    const de = JSON.parse(readFileSync(join(locales, "de.json"), "utf8"));
    de.common.cancel = "Cancel";
    de.undo.undoneMany_one = "Undone for {{count}} bookmark";
    de.common.ok = "Okay";
    de.sidebar.fold = "{{name}}";
    writeFileSync(join(locales, "de.json"), JSON.stringify(de));
    expect(checkLocales(locales, words).sort()).toEqual([
      'de.json: common.cancel is still English ("Cancel")',
      'de.json: undo.undoneMany_one is still English ("Undone for {{count}} bookmark")',
      "glossary de.json: common.ok is listed as kept in English but is not",
    ]);
  });
});

describe("remembered texts", () => {
  const tables = {
    en: { translation: { n_one: "{{count}} bookmark", n_other: "{{count}} bookmarks", site: "Only {{domain}}", plain: "Plain", list: "{{items}}" } },
    de: { translation: { n_one: "{{count}} Lesezeichen", n_other: "{{count}} Lesezeichen", site: "Nur {{domain}}", plain: "Schlicht" } },
  };
  const en = createTexts("en", tables).t;
  const de = createTexts("de", tables).t;

  it("answers what t answers, asked again and in any order, per language", () => {
    const calls: [string, Record<string, unknown>?][] = [
      ["plain"],
      ["n", { count: 1 }],
      ["n", { count: 2 }],
      ["site", { domain: "a.example" }],
      ["site", { domain: "b.example" }],
      ["list", { items: ["x", "y"] }],
      ["missing.key"],
    ];
    for (const t of [en, de]) {
      const kept = remembered(t);
      expect(remembered(t)).toBe(kept);
      for (const round of [calls, [...calls].reverse()])
        for (const [key, values] of round) expect(kept(key, values), `${key} ${JSON.stringify(values)}`).toBe(t(key, values));
    }
    expect(remembered(de)("plain")).toBe("Schlicht");
    expect(remembered(en)("n", { count: 2 })).toBe("2 bookmarks");
  });
});
