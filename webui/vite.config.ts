import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// The agent serves the built files under any base path, so every reference
// in the output is relative to the page ("./assets/...").
export default defineConfig({
  base: "./",
  plugins: [tailwindcss()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every asset stays a file: the page carries no inline data.
    assetsInlineLimit: 0,
    // One style sheet for the whole page.
    cssCodeSplit: false,
    rollupOptions: {
      onwarn(warning, warn) {
        // The query library marks its modules "use client" for servers that render React.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        // The parts loaded on demand: the home screen, the settings screen, and the dialog and
        // drop-down pieces they share; everything else is the main script.
        manualChunks(id) {
          if (id.includes("/src/screens/home/")) return "home";
          if (id.includes("/src/screens/settings/")) return "settings";
          if (id.includes("/src/ui/")) return "shared";
          // Named as the entry, the rest joins the entry's own chunk.
          return "index";
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
