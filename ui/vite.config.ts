import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";
import { languageTables } from "./scripts/language-tables.mjs";

// One page, one script bundle, one style sheet and the font files: the desktop program embeds
// exactly what lands in dist/, so nothing may be split off, inlined or fetched from elsewhere.
export default defineConfig({
  plugins: [tailwindcss(), languageTables()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        // An ASCII script is kept by WebKit as the bytes it was served; one with other characters
        // is kept a second time, decoded, at two bytes a character.
        charset: "ascii",
        // The one style sheet carries the page's name, like the script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
      onwarn(warning, warn) {
        // The icon package marks its modules for server rendering; meaningless in one bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  server: { port: 1420, strictPort: true },
});
