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
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
