// Measures the island page while captions flow at 10 events a second: main-thread busy time
// (share of one core), the delay from an event to the frame that shows it, and the heap after
// garbage collection before and after the run.
// With --trace it also prints where the renderer's main thread spent its time (self time per
// trace event, the largest first); PROFILE=1 prints the hottest functions of an unminified build.
// Run from apps/desktop/ui: node bench/island_captions.mjs [--seconds N] [--idle] [--trace]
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
const seconds = arg("--seconds", 60);
const idle = process.argv.includes("--idle");
const trace = process.argv.includes("--trace");

const out = mkdtempSync(join(tmpdir(), "tolvera-bench-"));
await build({
  logLevel: "error",
  mode: "production",
  build: { outDir: out, emptyOutDir: true, minify: !process.env.PROFILE },
});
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

// A host inside the page: commands answer at once, and the page itself pushes the events so
// the measurement sees only the island's own work.
const host = `(() => {
  const listeners = new Map(); let next = 1;
  const state = { status: "running", micDb: -20, micVoice: true };
  const settings = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island", barCompact: "caption" };
  const answers = { get_settings: settings, get_state: state, vbcable_status: true };
  window.__TOLVERA_HOST__ = {
    label: "main",
    invoke: (cmd) => Promise.resolve(cmd in answers ? answers[cmd] : null),
    listen: (event, handler) => { const id = next++; listeners.set(id, { event, handler }); return Promise.resolve(id); },
    unlisten: (event, id) => (listeners.delete(id), Promise.resolve()),
    emit: () => Promise.resolve(), emitTo: () => Promise.resolve(),
  };
  window.__push = (event, payload) => listeners.forEach((l, id) => l.event === event && l.handler({ event, id, payload }));
})();`;

const browser = await chromium.launch({
  executablePath: process.env.TOLVERA_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--js-flags=--expose-gc"],
});
const page = await browser.newPage({ viewport: { width: 760, height: 600 } });
const errors = [];
page.on("pageerror", (e) => errors.push(e.message));
await page.addInitScript(host);
await page.goto(`http://127.0.0.1:${http.address().port}/index.html`);
await page.waitForSelector("[data-power]:not([disabled])", { timeout: 30_000 });
await page.evaluate(() => window.__push("vq://session", { direction: "out", state: "ready", src: "pt", dst: "en" }));
await page.waitForSelector("[data-power=live]", { timeout: 30_000 });

const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
const heap = async () => {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
};
// ThreadTime is the main thread's processor time: unlike the task durations it does not grow
// while a loaded machine keeps the thread waiting.
const PARTS = [
  "TaskDuration",
  "ThreadTime",
  "ScriptDuration",
  "RecalcStyleDuration",
  "LayoutDuration",
  "RecalcStyleCount",
  "LayoutCount",
];
const busy = async () => {
  const m = (await cdp.send("Performance.getMetrics")).metrics;
  return Object.fromEntries(PARTS.map((p) => [p, m.find((x) => x.name === p)?.value ?? 0]));
};

if (process.env.PROFILE) {
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.start");
}
const TRACE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "v8",
  "blink",
  "cc",
  "gpu",
  "toplevel",
  "disabled-by-default-v8.gc",
];
if (trace) await browser.startTracing(page, { categories: TRACE_CATEGORIES });
const heapBefore = await heap();
const busyBefore = await busy();
const started = Date.now();
// Each event alternates a partial and a sentence; the delay is taken from the push to the
// first animation frame after the shown text changed.
const delays = await page.evaluate(
  ({ seconds, idle }) =>
    new Promise((done) => {
      const delays = [];
      let n = 0;
      const id = window.setInterval(() => {
        if (idle) return;
        n++;
        const seq = Math.ceil(n / 2);
        const text = `frase número ${seq} dita na chamada, parte ${n}`;
        const t0 = performance.now();
        const before = document.querySelector("[data-island]").textContent;
        if (n % 2) window.__push("vq://event", { direction: "out", event: { type: "partial", text } });
        else
          window.__push("vq://event", {
            direction: "out",
            event: { type: "sentence", seq, src: text, dst: `sentence ${seq} said on the call` },
          });
        requestAnimationFrame(() => {
          const changed = document.querySelector("[data-island]").textContent !== before;
          delays.push({ ms: performance.now() - t0, changed });
        });
      }, 100);
      window.setTimeout(() => (window.clearInterval(id), window.setTimeout(() => done(delays), 200)), seconds * 1000);
    }),
  { seconds, idle },
);
const wall = (Date.now() - started) / 1000;
const busyAfter = await busy();
const share = (p) => (((busyAfter[p] - busyBefore[p]) / wall) * 100).toFixed(2);
const heapAfter = await heap();
const traced = trace
  ? mainThreadSelfTimes(JSON.parse((await browser.stopTracing()).toString()).traceEvents, wall)
  : null;
if (process.env.PROFILE) {
  const { profile } = await cdp.send("Profiler.stop");
  const self = new Map();
  const dt = profile.timeDeltas;
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const k = `${f.functionName || "(anon)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
    self.set(k, (self.get(k) ?? 0) + (dt[i] ?? 0));
  });
  console.log(
    [...self]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 25)
      .map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`)
      .join("\n"),
  );
}
await browser.close();
http.close();
rmSync(out, { recursive: true, force: true });
if (errors.length) throw new Error(errors.join("; "));

if (traced) console.log(traced);
const ms = delays.map((d) => d.ms).sort((a, b) => a - b);
const at = (q) => (ms.length ? ms[Math.min(ms.length - 1, Math.floor(ms.length * q))].toFixed(1) : "-");
console.log(
  JSON.stringify({
    idle,
    seconds: wall.toFixed(1),
    events: delays.length,
    cpu_percent_of_one_core: share("TaskDuration"),
    thread_cpu_percent: share("ThreadTime"),
    script_percent: share("ScriptDuration"),
    style_percent: share("RecalcStyleDuration"),
    layout_percent: share("LayoutDuration"),
    style_recalcs_per_s: ((busyAfter.RecalcStyleCount - busyBefore.RecalcStyleCount) / wall).toFixed(1),
    layouts_per_s: ((busyAfter.LayoutCount - busyBefore.LayoutCount) / wall).toFixed(1),
    shown_by_next_frame: delays.filter((d) => d.changed).length,
    frame_delay_p50_ms: at(0.5),
    frame_delay_p99_ms: at(0.99),
    frame_delay_max_ms: at(1),
    heap_before_kb: Math.round(heapBefore / 1024),
    heap_after_kb: Math.round(heapAfter / 1024),
  }),
);

// Self time per event name on the renderer's main thread, as a share of one core: nested
// events are taken out of their parents so that the shares add up to the busy time.
function mainThreadSelfTimes(events, wallS) {
  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  if (!main) return "no renderer main thread in the trace";
  const spans = [];
  const open = [];
  for (const e of events) {
    if (e.pid !== main.pid || e.tid !== main.tid) continue;
    if (e.ph === "X" && e.dur) spans.push({ name: e.name, ts: e.ts, end: e.ts + e.dur });
    else if (e.ph === "B") open.push(e);
    else if (e.ph === "E" && open.length) {
      const b = open.pop();
      spans.push({ name: b.name, ts: b.ts, end: e.ts });
    }
  }
  spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const self = new Map();
  const stack = [];
  const close = (s) => self.set(s.name, (self.get(s.name) ?? 0) + (s.end - s.ts) - s.children);
  for (const s of spans) {
    while (stack.length && stack[stack.length - 1].end <= s.ts) close(stack.pop());
    s.children = 0;
    if (stack.length) stack[stack.length - 1].children += Math.min(s.end, stack[stack.length - 1].end) - s.ts;
    stack.push(s);
  }
  while (stack.length) close(stack.pop());
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  const pct = (us) => ((us / 1e6 / wallS) * 100).toFixed(2);
  const rows = [...self]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 25)
    .map(([name, us]) => `  ${pct(us).padStart(6)} %  ${name}`);
  return `main thread busy ${pct(total)} % of one core; self time by event:\n${rows.join("\n")}`;
}
