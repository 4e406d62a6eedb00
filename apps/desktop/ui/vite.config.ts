import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

const page = (name: string) => resolve(__dirname, `${name}.html`);

export default defineConfig({
  plugins: [react()],
  base: "/",
  // Pages are served by the desktop shell's own origin; nothing is fetched from a server.
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One style sheet for every page.
    cssCodeSplit: false,
    target: "es2021",
    // The pages come from the program's own origin, not a network: a shared chunk of the code
    // every page runs is read once from memory, so the web's 500 kB advice does not apply.
    chunkSizeWarningLimit: 800,
    rollupOptions: {
      input: {
        index: page("index"),
        settings: page("settings"),
        login: page("login"),
        agenda: page("agenda"),
        sala: page("sala"),
      },
    },
  },
});
