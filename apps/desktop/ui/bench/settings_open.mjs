// Measures how long the settings window takes to show its content again: the app keeps the
// window and its page after the first time, so each open is a warm page going from hidden to
// shown. Headless Chromium has no window to hide, so hidden means the page renders nothing at
// all (no boxes, nothing painted), which costs more than a hidden window that keeps its layout;
// --keep-layout hides it with its layout kept instead, so that showing it only paints.
// The time runs from the show request to the end of the first frame that has the settings body
// laid out. With --changed a "vq://settings" arrives with the show request (the interface
// language flips), so every open also renders the whole body anew before it counts.
// Run from apps/desktop/ui: node bench/settings_open.mjs [--runs N] [--changed] [--keep-layout] [--throttle F]
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { chromium } from "playwright-core";
import { build } from "vite";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const runs = arg("--runs", 300);
const changed = process.argv.includes("--changed");
const hide = process.argv.includes("--keep-layout") ? ["visibility", "hidden"] : ["display", "none"];
// Slows the page's processor by this factor, for a machine slower than this one.
const throttle = arg("--throttle", 1);
const GOAL_MS = 200;

const out = mkdtempSync(join(tmpdir(), "tolvera-bench-"));
await build({ logLevel: "error", mode: "production", build: { outDir: out, emptyOutDir: true } });
const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};
const http = createServer((req, res) => {
  const file = join(out, decodeURIComponent(new URL(req.url, "http://x").pathname));
  if (!file.startsWith(out) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise((r) => http.listen(0, "127.0.0.1", r));

// A host inside the page: commands answer at once, events are pushed by the page itself.
const host = `(() => {
  const listeners = new Map(); let next = 1;
  const settings = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", activation: "ptt", pttKeys: ["Ctrl", "Space"] };
  const idle = { status: "idle", error: "", errorCode: "", warnings: [], wiring: [], passthrough: false };
  const answers = {
    app_info: { version: "1.2.3", platform: "linux" }, get_settings: settings, get_state: idle,
    list_devices: { inputs: [], outputs: [] }, check_devices: [], kv_get: null,
  };
  window.__settings = settings;
  window.__TOLVERA_HOST__ = {
    label: "settings",
    invoke: (cmd) => cmd === "update_check" || cmd === "update_install"
      ? Promise.reject("command " + cmd + " is not available in this build")
      : Promise.resolve(cmd in answers ? answers[cmd] : null),
    listen: (event, handler) => { const id = next++; listeners.set(id, { event, handler }); return Promise.resolve(id); },
    unlisten: (event, id) => (listeners.delete(id), Promise.resolve()),
    emit: () => Promise.resolve(), emitTo: () => Promise.resolve(),
  };
  window.__push = (event, payload) => listeners.forEach((l, id) => l.event === event && l.handler({ event, id, payload }));
})();`;

const browser = await chromium.launch({
  executablePath: process.env.TOLVERA_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox"],
});
const page = await browser.newPage({ viewport: { width: 780, height: 640 } });
const errors = [];
page.on("pageerror", (e) => errors.push(e.message));
await page.addInitScript(host);
const loadStart = Date.now();
await page.goto(`http://127.0.0.1:${http.address().port}/settings.html`);
await page.waitForSelector('[data-testid="settings-body"] [data-testid="ui-lang"]', { timeout: 30_000 });
const firstOpenMs = Date.now() - loadStart;
const cdp = await page.context().newCDPSession(page);
if (throttle > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: throttle });
// Where the main thread's time went, in total over all opens.
await cdp.send("Performance.enable");
const PARTS = ["ScriptDuration", "RecalcStyleDuration", "LayoutDuration", "TaskDuration"];
const busy = async () => {
  const m = (await cdp.send("Performance.getMetrics")).metrics;
  return Object.fromEntries(PARTS.map((p) => [p, m.find((x) => x.name === p)?.value ?? 0]));
};
const busyBefore = await busy();

const times = await page.evaluate(
  ({ runs, changed, hide }) => {
    const root = document.documentElement;
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    // Resolves once the frame that follows has been produced.
    const afterFrame = () =>
      new Promise((r) =>
        requestAnimationFrame(() => {
          const c = new MessageChannel();
          c.port1.onmessage = () => r();
          c.port2.postMessage(0);
        }),
      );
    const laidOut = () => {
      const body = document.querySelector('[data-testid="settings-body"]');
      const box = body?.getBoundingClientRect();
      return Boolean(box && box.width > 0 && box.height > 0 && document.querySelector('[data-testid="ui-lang"]'));
    };
    return (async () => {
      const times = [];
      for (let i = 0; i < runs; i++) {
        root.style.setProperty(hide[0], hide[1]);
        await frame();
        await frame();
        const title = document.querySelector("h1")?.textContent;
        const t0 = performance.now();
        root.style.removeProperty(hide[0]);
        if (changed) window.__push("vq://settings", { ...window.__settings, uiLocale: i % 2 ? "en-US" : "pt-BR" });
        for (;;) {
          await afterFrame();
          if (laidOut() && (!changed || document.querySelector("h1")?.textContent !== title)) break;
        }
        times.push(performance.now() - t0);
      }
      return times;
    })();
  },
  { runs, changed, hide },
);
const busyAfter = await busy();
const perOpen = (p) => (((busyAfter[p] - busyBefore[p]) * 1000) / runs).toFixed(1);

await browser.close();
http.close();
rmSync(out, { recursive: true, force: true });
if (errors.length) throw new Error(errors.join("; "));

const ms = [...times].sort((a, b) => a - b);
const at = (q) => ms[Math.min(ms.length - 1, Math.floor(ms.length * q))].toFixed(1);
console.log(
  JSON.stringify({
    changed,
    keep_layout: hide[0] === "visibility",
    throttle,
    runs: ms.length,
    first_open_ms: firstOpenMs,
    open_p50_ms: at(0.5),
    open_p99_ms: at(0.99),
    open_max_ms: at(1),
    per_open_ms: {
      task: perOpen("TaskDuration"),
      script: perOpen("ScriptDuration"),
      style: perOpen("RecalcStyleDuration"),
      layout: perOpen("LayoutDuration"),
    },
    goal_ms: GOAL_MS,
    p99_within_goal: Number(at(0.99)) <= GOAL_MS,
  }),
);
