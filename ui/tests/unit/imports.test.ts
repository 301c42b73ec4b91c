import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import { checkImports, readLayers } from "../../scripts/check-imports.mjs";

const TABLE = `<!-- ui-layers -->
| Row | Folders | What |
|---|---|---|
| 1 | \`lib\` | helpers |
| 2 | \`ipc\`, \`demo\` | model |
| 3 | \`shell\` | frame |
| 4 | \`views\` | views |
| 5 | \`main.tsx\` | root |
<!-- /ui-layers -->`;

function tree(files: Record<string, string>): string {
  const src = join(mkdtempSync(join(tmpdir(), "tessalytack-imports-")), "src");
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(src, path)), { recursive: true });
    writeFileSync(join(src, path), text);
  }
  return src;
}

describe("the import layers of ui/src", () => {
  it("reads the rows of the table in CONTRIBUTING.md", () => {
    const rows = readLayers(readFileSync(join(import.meta.dirname, "..", "..", "..", "CONTRIBUTING.md"), "utf8"));
    expect(rows.get("lib")).toBe(1);
    expect(rows.get("shell")! < rows.get("views")!).toBe(true);
    expect(rows.get("widgets")! < rows.get("shell")!).toBe(true);
  });

  it("allows imports down and within a row, and names every other import", () => {
    const src = tree({
      "lib/keys.ts": "export const k = 1;\n",
      "ipc/client.ts": 'import { k } from "../lib/keys";\nimport "../demo/store";\n',
      "demo/store.ts": 'import type { C } from "../ipc/client";\n',
      "shell/App.tsx": [
        'import { Page } from "../views/Page";',
        "// import { Old } from \"../views/Old\";",
        'export { k } from "../lib/keys";',
        'const lazy = () => import("../views/Page");',
        'import { Gone } from "./Gone";',
      ].join("\n"),
      "views/Page.tsx": 'import {\n  App,\n  type Props,\n} from "../shell/App";\nimport "../styles/index.css";\n',
      "styles/index.css": "",
      "main.tsx": 'import { App } from "./shell/App";\nimport { ok } from "react";\n',
    });
    expect(checkImports(src, readLayers(TABLE))).toEqual([
      'src/shell/App.tsx imports "../views/Page": shell (row 3) may not import views (row 4)',
      'src/shell/App.tsx imports "../views/Page": shell (row 3) may not import views (row 4)',
      'src/shell/App.tsx imports "./Gone", which names no file',
      "styles: not in the ui-layers table of CONTRIBUTING.md",
    ]);
  });
});
