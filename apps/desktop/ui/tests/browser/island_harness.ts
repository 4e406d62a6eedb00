// The built island page in Debian's Chromium with a scripted stand-in for the desktop shell's
// host object, carried over a loopback WebSocket: the test answers commands and pushes events.
import type { Browser, Page } from "playwright-core";
import { WebSocketServer, type WebSocket } from "ws";
import { launchChromium, servePages, type ServedPages, socketHostDouble } from "./served";

export type Invocation = { cmd: string; args: unknown };
// Raw bytes ({ bytes }) reach the page as a Uint8Array, as from the real bridge.
type Reply = { ok: unknown } | { bytes: number[] } | { error: string };
// A function may answer later (a promise), as a slow native side would.
export type Answer = Reply | ((args: unknown) => Reply | Promise<Reply>);

export class IslandHarness {
  invoked: Invocation[] = [];
  listened: string[] = [];
  answers: Record<string, Answer> = {};
  private pages?: ServedPages;
  private httpPort = 0;
  private wss!: WebSocketServer;
  private wsPort = 0;
  private browser!: Browser;
  // Sockets of the pages opened since the last reset. A closed page's socket lingers until the
  // server hears of it, and what it sent last may arrive after the next test began.
  private readonly sockets = new Set<WebSocket>();

  async setUp() {
    this.pages = await servePages("index.html");
    this.httpPort = this.pages.port;
    this.wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise((r) => this.wss.on("listening", r));
    this.wsPort = (this.wss.address() as { port: number }).port;
    this.wss.on("connection", (socket) => {
      this.sockets.add(socket);
      socket.on("close", () => this.sockets.delete(socket));
      socket.on("message", (data) => {
        const msg = JSON.parse(String(data));
        const current = this.sockets.has(socket);
        if (msg.kind === "invoke") {
          // A page of an earlier test neither counts nor takes this test's answers.
          if (current) this.invoked.push({ cmd: msg.cmd, args: msg.args });
          const a = (current && this.answers[msg.cmd]) || { ok: null };
          const reply = typeof a === "function" ? a(msg.args) : a;
          const send = (r: Reply) => socket.send(JSON.stringify({ id: msg.id, ...r }));
          if (reply instanceof Promise) void reply.then(send);
          else send(reply);
        } else {
          // Answered before any later push on this socket: once listed, the page hears the event.
          if (msg.kind === "listen" && current) this.listened.push(msg.event);
          socket.send(JSON.stringify({ id: msg.id, ok: null }));
        }
      });
    });
    this.browser = await launchChromium();
  }

  async tearDown() {
    await this.browser?.close();
    this.wss?.close();
    this.pages?.close();
  }

  reset(answers: Record<string, Answer>) {
    this.sockets.clear();
    this.invoked = [];
    this.listened = [];
    this.answers = { get_state: { ok: { status: "idle" } }, vbcable_status: { ok: true }, ...answers };
  }

  async closePages() {
    for (const context of this.browser.contexts()) await context.close();
  }

  async open(setUp?: (page: Page) => Promise<void>, path = "index.html"): Promise<Page> {
    const context = await this.browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(socketHostDouble(this.wsPort));
    if (setUp) await setUp(page);
    await page.goto(`http://127.0.0.1:${this.httpPort}/${path}`);
    return page;
  }

  connected = () => this.sockets.size > 0;
  // A socket being open says nothing of the page's listeners: a push waits for its listen.
  listening = (...events: string[]) => events.every((e) => this.listened.includes(e));

  push(event: string, payload: unknown) {
    for (const s of this.sockets) s.send(JSON.stringify({ kind: "event", event, payload }));
  }

  // A round trip over the page's socket: what was sent to the page before it has been taken in.
  settled = (page: Page) =>
    page.evaluate(() =>
      (
        window as unknown as { __TOLVERA_HOST__: { emit(e: string, p: unknown): Promise<unknown> } }
      ).__TOLVERA_HOST__.emit("test://settled", null),
    );

  calls = (cmd: string) => this.invoked.filter((i) => i.cmd === cmd).map((i) => i.args);
}
