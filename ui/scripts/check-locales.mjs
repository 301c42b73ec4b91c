#!/usr/bin/env node
// Checks the interface's language files against English: the same keys (plural keys carry
// exactly the plural forms of their language), the same inserted values, and no markup.
import { readdirSync, readFileSync } from "node:fs";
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

/**
 * @param {string} folder the folder holding en.json and the other language files
 * @returns {string[]} the problems found, empty when every file is sound
 */
export function checkLocales(folder) {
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
  const source = shape(flatten(english, "", new Map(), problems, "en.json"));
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
  }
  return problems;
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
