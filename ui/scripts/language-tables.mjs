// The fifteen language tables go into the page's one script as texts, each read (JSON.parse)
// only when its language is first used. Written out as objects, all fifteen were built at start
// and kept, although a page uses its own language and English. The text sits in a function so
// that the script engine, which compiles a function only when it is first called, does not even
// make the text into a string before then. Imported as "virtual:language-tables".
import { readdirSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

const ID = "virtual:language-tables";
const RESOLVED = `\0${ID}`;
const FOLDER = fileURLToPath(new URL("../src/i18n/locales/", import.meta.url));

/** The module's text: each language's own name, and its table's reader. */
export function languageTablesModule(folder = FOLDER) {
  const entries = readdirSync(folder)
    .filter((name) => name.endsWith(".json"))
    .sort()
    .map((name) => {
      const table = JSON.parse(readFileSync(join(folder, name), "utf8"));
      const code = JSON.stringify(basename(name, ".json"));
      const own = JSON.stringify(table?.language?.name ?? basename(name, ".json"));
      return `${code}: { name: ${own}, read: () => JSON.parse(${JSON.stringify(JSON.stringify(table))}) }`;
    });
  return `export default {\n${entries.join(",\n")}\n};\n`;
}

export function languageTables() {
  return {
    name: "language-tables",
    resolveId: (source) => (source === ID ? RESOLVED : null),
    load(id) {
      if (id !== RESOLVED) return null;
      for (const name of readdirSync(FOLDER)) if (name.endsWith(".json")) this.addWatchFile(join(FOLDER, name));
      return languageTablesModule();
    },
  };
}
