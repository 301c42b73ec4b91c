#!/usr/bin/env node
// Holds every relative import in ui/src against the page's layer table in CONTRIBUTING.md (between
// `<!-- ui-layers -->` and `<!-- /ui-layers -->`): a file may import files of its own folder, of a
// folder in a lower row and of the other folders of its own row, never of a higher row. An import
// that names no file, and a folder (or a file directly in src/) missing from the table, fail too.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const SOURCE = /\.(ts|tsx|mts)$/;
const RESOLVED = ["", ".ts", ".tsx", ".mts", "/index.ts", "/index.tsx"];
// `import … from "x"`, `export … from "x"`, `import "x"` and `import("x")`; comments aside.
const IMPORT = /(?:^|[;\s])(?:import|export)\s*(?:[\w$*{}\s,]*?\sfrom\s*)?\(?\s*["']([^"']+)["']/gm;

/** The table's rows as a map from folder (or file directly in src/) to its row number. */
export function readLayers(markdown) {
  const start = markdown.indexOf("<!-- ui-layers -->");
  const end = markdown.indexOf("<!-- /ui-layers -->");
  if (start < 0 || end < start) throw new Error("the ui-layers table is missing");
  const rows = new Map();
  for (const line of markdown.slice(start, end).split("\n")) {
    const cells = line.split("|").map((cell) => cell.trim());
    const row = Number(cells[1]);
    if (!Number.isInteger(row) || row <= 0) continue;
    for (const [, name] of (cells[2] ?? "").matchAll(/`([^`]+)`/g)) rows.set(name, row);
  }
  return rows;
}

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : SOURCE.test(name) ? [path] : [];
  });
}

/** What a file belongs to in the table: its folder under src/, or its own name at the top. */
function place(src, path) {
  return relative(src, path).split(sep)[0];
}

function target(from, specifier) {
  const base = resolve(dirname(from), specifier.replace(/[?#].*$/, ""));
  for (const ending of RESOLVED) {
    const path = base + ending;
    if (existsSync(path) && statSync(path).isFile()) return path;
  }
  return null;
}

/** Every import in `src` that breaks the table, as one line each. */
export function checkImports(src, rows) {
  const problems = [];
  const unlisted = new Set();
  const rowOf = (name) => {
    const row = rows.get(name);
    if (row === undefined && !unlisted.has(name)) {
      unlisted.add(name);
      problems.push(`${name}: not in the ui-layers table of CONTRIBUTING.md`);
    }
    return row;
  };
  for (const file of files(src).sort()) {
    const text = readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*/g, "");
    const from = place(src, file);
    const fromRow = rowOf(from);
    for (const [, specifier] of text.matchAll(IMPORT)) {
      if (!specifier.startsWith(".")) continue;
      const shown = `src/${relative(src, file).split(sep).join("/")} imports "${specifier}"`;
      const path = target(file, specifier);
      if (!path) {
        problems.push(`${shown}, which names no file`);
        continue;
      }
      if (relative(src, path).startsWith("..")) {
        problems.push(`${shown}, which is outside src/`);
        continue;
      }
      const to = place(src, path);
      const toRow = rowOf(to);
      if (to === from || fromRow === undefined || toRow === undefined) continue;
      if (toRow > fromRow) problems.push(`${shown}: ${from} (row ${fromRow}) may not import ${to} (row ${toRow})`);
    }
  }
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const here = dirname(fileURLToPath(import.meta.url));
  const src = join(here, "..", "src");
  const rows = readLayers(readFileSync(join(here, "..", "..", "CONTRIBUTING.md"), "utf8"));
  const problems = checkImports(src, rows);
  for (const problem of problems) console.error(problem);
  console.log(problems.length === 0 ? "imports: every import in src/ keeps the layers" : `imports: ${problems.length} problems`);
  process.exit(problems.length === 0 ? 0 : 1);
}
