// Measures frame gaps while the in-room card takes 10 room events a second with 12 people.
// Run from apps/desktop/ui: node bench/roster_frames.mjs [--idle for the baseline without events]
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { build } from "vite";

const out = mkdtempSync(join(tmpdir(), "tolvera-bench-"));
await build({
  logLevel: "error",
  build: { outDir: out, emptyOutDir: true, rollupOptions: { input: resolve("bench/roster.html") } },
});
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const http = createServer((req, res) => {
  const file = join(out, decodeURIComponent(new URL(req.url, "http://x").pathname));
  if (!file.startsWith(out) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise((r) => http.listen(0, "127.0.0.1", r));
const browser = await chromium.launch({
  executablePath: process.env.TOLVERA_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox"],
});
const page = await browser.newPage({ viewport: { width: 460, height: 640 } });
const errors = [];
page.on("pageerror", (e) => errors.push(e.message));
const idle = process.argv.includes("--idle");
await page.goto(`http://127.0.0.1:${http.address().port}/bench/roster.html${idle ? "?idle" : ""}`);
await page.waitForSelector(idle ? "[data-room-chip]" : "[data-caption-row]", { timeout: 20_000 });
const gaps = await page.evaluate(
  () =>
    new Promise((done) => {
      const seen = [];
      let last = performance.now();
      const end = last + 10_000;
      const step = (t) => {
        seen.push(t - last);
        last = t;
        if (t < end) requestAnimationFrame(step);
        else done(seen);
      };
      requestAnimationFrame(step);
    }),
);
const shown = await page.evaluate(() => ({
  chips: document.querySelectorAll("[data-room-chip]").length,
  rows: document.querySelectorAll("[data-caption-row]").length,
}));
await browser.close();
http.close();
rmSync(out, { recursive: true, force: true });
if (errors.length) throw new Error(errors.join("; "));
const frame = 1000 / 60;
const dropped = gaps.reduce((n, g) => n + Math.max(0, Math.round(g / frame) - 1), 0);
gaps.sort((a, b) => a - b);
console.log(
  JSON.stringify({
    idle,
    ...shown,
    frames: gaps.length,
    dropped,
    p50_ms: gaps[gaps.length >> 1].toFixed(1),
    p99_ms: gaps[Math.floor(gaps.length * 0.99)].toFixed(1),
    max_ms: gaps[gaps.length - 1].toFixed(1),
  }),
);
