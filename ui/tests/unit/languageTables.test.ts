import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it, vi } from "vitest";

const FOLDER = fileURLToPath(new URL("../../src/i18n/locales/", import.meta.url));
const ownName = (code: string) => JSON.parse(readFileSync(join(FOLDER, `${code}.json`), "utf8")).language.name as string;
/** Whether the page has read a language's table (until then it is only a getter). */
const read = (resources: object, code: string) => Object.getOwnPropertyDescriptor(resources, code)?.get === undefined;

describe("language tables read when first used", () => {
  it("reads English alone at start, another table on switching, and names every language without reading it", async () => {
    vi.resetModules();
    const texts = await import("../../src/i18n");
    const codes = readdirSync(FOLDER).map((name) => name.replace(/\.json$/, ""));
    expect(Object.keys(texts.resources).sort()).toEqual(codes.sort());
    expect(texts.i18n.t("language.name")).toBe("English");
    expect(codes.filter((code) => read(texts.resources, code))).toEqual(["en"]);

    const list = texts.languages();
    expect(list.map((entry) => entry.name)).toEqual(list.map((entry) => ownName(entry.code)));
    expect(codes.filter((code) => read(texts.resources, code))).toEqual(["en"]);

    await texts.chooseLanguage("uk");
    expect(texts.i18n.t("language.name")).toBe("Українська");
    expect(codes.filter((code) => read(texts.resources, code)).sort()).toEqual(["en", "uk"]);
  });
});
