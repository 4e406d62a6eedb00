// The built pages over loopback and Debian's Chromium, as the page tests use them: the pages
// the build embedded (TOLVERA_PAGES_DIR) or, without them, a production build of their own.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { expect } from "vitest";

const UI = resolve(__dirname, "../..");
const CHROMIUM = process.env.TOLVERA_CHROMIUM ?? "/usr/bin/chromium";
const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

export type ServedPages = { origin: string; port: number; close(): void };

// `page` is a file the pages must have; `answer` may serve a path itself (true when it did).
export async function servePages(
  page: string,
  answer?: (path: string, res: ServerResponse) => boolean,
): Promise<ServedPages> {
  let dist = process.env.TOLVERA_PAGES_DIR ?? "";
  let scratch = "";
  if (!dist || !existsSync(join(dist, page))) {
    scratch = mkdtempSync(join(tmpdir(), "tolvera-pages-"));
    dist = scratch;
    // A production build: the pages as they ship, effects run once.
    execFileSync("npx", ["vite", "build", "--logLevel", "error", "--outDir", dist], {
      cwd: UI,
      env: { ...process.env, NODE_ENV: "production" },
    });
  }
  const http = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (answer?.(path, res)) return;
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((done) => http.listen(0, "127.0.0.1", done));
  const port = (http.address() as AddressInfo).port;
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    close() {
      http.close();
      if (scratch) rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// One script at "/t.js" and a page at "/" that loads it after `body`.
export async function serveBundle(bundle: string, body: string): Promise<ServedPages> {
  const http = createServer((req, res) => {
    if (req.url === "/t.js") return res.writeHead(200, { "Content-Type": "text/javascript" }).end(bundle);
    res
      .writeHead(200, { "Content-Type": "text/html" })
      .end(`<!doctype html>${body}<script src="/t.js"></script></body>`);
  });
  await new Promise<void>((done) => http.listen(0, "127.0.0.1", done));
  const port = (http.address() as AddressInfo).port;
  return { origin: `http://127.0.0.1:${port}`, port, close: () => http.close() };
}

// `extra` adds switches, such as the fake microphone a recorder test speaks into.
export function launchChromium(extra: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      ...extra,
    ],
  });
}

// A command answers JSON ({ ok }), raw bytes ({ bytes: number[] }) or an error ({ error }). Raw
// bytes reach a page as a Uint8Array, as the desktop shell's bridge hands them over: a page that
// only copes with arrays or plain objects fails here as it would in the program.
const answerValue = `(r) => {
    if ("error" in r) throw r.error;
    return "bytes" in r ? Uint8Array.from(r.bytes) : r.ok;
  }`;

// The desktop shell's host object for a page, carried over a loopback WebSocket to the test:
// invoke, listen and emit become messages; the test pushes events back.
export const socketHostDouble = (port: number) => `(() => {
  const answerValue = ${answerValue};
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
    try { p.resolve(answerValue(msg)); } catch (e) { p.reject(e); }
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

// The host object answered in the page through functions the test exposes: `__invoke`, and
// `__emit` when the test records emitted events; `__deliver` pushes an event to the page, which
// hears it only once `__listens` says so. `__invoke` answers as `answerValue` reads it.
export const exposedHostDouble = (label: string, emits = false) => `(() => {
  const answerValue = ${answerValue};
  const listeners = new Map(); let next = 1;
  window.__deliver = (event, payload) =>
    listeners.forEach((l, id) => { if (l.event === event) l.handler({ event, id, payload }); });
  window.__listens = (event) => [...listeners.values()].some((l) => l.event === event);
  window.__TOLVERA_HOST__ = {
    label: "${label}",
    invoke: (cmd, args) => window.__invoke(cmd, args ?? {}).then((r) => answerValue(r ?? { ok: null })),
    listen: (event, handler) => { const id = next++; listeners.set(id, { event, handler }); return Promise.resolve(id); },
    unlisten: (event, id) => { listeners.delete(id); return Promise.resolve(); },
    emit: ${emits ? "(event, payload) => window.__emit(event, payload)" : "() => Promise.resolve()"},
    emitTo: ${emits ? "(label, event, payload) => window.__emit(event, payload)" : "() => Promise.resolve()"},
  };
})();`;

// Lets a page run what it has queued, a render and the effects after it, before the test moves
// its installed clock: a timer an effect has yet to set would miss the move. A message through
// a channel of its own comes after them; timers may be faked, messages are not.
export const drained = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<void>((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done();
        channel.port2.postMessage(null);
      }),
  );

type Delivering = { __deliver(e: string, p: unknown): void; __listens(e: string): boolean };

// Waits, generously, until a page with the double above listens for every one of `events`.
export const heard = (page: Page, ...events: string[]) =>
  expect
    .poll(() => page.evaluate((es) => es.every((e) => (window as unknown as Delivering).__listens(e)), events), {
      timeout: 20_000,
      interval: 25,
    })
    .toBe(true);

// An event pushed to such a page once it listens: one pushed earlier would be lost.
export async function deliver(page: Page, event: string, payload: unknown) {
  await heard(page, event);
  await page.evaluate(([e, p]) => (window as unknown as Delivering).__deliver(e as string, p), [
    event,
    payload,
  ] as const);
}
