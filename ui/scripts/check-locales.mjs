#!/usr/bin/env node
// Checks the interface's language files against English: the same keys (plural keys carry
// exactly the plural forms of their language), the same inserted values, no markup, and no text
// left in English unless the language's glossary lists it as the same on purpose.
// Each language keeps its glossary (address, punctuation, the words for the common actions) in
// src/i18n/glossary/.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const PLURAL = /^(.*)_(zero|one|two|few|many|other)$/;
const PLACEHOLDER = /\{\{\s*([^},\s]+)\s*(?:,\s*([^}\s]+)\s*)?\}\}/g;
const MARKUP = /<\/?[a-zA-Z][^>]*>|&[a-zA-Z]+;|&#\d+;|\$t\(/;

function flatten(value, prefix, out, problems, file) {
  for (const [key, child] of Object.entries(value)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof child === "string") out.set(path, child);
    else if (child && typeof child === "object" && !Array.isArray(child)) flatten(child, path, out, problems, file);
    else problems.push(`${file}: ${path} is not a text`);
  }
  return out;
}

function placeholders(text) {
  return [...text.matchAll(PLACEHOLDER)].map((m) => (m[2] ? `${m[1]}, ${m[2]}` : m[1])).sort();
}

/** Groups keys by their base name; plural keys become one entry with their forms. */
function shape(texts) {
  const entries = new Map();
  for (const [key, text] of texts) {
    const plural = key.match(PLURAL);
    const base = plural ? plural[1] : key;
    const entry = entries.get(base) ?? { forms: new Map(), plain: undefined };
    if (plural) entry.forms.set(plural[2], text);
    else entry.plain = text;
    entries.set(base, entry);
  }
  return entries;
}

/** A text with no letters outside its inserted values ("{{count}} · {{name}}") reads alike everywhere. */
function wordless(text) {
  return !/\p{L}/u.test(text.replace(PLACEHOLDER, ""));
}

/** The keys a language keeps as in English on purpose, from its glossary, which every language has. */
function sameOnPurpose(glossaries, code, problems) {
  const file = join(glossaries, `${code}.json`);
  if (!existsSync(file)) {
    problems.push(`${code}.json: has no glossary (${code}.json in the glossary folder)`);
    return new Set();
  }
  try {
    const glossary = JSON.parse(readFileSync(file, "utf8"));
    return new Set(Object.keys(glossary.same ?? {}));
  } catch (error) {
    problems.push(`glossary ${code}.json: cannot be read (${error.message})`);
    return new Set();
  }
}

/**
 * @param {string} folder the folder holding en.json and the other language files
 * @param {string} glossaries the folder holding one glossary per language
 * @returns {string[]} the problems found, empty when every file is sound
 */
export function checkLocales(folder, glossaries = join(folder, "..", "glossary")) {
  const problems = [];
  const read = (name) => {
    try {
      return JSON.parse(readFileSync(join(folder, name), "utf8"));
    } catch (error) {
      problems.push(`${name}: cannot be read (${error.message})`);
      return undefined;
    }
  };
  const english = read("en.json");
  if (!english) return problems;
  const englishTexts = flatten(english, "", new Map(), problems, "en.json");
  const source = shape(englishTexts);
  const files = readdirSync(folder).filter((name) => name.endsWith(".json"));
  for (const name of files) {
    const code = basename(name, ".json");
    const table = name === "en.json" ? english : read(name);
    if (!table) continue;
    let forms;
    try {
      forms = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
    } catch {
      problems.push(`${name}: ${code} is not a language tag`);
      continue;
    }
    const texts = flatten(table, "", new Map(), problems, name);
    for (const [key, text] of texts) {
      if (MARKUP.test(text)) problems.push(`${name}: ${key} contains markup`);
    }
    const entries = shape(texts);
    for (const [base, want] of source) {
      const have = entries.get(base);
      if (!have) {
        problems.push(`${name}: ${base} is missing`);
        continue;
      }
      if (want.forms.size === 0) {
        if (have.plain === undefined) problems.push(`${name}: ${base} should not be plural`);
        else if (placeholders(have.plain).join("|") !== placeholders(want.plain).join("|"))
          problems.push(`${name}: ${base} inserts {${placeholders(have.plain)}}, English {${placeholders(want.plain)}}`);
        continue;
      }
      if (have.plain !== undefined) problems.push(`${name}: ${base} needs plural forms`);
      const wanted = [...forms].sort().join(",");
      const present = [...have.forms.keys()].sort().join(",");
      if (wanted !== present) problems.push(`${name}: ${base} has forms ${present}, ${code} needs ${wanted}`);
      const reference = placeholders(want.forms.get("other") ?? "").join("|");
      for (const [form, text] of have.forms) {
        if (placeholders(text).join("|") !== reference)
          problems.push(`${name}: ${base}_${form} inserts {${placeholders(text)}}, English {${reference.split("|")}}`);
      }
    }
    for (const base of entries.keys()) {
      if (!source.has(base)) problems.push(`${name}: ${base} is not in English`);
    }
    if (name !== "en.json") checkTranslated(name, code, texts, englishTexts, sameOnPurpose(glossaries, code, problems), problems);
  }
  return problems;
}

/** Every text differs from English, unless it has no words or the glossary keeps it on purpose. */
function checkTranslated(name, code, texts, englishTexts, same, problems) {
  const base = (key) => key.match(PLURAL)?.[1] ?? key;
  const kept = new Set();
  for (const [key, text] of texts) {
    const english = englishTexts.get(key) ?? englishTexts.get(`${base(key)}_other`);
    if (english === undefined || text !== english || wordless(text)) continue;
    if (same.has(key) || same.has(base(key))) kept.add(same.has(key) ? key : base(key));
    else problems.push(`${name}: ${key} is still English ("${text}")`);
  }
  for (const key of same) {
    if (!kept.has(key)) problems.push(`glossary ${code}.json: ${key} is listed as kept in English but is not`);
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const here = dirname(fileURLToPath(import.meta.url));
  const folder = process.argv[2] ?? join(here, "..", "src", "i18n", "locales");
  const problems = checkLocales(folder);
  for (const problem of problems) console.error(problem);
  const count = readdirSync(folder).filter((name) => name.endsWith(".json")).length;
  console.log(problems.length === 0 ? `languages: ${count} files match English` : `languages: ${problems.length} problems`);
  process.exit(problems.length === 0 ? 0 : 1);
}
