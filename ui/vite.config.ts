/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native side embeds dist/ as a fixed table: one HTML file, one script, one stylesheet and
// the 127 font subsets. Inlined assets would become data: URLs the page's CSP refuses, and a
// second chunk or a public/ file would change the table.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  base: "/",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
    // One non-ASCII character in a script makes WebKit hold all of its text at two bytes a
    // character; escaped, the page's Korean texts keep it at one.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  test: {
    include: ["test/**/*.test.ts"],
    environment: "node",
  },
});
