import { defineConfig } from "vitest/config";
import { languageTables } from "./scripts/language-tables.mjs";

export default defineConfig({
  plugins: [languageTables()],
  // The page's unit tests do no timing of their own; the longer limit keeps a busy machine from
  // failing the ones that start many modules at once.
  test: { include: ["tests/unit/**/*.test.ts"], environment: "node", testTimeout: 30_000 },
});
