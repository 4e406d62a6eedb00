// The built pages in Debian's Chromium, with the desktop shell's host object replaced by a
// scripted double that talks to the test over a loopback WebSocket.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { build } from "esbuild";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { WebSocketServer, type WebSocket } from "ws";

const UI = resolve(__dirname, "../..");
const CHROMIUM = process.env.TOLVERA_CHROMIUM ?? "/usr/bin/chromium";
const TYPES: Record<string, string> = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

type Invocation = { cmd: string; args: unknown };
let dist = "";
let scratch = "";
let http: Server;
let httpPort = 0;
let wss: WebSocketServer;
let wsPort = 0;
let browser: Browser;
let bridgeBundle = "";
let invoked: Invocation[] = [];
let emitted: { event: string; payload: unknown }[] = [];
let answers: Record<string, { ok: unknown } | { error: string }> = {};
const sockets = new Set<WebSocket>();

// The host object a page sees, carried over the WebSocket: invoke, listen, emit.
const hostDouble = (port: number) => `(() => {
  const ws = new WebSocket("ws://127.0.0.1:${port}");
  const open = new Promise((r) => ws.addEventListener("open", r));
  const pending = new Map(); const listeners = new Map(); let next = 1;
  ws.addEventListener("message", (m) => {
    const msg = JSON.parse(m.data);
    if (msg.kind === "event") {
      listeners.forEach((l, id) => { if (l.event === msg.event) l.handler({ event: msg.event, id, payload: msg.payload }); });
      return;
    }
    const p = pending.get(msg.id); pending.delete(msg.id);
    if ("error" in msg) p.reject(msg.error); else p.resolve(msg.ok);
  });
  const send = (body) => open.then(() => new Promise((resolve, reject) => {
    const id = next++; pending.set(id, { resolve, reject }); ws.send(JSON.stringify({ id, ...body }));
  }));
  window.__TOLVERA_HOST__ = {
    label: "main",
    invoke: (cmd, args) => send({ kind: "invoke", cmd, args }),
    listen: (event, handler) => send({ kind: "listen", event }).then(() => { const id = next++; listeners.set(id, { event, handler }); return id; }),
    unlisten: (event, id) => { listeners.delete(id); return Promise.resolve(); },
    emit: (event, payload) => send({ kind: "emit", event, payload }),
    emitTo: (label, event, payload) => send({ kind: "emit", event, payload, label }),
  };
})();`;

function pushEvent(event: string, payload: unknown) {
  for (const s of sockets) s.send(JSON.stringify({ kind: "event", event, payload }));
}

beforeAll(async () => {
  dist = process.env.TOLVERA_PAGES_DIR ?? "";
  if (!dist || !existsSync(join(dist, "index.html"))) {
    scratch = mkdtempSync(join(tmpdir(), "tolvera-pages-"));
    dist = scratch;
    execFileSync("npx", ["vite", "build", "--logLevel", "error", "--outDir", dist], { cwd: UI });
  }
  const bundled = await build({
    stdin: {
      contents: 'import * as b from "./src/runtime/bridge"; window.bridge = b;',
      resolveDir: UI, loader: "ts",
    },
    bundle: true, write: false, format: "iife",
  });
  bridgeBundle = bundled.outputFiles[0].text;

  http = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === "/blank.html") return res.writeHead(200, { "Content-Type": "text/html" }).end("");
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => http.listen(0, "127.0.0.1", r));
  httpPort = (http.address() as { port: number }).port;

  wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((r) => wss.on("listening", r));
  wsPort = (wss.address() as { port: number }).port;
  wss.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("message", (data) => {
      const msg = JSON.parse(String(data));
      if (msg.kind === "invoke") {
        invoked.push({ cmd: msg.cmd, args: msg.args });
        const answer = answers[msg.cmd] ?? { ok: null };
        socket.send(JSON.stringify({ id: msg.id, ...answer }));
      } else {
        if (msg.kind === "emit") {
          emitted.push({ event: msg.event, payload: msg.payload });
          pushEvent(msg.event, msg.payload);
        }
        socket.send(JSON.stringify({ id: msg.id, ok: null }));
      }
    });
  });

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
});

afterAll(async () => {
  await browser?.close();
  wss?.close();
  http?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

beforeEach(() => {
  invoked = [];
  emitted = [];
  answers = { get_state: { ok: { status: "idle" } } };
});

async function open(path: string, options: { host?: boolean; reducedMotion?: boolean } = {}): Promise<Page> {
  const context = await browser.newContext({ reducedMotion: options.reducedMotion ? "reduce" : "no-preference" });
  const page = await context.newPage();
  if (options.host !== false) await page.addInitScript(hostDouble(wsPort));
  await page.goto(`http://127.0.0.1:${httpPort}${path}`);
  return page;
}

describe("island page", () => {
  it("shows the state it asked for and follows the native state event", async () => {
    const page = await open("/index.html");
    const status = page.getByTestId("engine-status");
    await expect.poll(() => status.textContent()).toBe("idle");
    expect(invoked.length).toBeGreaterThan(0);
    expect(invoked.every((i) => i.cmd === "get_state" && JSON.stringify(i.args) === "{}")).toBe(true);
    await expect.poll(() => sockets.size > 0).toBe(true);
    pushEvent("vq://state", { status: "running" });
    await expect.poll(() => status.textContent()).toBe("running");
    await page.context().close();
  });

  it("outside the shell invokes nothing and shows preview data", async () => {
    const page = await open("/index.html", { host: false });
    await expect.poll(() => page.getByTestId("engine-status").textContent()).toBe("idle");
    expect(invoked).toEqual([]);
    await page.context().close();
  });
});

describe("native bridge in Chromium", () => {
  async function withBridge(host = true) {
    const page = await open("/blank.html", { host });
    await page.addScriptTag({ content: bridgeBundle });
    return page;
  }

  it("sends the argument objects and passes refusals through", async () => {
    answers.open_url = { error: "only http(s) urls" };
    const page = await withBridge();
    const result = await page.evaluate(async () => {
      const { nativeCommands: n, vcamCommands: v } = (window as any).bridge;
      await n.openWindow("agenda");
      await n.setOriginalMode(true, false);
      await v.setDelay(1234.6);
      await v.setDelay(-20);
      return n.openUrl("ftp://x").then(() => "resolved", (e: unknown) => e);
    });
    expect(result).toBe("only http(s) urls");
    expect(invoked).toEqual([
      { cmd: "open_window", args: { kind: "agenda", params: null } },
      { cmd: "set_original_mode", args: { hearOriginal: true, originalBed: false, originalBedLevel: null, captionLevel: null } },
      { cmd: "vcam_set_delay", args: { ms: 1235 } },
      { cmd: "vcam_set_delay", args: { ms: 0 } },
      { cmd: "open_url", args: { url: "ftp://x" } },
    ]);
    await page.context().close();
  });

  it("toasts to every window, unwraps events and stops after unsubscribe", async () => {
    const page = await withBridge();
    await page.evaluate(async () => {
      const { nativeCommands: n, nativeEvents: e } = (window as any).bridge;
      const w = window as any;
      w.seen = [];
      w.stopLog = await e.onLog((p: unknown) => w.seen.push(["log", p]));
      await e.onMicReopened((p: unknown) => w.seen.push(["mic", p]));
      await e.onToast((p: unknown) => w.seen.push(["toast", p]));
      await n.toast("x");
    });
    pushEvent("vq://mic-reopened", null);
    pushEvent("vq://log", "a");
    await expect.poll(() => page.evaluate(() => (window as any).seen.length)).toBe(3);
    await page.evaluate(() => (window as any).stopLog());
    pushEvent("vq://log", "b");
    pushEvent("vq://mic-reopened", { device: "USB" });
    await expect.poll(() => page.evaluate(() => (window as any).seen.length)).toBe(4);
    expect(await page.evaluate(() => (window as any).seen)).toEqual([
      ["toast", "x"], ["mic", ""], ["log", "a"], ["mic", "USB"],
    ]);
    expect(emitted).toEqual([{ event: "vq://toast", payload: "x" }]);
    expect(invoked).toEqual([]);
    await page.context().close();
  });

  it("without the host object reports no shell and rejects at once", async () => {
    const page = await withBridge(false);
    const result = await page.evaluate(async () => {
      const b = (window as any).bridge;
      const outcome = await b.nativeCommands.getState().then(() => "resolved", () => "rejected");
      return [b.inDesktopShell, outcome];
    });
    expect(result).toEqual([false, "rejected"]);
    await page.context().close();
  });
});

describe("style sheet", () => {
  const css = (page: Page, expression: string) => page.evaluate(expression);

  it("declares the tokens and keeps the overlay windows transparent", async () => {
    const cases: [string, string][] = [
      ["/index.html", "rgba(0, 0, 0, 0)"],
      ["/login.html", "rgba(0, 0, 0, 0)"],
      ["/captions.html", "rgba(0, 0, 0, 0)"],
      ["/settings.html", "rgb(0, 0, 0)"],
      ["/agenda.html", "rgb(0, 0, 0)"],
      ["/sala.html", "rgb(0, 0, 0)"],
    ];
    for (const [path, background] of cases) {
      const page = await open(path, { host: false });
      await expect.poll(() => css(page, "document.getElementById('root').childElementCount")).toBe(1);
      expect(await css(page, "getComputedStyle(document.body).backgroundColor"), path).toBe(background);
      expect(await css(page, "getComputedStyle(document.documentElement).backgroundColor"), path).toBe("rgba(0, 0, 0, 0)");
      expect(await css(page, "getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()")).toBe("#76b900");
      expect(await css(page, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()")).toBe("#000");
      await page.context().close();
    }
  });

  it("shortens every animation to 0.01 ms under reduced motion", async () => {
    for (const [reduced, expected] of [[true, "1e-05s"], [false, "1s"]] as const) {
      const page = await open("/settings.html", { host: false, reducedMotion: reduced });
      const duration = await css(page, `(() => {
        const el = document.createElement("div");
        el.style.animation = "vq-ui-shake 1s infinite";
        document.body.appendChild(el);
        return getComputedStyle(el).animationDuration;
      })()`);
      expect(duration).toBe(expected);
      await page.context().close();
    }
  });
});
