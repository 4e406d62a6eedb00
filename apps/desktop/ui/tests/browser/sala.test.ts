// The built rooms window in Chromium, signed in against the local hosted-backend server; the
// desktop shell's host object is a double bound to this test through the page's own bindings.
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BackendServer, startBackend } from "../servers/backend";
import { deliver, drained, heard, launchChromium, servePages, type ServedPages, exposedHostDouble } from "./served";

// Conditions are awaited generously: these tests must hold on a loaded machine.
const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

const ANON_KEY = "anon-key-of-the-local-test-server";
const EMAIL = "ana@example.com";

let pages: ServedPages;
let origin = "";
let browser: Browser;
let server: BackendServer;

type Shell = {
  vault: Map<string, string>;
  invoked: { cmd: string; args: Record<string, unknown> }[];
  emitted: { event: string; payload: unknown }[];
  answers: Record<string, unknown>;
  // Holds the shell's answer about the app, and with it the session, until released.
  appInfoGate?: Promise<void>;
};
let shell: Shell;

function answer(cmd: string, args: Record<string, unknown>): unknown {
  if (cmd in shell.answers) return shell.answers[cmd];
  switch (cmd) {
    case "app_info":
      return { supabaseUrl: server.url, supabaseAnonKey: ANON_KEY, webUrl: server.url, releaseBuild: true };
    case "get_settings":
      return { uiLocale: "en-US", myLang: "pt" };
    case "get_state":
      return { status: "idle" };
    case "kv_get":
      return shell.vault.get(args.key as string) ?? null;
    case "kv_set":
      shell.vault.set(args.key as string, args.value as string);
      return null;
    case "kv_remove":
      shell.vault.delete(args.key as string);
      return null;
    case "new_sala_id":
      return "new-call-room";
    case "start_sala":
      return { status: "starting" };
    default:
      return null;
  }
}

beforeAll(async () => {
  pages = await servePages("sala.html");
  origin = pages.origin;
  server = await startBackend();
  const account = server.addAccount(EMAIL);
  server.rows.vq_profiles = [{ id: account.id, display_name: "Ana Lima", email: EMAIL }];
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  pages?.close();
  await server?.close();
});

beforeEach(() => {
  // The hosted client keeps its session under a key made from the server's host name.
  const session = JSON.stringify(server.sessionFor(EMAIL));
  shell = { vault: new Map([["sb-127-auth-token", session]]), invoked: [], emitted: [], answers: {} };
  server.web.clear();
  server.received.length = 0;
  server.roomTable.clear();
});

afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

async function load(query = "", init = ""): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.exposeFunction("__invoke", async (cmd: string, args: Record<string, unknown>) => {
    shell.invoked.push({ cmd, args });
    if (cmd === "app_info" && shell.appInfoGate) await shell.appInfoGate;
    return { ok: answer(cmd, args) };
  });
  await page.exposeFunction("__emit", (event: string, payload: unknown) => void shell.emitted.push({ event, payload }));
  await page.addInitScript(exposedHostDouble("sala", true));
  if (init) await page.addInitScript(init);
  await page.goto(`${origin}/sala.html${query}`);
  return page;
}

async function open(query = "", init = "", startText = "Start"): Promise<Page> {
  const page = await load(query, init);
  // Signed in: the start button offers to start, not to sign in.
  await eventually(() => page.locator("[data-start]").textContent()).toBe(startText);
  // It does so before the account is known too: the account is read once its profile is asked
  // for, and the page has drawn it once it has run what it queued.
  await eventually(() => received("GET", "/rest/v1/vq_profiles").length).toBeGreaterThan(0);
  await drained(page);
  return page;
}

const calls = (cmd: string) => shell.invoked.filter((i) => i.cmd === cmd);
const received = (method: string, path: string) =>
  server.received.filter((r) => r.method === method && r.path.startsWith(path));

describe("rooms window", () => {
  it("a panel event without payload opens a meeting entry; a pasted link joins with the card's hear language", async () => {
    const page = await open("?kind=call&mode=join");
    await deliver(page, "vq://panel-open", null);
    await eventually(() => page.locator('[role="radio"][aria-checked="true"]').first().textContent()).toContain(
      "In the video call",
    );

    const code = page.locator("[data-code]");
    await code.fill("ab");
    await eventually(() => page.locator("[data-code-error]").textContent()).toBe("Invalid meeting link.");
    expect(await page.locator("[data-join]").isDisabled()).toBe(true);
    await code.fill("");
    expect(await page.locator("[data-code-error]").count()).toBe(0);

    await code.fill("tolvera://sala/abc-defg-hij?hear=es");
    await page.locator("[data-join]").click();
    await eventually(() => calls("start_sala").length).toBe(1);
    expect(calls("start_sala")[0].args.join).toEqual({
      room: "abc-defg-hij",
      speaks: "pt",
      hears: "pt",
      displayName: "Ana Lima",
      role: "participant",
      callVoice: "auto",
      owner: false,
    });
    // The venue was asked without a token; no other room request was made.
    expect(received("GET", "/api/translate/rooms/abc-defg-hij").map((r) => r.auth)).toEqual([""]);
    await eventually(() => calls("plugin:window|hide").length).toBe(1);
    // Shown again without parameters, it offers a fresh entry.
    await deliver(page, "window://focus", true);
    await eventually(() => page.locator("[data-meet-entry]").count()).toBe(1);
  });

  it("takes the entry the island left before this page listened; a focus after a panel event keeps that event's entry", async () => {
    const entry = { kind: "call", mode: "join", room: "abcd-efgh", hear: "es", speak: "", invalid: false };
    const left = JSON.stringify({ at: Date.now(), entry });
    const page = await open(
      "",
      `localStorage.getItem("vq.sala.handoff.seen") || (localStorage.setItem("vq.sala.handoff", ${JSON.stringify(left)}), localStorage.setItem("vq.sala.handoff.seen", "1"))`,
    );
    await eventually(() => page.locator("[data-code]").inputValue()).toBe("abcd-efgh");
    expect(await page.locator("[data-join]").isDisabled()).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("vq.sala.handoff"))).toBeNull();

    // Closed, then shown again by the island: the window's focus may come after the entry.
    await page.getByRole("button", { name: "Cancel" }).first().click();
    await eventually(() => calls("plugin:window|hide").length).toBe(1);
    await heard(page, "vq://panel-open", "window://focus");
    await page.evaluate(() => {
      const w = window as unknown as { __deliver: (e: string, p: unknown) => void };
      w.__deliver("vq://panel-open", { kind: "call", mode: "join", room: "qqqq-rrrr" });
      w.__deliver("window://focus", true);
    });
    await eventually(() => page.locator("[data-code]").inputValue()).toBe("qqqq-rrrr");
    await eventually(() => page.locator("[data-meet-entry]").count()).toBe(1);
    expect(await page.locator("[data-code]").inputValue()).toBe("qqqq-rrrr");
  });

  it("a code entered before the session is known joins once it is, after asking the room's venue", async () => {
    let release = () => {};
    shell.appInfoGate = new Promise<void>((go) => (release = go));
    const page = await load("?kind=call&mode=join&room=abc-defg-hij");
    await eventually(() => page.locator("[data-code]").inputValue()).toBe("abc-defg-hij");
    await page.locator("[data-code]").press("Enter");
    await drained(page);
    expect(calls("start_sala")).toEqual([]);

    release();
    await eventually(() => calls("start_sala").length).toBe(1);
    expect(received("GET", "/api/translate/rooms/abc-defg-hij")).toHaveLength(1);
    expect(calls("start_sala")[0].args.join).toMatchObject({ room: "abc-defg-hij" });
  });

  it("an invalid link's entry shows the error at once; listen-only hides the speak field and joins as listener", async () => {
    const page = await open("?kind=call&mode=join");
    expect(await page.locator("[data-code-error]").count()).toBe(0);
    await deliver(page, "vq://panel-open", { kind: "call", mode: "join", invalid: true });
    await eventually(() => page.locator("[data-code-error]").count()).toBe(1);
    await deliver(page, "vq://panel-open", { kind: "call", mode: "join", room: "abcd-efgh", hear: "es" });
    await eventually(() => page.locator("[data-code-error]").count()).toBe(0);
    expect(await page.locator("[data-speak-field]").count()).toBe(1);
    await page.locator("[data-listen-only]").check();
    expect(await page.locator("[data-speak-field]").count()).toBe(0);
    await page.locator("[data-join]").click();
    await eventually(() => calls("start_sala").map((c) => c.args.join as { role: string; hears: string })).toEqual([
      expect.objectContaining({ role: "listener", hears: "es", room: "abcd-efgh" }),
    ]);
  });

  it("creating a call room registers it and starts it as its owner", async () => {
    const page = await open("?kind=call");
    await page.getByRole("radio", { name: "Anyone with the link" }).click();
    await page.locator("[data-listen-only]").count();
    await page.locator("[data-start]").click();
    await eventually(() => calls("start_sala").length).toBe(1);
    expect(received("POST", "/api/translate/rooms").map((r) => r.body)).toEqual([
      expect.objectContaining({ id: "new-call-room", visibility: "public", active: true, name: "Ana Lima" }),
    ]);
    expect(calls("start_sala")[0].args.join).toMatchObject({ room: "new-call-room", owner: true, role: "participant" });
    const order = shell.invoked.map((i) => i.cmd).filter((c) => c === "new_sala_id" || c === "start_sala");
    expect(order).toEqual(["new_sala_id", "start_sala"]);
  });

  it("a refused registration shows the error and keeps the card", async () => {
    server.web.set("/api/translate/rooms", { status: 403, body: { error: "room_limit" } });
    const page = await open("?kind=call");
    await page.locator("[data-start]").click();
    await eventually(() => page.locator("[data-entry-error]").textContent()).toBe(
      "Could not create the meeting. Try again.",
    );
    expect(calls("start_sala")).toEqual([]);
    expect(calls("plugin:window|hide")).toEqual([]);
  });

  it("a video meeting is created, handed off and opened in the meeting window", async () => {
    const page = await open();
    await page.locator("[data-start]").click();
    await eventually(() => calls("open_meeting").length).toBe(1);
    const id = [...server.roomTable.keys()][0];
    expect(received("POST", "/api/desktop/handoff").map((r) => r.body)).toEqual([
      { next: `/${id}?embed=app`, target: "rooms" },
    ]);
    expect(calls("open_meeting")[0].args).toEqual({
      room: id,
      url: `${server.url}/handoff?next=${encodeURIComponent(`/${id}?embed=app`)}&target=rooms`,
    });
    await eventually(() => calls("plugin:window|hide").length).toBe(1);
  });

  it("an empty own language is the system's speech language, as the session's", async () => {
    shell.answers.get_settings = { uiLocale: "en-US", myLang: "" };
    shell.answers.app_info = {
      supabaseUrl: server.url,
      supabaseAnonKey: ANON_KEY,
      webUrl: server.url,
      releaseBuild: true,
      systemLocale: "de-DE",
      systemLang: "de",
    };
    const page = await open();
    await eventually(() => page.locator("[data-meet-entry]").textContent()).toContain(
      "You speak German and hear German",
    );
  });

  it("its title names the window in the interface language, also in a locale whose table loads later", async () => {
    shell.answers.get_settings = { uiLocale: "fr", myLang: "pt" };
    await open("", "", "Démarrer");
    await eventually(() => calls("plugin:window|set_title").at(-1)?.args.title).toBe("Réunions — Tolvera");
  });

  it("a hand-off refused as HTTP 401 without renewal: session toast, sign-in window, no meeting window", async () => {
    server.web.set("/api/desktop/handoff", { status: 401, body: {} });
    const page = await open();
    server.forgetRefreshTokens();
    await page.locator("[data-start]").click();
    await eventually(() => calls("show_login").length).toBe(1);
    expect(shell.emitted).toContainEqual({ event: "vq://toast", payload: "Opening the meeting…" });
    expect(calls("open_meeting")).toEqual([]);
    expect(await page.locator("[data-meet-entry]").count()).toBe(1);
  });
});
