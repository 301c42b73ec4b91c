import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

// One page, one script bundle, one style sheet and the font files: the desktop program embeds
// exactly what lands in dist/, so nothing may be split off, inlined or fetched from elsewhere.
export default defineConfig({
  plugins: [tailwindcss()],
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
