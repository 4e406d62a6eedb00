// The built pages in Debian's Chromium, with the desktop shell's host object replaced by a
// scripted double that talks to the test over a loopback WebSocket.
import { resolve } from "node:path";
import { build } from "esbuild";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { WebSocketServer, type WebSocket } from "ws";
import { launchChromium, servePages, type ServedPages, socketHostDouble } from "./served";

const UI = resolve(__dirname, "../..");

type Invocation = { cmd: string; args: unknown };
let pages: ServedPages;
let httpPort = 0;
let wss: WebSocketServer;
let wsPort = 0;
let browser: Browser;
let bridgeBundle = "";
let invoked: Invocation[] = [];
let emitted: { event: string; payload: unknown }[] = [];
let listened: string[] = [];
let answers: Record<string, { ok: unknown } | { error: string }> = {};
// Sockets of this test's pages. A closed page's socket lingers until the server hears of it,
// and what it sent last may arrive after the next test began.
const sockets = new Set<WebSocket>();

function pushEvent(event: string, payload: unknown) {
  for (const s of sockets) s.send(JSON.stringify({ kind: "event", event, payload }));
}

beforeAll(async () => {
  const bundled = await build({
    stdin: {
      contents: 'import * as b from "./src/runtime/bridge"; window.bridge = b;',
      resolveDir: UI,
      loader: "ts",
    },
    bundle: true,
    write: false,
    format: "iife",
  });
  bridgeBundle = bundled.outputFiles[0].text;

  pages = await servePages("index.html", (path, res) => {
    if (path !== "/blank.html") return false;
    res.writeHead(200, { "Content-Type": "text/html" }).end("");
    return true;
  });
  httpPort = pages.port;

  wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((r) => wss.on("listening", r));
  wsPort = (wss.address() as { port: number }).port;
  wss.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("message", (data) => {
      const msg = JSON.parse(String(data));
      if (!sockets.has(socket)) {
        socket.send(JSON.stringify({ id: msg.id, ok: null }));
      } else if (msg.kind === "invoke") {
        invoked.push({ cmd: msg.cmd, args: msg.args });
        const answer = answers[msg.cmd] ?? { ok: null };
        socket.send(JSON.stringify({ id: msg.id, ...answer }));
      } else {
        // Answered before any later push on this socket: once listed, the page hears the event.
        if (msg.kind === "listen") listened.push(msg.event);
        if (msg.kind === "emit") {
          emitted.push({ event: msg.event, payload: msg.payload });
          pushEvent(msg.event, msg.payload);
        }
        socket.send(JSON.stringify({ id: msg.id, ok: null }));
      }
    });
  });

  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  wss?.close();
  pages?.close();
});

beforeEach(() => {
  sockets.clear();
  invoked = [];
  emitted = [];
  listened = [];
  answers = { get_state: { ok: { status: "idle" } } };
});

async function open(path: string, options: { host?: boolean; reducedMotion?: boolean } = {}): Promise<Page> {
  const context = await browser.newContext({ reducedMotion: options.reducedMotion ? "reduce" : "no-preference" });
  const page = await context.newPage();
  if (options.host !== false) await page.addInitScript(socketHostDouble(wsPort));
  await page.goto(`http://127.0.0.1:${httpPort}${path}`);
  return page;
}

// What the island page may call on its own, before the user does anything.
const ISLAND_COMMANDS = new Set([
  "get_state",
  "get_settings",
  "app_info",
  "kv_get",
  "set_bar_size",
  "set_bar_hit_rects",
  "set_tray_tone",
  "set_caption_layout",
  "vbcable_status",
  "check_devices",
  "take_deep_links",
  "auth_changed",
  "set_runtime",
  "meeting_status",
  "dock_state",
  "call_detect",
  "notifications_update",
  "take_sala_links",
  "plugin:window|current_monitor",
  "plugin:window|outer_position",
  "vcam_status",
  // what the program drew over the page before it, cleared
  "set_pill_captions",
  "set_pill_caption_slot",
  "set_pill_timer",
]);

// Generous waits: the machine may be busy; a poll ends as soon as its condition holds.
const WAIT = { timeout: 20_000, interval: 25 };
const calls = (cmd: string) => invoked.filter((i) => i.cmd === cmd);
// A socket being open says nothing of the page's listeners: a push waits for its listen.
const listening = (...events: string[]) => events.every((e) => listened.includes(e));

// A failed check must not leave a page behind that keeps polling into the next test.
afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

describe("island page", () => {
  it("shows the state it asked for and follows the native state event", async () => {
    const page = await open("/index.html");
    const status = page.getByTestId("engine-status");
    // "idle" is also what the page shows before any answer, so the ask is awaited on its own.
    await expect
      .poll(() => invoked.some((i) => i.cmd === "get_state" && JSON.stringify(i.args) === "{}"), WAIT)
      .toBe(true);
    await expect.poll(() => status.textContent(), WAIT).toBe("idle");
    expect(invoked.filter((i) => !ISLAND_COMMANDS.has(i.cmd))).toEqual([]);
    await expect.poll(() => listening("vq://state"), WAIT).toBe(true);
    // The native side answers polls with the state it announced.
    answers.get_state = { ok: { status: "running" } };
    pushEvent("vq://state", { status: "running" });
    await expect.poll(() => status.textContent(), WAIT).toBe("running");
  });

  it("outside the shell invokes nothing and shows preview data", async () => {
    const page = await open("/index.html", { host: false });
    await expect.poll(() => page.getByTestId("engine-status").textContent(), WAIT).toBe("idle");
    expect(invoked).toEqual([]);
  });
});

describe("island in use", () => {
  beforeEach(() => {
    answers.get_settings = {
      ok: { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island" },
    };
    answers.start_translation = { ok: { status: "starting" } };
    answers.stop_translation = { ok: { status: "idle" } };
    answers.vbcable_status = { ok: true };
  });

  it("power starts a run, captions go out as plain text, power stops it", async () => {
    const page = await open("/index.html");
    const power = page.locator("[data-power]");
    await expect.poll(() => power.textContent(), WAIT).toContain("Start");
    await expect.poll(() => power.isEnabled(), WAIT).toBe(true);
    await expect.poll(() => listening("vq://state", "vq://session", "vq://event"), WAIT).toBe(true);
    // The page reads the state once it listens: asked after the answer below, it would find the
    // run starting before the press, and the busy button would refuse the press.
    await expect.poll(() => calls("get_state").length, WAIT).toBeGreaterThan(0);
    // The native side answers polls with the state it announced.
    answers.get_state = { ok: { status: "starting" } };
    await power.click();
    await expect.poll(() => calls("start_translation").length, WAIT).toBe(1);
    await expect.poll(() => page.getByTestId("engine-status").textContent(), WAIT).toBe("starting");
    answers.get_state = { ok: { status: "running" } };
    pushEvent("vq://state", { status: "running" });
    await expect.poll(() => page.getByTestId("engine-status").textContent(), WAIT).toBe("running");
    pushEvent("vq://session", { direction: "out", state: "ready", src: "pt", dst: "en" });
    pushEvent("vq://event", {
      direction: "out",
      event: { type: "sentence", seq: 1, src: "<b>olá</b> <img src=x onerror=alert(1)>", dst: "hello" },
    });
    // The pill's captions go to the program as text, which it lays out as text.
    const pill = () => (calls("set_pill_captions").at(-1)?.args as { pair?: { src?: string } } | undefined)?.pair;
    await expect.poll(() => pill()?.src, WAIT).toBe("<b>olá</b> <img src=x onerror=alert(1)>");
    expect(await page.locator("[data-island] b, img[src=x]").count()).toBe(0);
    await expect.poll(() => power.getAttribute("data-power"), WAIT).toMatch(/^(live|voice)$/);
    await power.click();
    await expect.poll(() => calls("stop_translation").length, WAIT).toBe(1);
    await page.context().close();
  });

  it("asks for a window that holds it, sends its rectangles and hides on Escape", async () => {
    const page = await open("/index.html");
    await expect.poll(() => calls("set_bar_size").length, WAIT).toBeGreaterThan(0);
    const size = calls("set_bar_size").at(-1)?.args as { width: number; height: number };
    expect(size.width).toBeGreaterThanOrEqual(126 + 64);
    expect(size.height).toBeGreaterThanOrEqual(37 + 64);
    await expect.poll(() => calls("set_bar_hit_rects").length, WAIT).toBeGreaterThan(0);
    const rects = (calls("set_bar_hit_rects").at(-1)?.args as { rects: unknown[] }).rects;
    expect(rects.length).toBeGreaterThan(0);
    await page.keyboard.press("Escape");
    await expect.poll(() => calls("hide_bar").length, WAIT).toBe(1);
    await page.context().close();
  });

  it("the caption button cycles the mode and saves it", async () => {
    const page = await open("/index.html");
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await page.locator("[data-phase-dot]").click();
    const button = page.locator("[data-caption-mode]");
    await expect.poll(() => button.count(), WAIT).toBe(1);
    expect(await button.getAttribute("title")).toBe("In the island · Next place");
    await button.hover();
    await button.click();
    // The button under the pointer now names the new place, and the menu button says it is one.
    await expect.poll(() => button.getAttribute("title"), WAIT).toBe("On the left · Next place");
    expect(await page.locator("[data-close-menu-button]").getAttribute("title")).toBe("More options");
    await expect
      .poll(() => calls("save_settings_patch").map((c) => c.args), WAIT)
      .toContainEqual({ patch: { captionMode: "left" } });
    await expect.poll(() => calls("set_caption_layout").map((c) => c.args), WAIT).toContainEqual({ mode: "left" });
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
      return n.openUrl("ftp://x").then(
        () => "resolved",
        (e: unknown) => e,
      );
    });
    expect(result).toBe("only http(s) urls");
    expect(invoked).toEqual([
      { cmd: "open_window", args: { kind: "agenda", params: null } },
      {
        cmd: "set_original_mode",
        args: { hearOriginal: true, originalBed: false, originalBedLevel: null, captionLevel: null },
      },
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
    await expect
      .poll(() => page.evaluate(() => (window as any).seen.length), { timeout: 20_000, interval: 25 })
      .toBe(3);
    await page.evaluate(() => (window as any).stopLog());
    pushEvent("vq://log", "b");
    pushEvent("vq://mic-reopened", { device: "USB" });
    await expect
      .poll(() => page.evaluate(() => (window as any).seen.length), { timeout: 20_000, interval: 25 })
      .toBe(4);
    expect(await page.evaluate(() => (window as any).seen)).toEqual([
      ["toast", "x"],
      ["mic", ""],
      ["log", "a"],
      ["mic", "USB"],
    ]);
    expect(emitted).toEqual([{ event: "vq://toast", payload: "x" }]);
    expect(invoked).toEqual([]);
    await page.context().close();
  });

  it("without the host object reports no shell and rejects at once", async () => {
    const page = await withBridge(false);
    const result = await page.evaluate(async () => {
      const b = (window as any).bridge;
      const outcome = await b.nativeCommands.getState().then(
        () => "resolved",
        () => "rejected",
      );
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
      ["/settings.html", "rgb(0, 0, 0)"],
      ["/agenda.html", "rgb(0, 0, 0)"],
      ["/sala.html", "rgb(0, 0, 0)"],
    ];
    for (const [path, background] of cases) {
      const page = await open(path, { host: false });
      await expect
        .poll(() => css(page, "document.getElementById('root').childElementCount"), { timeout: 20_000, interval: 25 })
        .toBe(1);
      expect(await css(page, "getComputedStyle(document.body).backgroundColor"), path).toBe(background);
      expect(await css(page, "getComputedStyle(document.documentElement).backgroundColor"), path).toBe(
        "rgba(0, 0, 0, 0)",
      );
      expect(await css(page, "getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()")).toBe(
        "#76b900",
      );
      expect(await css(page, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()")).toBe(
        "#000",
      );
      await page.context().close();
    }
  });

  it("shortens every animation to 0.01 ms under reduced motion", async () => {
    for (const [reduced, expected] of [
      [true, "1e-05s"],
      [false, "1s"],
    ] as const) {
      const page = await open("/settings.html", { host: false, reducedMotion: reduced });
      const duration = await css(
        page,
        `(() => {
        const el = document.createElement("div");
        el.style.animation = "vq-ui-shake 1s infinite";
        document.body.appendChild(el);
        return getComputedStyle(el).animationDuration;
      })()`,
      );
      expect(duration).toBe(expected);
      await page.context().close();
    }
  });
});
