// The built sign-in page in Chromium, against the local hosted-backend server; the desktop
// shell's host object is a double bound to this test through the page's own bindings.
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { deliver, drained, launchChromium, servePages, type ServedPages, exposedHostDouble } from "./served";
import { BackendServer, startBackend } from "../servers/backend";

// Conditions are awaited generously: these tests must hold on a loaded machine.
const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

const ANON_KEY = "anon-key-of-the-local-test-server";

let pages: ServedPages;
let origin = "";
let browser: Browser;
let server: BackendServer;

// What the shell holds for one page: its vault and the commands the page sent.
type Shell = { vault: Map<string, string>; links: string[]; invoked: { cmd: string; args: Record<string, unknown> }[] };
let shell: Shell;

function answer(cmd: string, args: Record<string, unknown>): unknown {
  switch (cmd) {
    case "app_info":
      return { supabaseUrl: server.url, supabaseAnonKey: ANON_KEY, webUrl: server.url, releaseBuild: true };
    case "get_settings":
      return { uiLocale: "en-US", onboardingDone: true };
    case "kv_get":
      return shell.vault.get(args.key as string) ?? null;
    case "kv_set":
      shell.vault.set(args.key as string, args.value as string);
      return null;
    case "kv_remove":
      shell.vault.delete(args.key as string);
      return null;
    case "take_deep_links":
      return shell.links.splice(0);
    default:
      return null;
  }
}

beforeAll(async () => {
  pages = await servePages("login.html");
  origin = pages.origin;
  server = await startBackend();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  pages?.close();
  await server?.close();
});

beforeEach(() => {
  shell = { vault: new Map(), links: [], invoked: [] };
  server.web.clear();
  server.received.length = 0;
});

// A failed check must not leave a page behind that keeps calling into the next test's shell.
afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

async function open(options: { host: boolean }): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  if (options.host) {
    await page.exposeFunction("__invoke", (cmd: string, args: Record<string, unknown>) => {
      shell.invoked.push({ cmd, args });
      return { ok: answer(cmd, args) };
    });
    await page.addInitScript(exposedHostDouble("login"));
  }
  await page.goto(`${origin}/login.html`);
  return page;
}

const received = (path: string) => server.received.filter((r) => r.path.startsWith(path));

describe("sign-in window, demo backend", () => {
  it("trims the address, counts down before resending, and refuses an all-zero code", async () => {
    const page = await open({ host: false });
    // Time stands still but for runFor, from before the link is sent: the seconds a loaded
    // machine spends between the checks do not count. The pause lands well ahead of the
    // page's time, which may only move forward and runs on while the request travels.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await eventually(() => page.getByTestId("demo").isVisible()).toBe(true);
    await page.getByTestId("email").fill("  ana@example.com  ");
    await page.getByTestId("send").click();
    await eventually(() => page.getByTestId("sent").textContent()).toContain("We sent a link to ana@example.com.");
    const send = page.getByTestId("send");
    await eventually(() => send.isDisabled()).toBe(true);
    await eventually(() => send.textContent()).toBe("Resend in 60 s");
    // Each second's timer is set by the effect after the second is drawn.
    await drained(page);
    await page.clock.runFor(1_000);
    await eventually(() => send.textContent()).toBe("Resend in 59 s");
    await drained(page);
    await page.clock.runFor(58_000);
    await eventually(() => send.textContent()).toBe("Resend in 1 s");
    await drained(page);
    await page.clock.runFor(1_000);
    await eventually(() => send.textContent()).toBe("Send again");
    await eventually(() => send.isDisabled()).toBe(false);

    await page.getByTestId("code").fill("000000");
    await page.getByTestId("verify").click();
    await eventually(() => page.getByTestId("error").textContent()).toBe("That code is wrong or expired.");
    await page.context().close();
  });

  it("refuses an address whose last part has one character", async () => {
    const page = await open({ host: false });
    await page.getByTestId("email").fill("ana@example.c");
    await page.getByTestId("send").click();
    await eventually(() => page.getByTestId("error").textContent()).toBe("Check the email address.");
    await page.context().close();
  });
});

describe("sign-in window, hosted backend", () => {
  it("offers the company sign-in, and sends a link without asking again once chosen", async () => {
    server.web.set("/api/auth/sso-lookup", {
      status: 200,
      body: { kind: "single", connections: [{ id: "conn-1", name: "Acme" }], orgName: "Acme", enforced: false },
    });
    const page = await open({ host: true });
    await page.getByTestId("email").fill(" it@acme.test ");
    await page.getByTestId("send").click();
    await eventually(() => page.getByTestId("sso").textContent()).toContain("Continue with Acme sign-in");
    expect(received("/api/auth/sso-lookup").map((r) => r.body)).toEqual([{ email: "it@acme.test" }]);

    await page.getByTestId("sso-link").click();
    await eventually(() => received("/auth/v1/otp").length).toBe(1);
    // The countdown starts when the page has the answer, which may be after the server logged
    // the request: the clock moves once it runs.
    await eventually(() => page.getByTestId("send").textContent()).toMatch(/^Resend in \d+ s$/);
    await drained(page);
    await page.clock.runFor(60_000);
    await eventually(() => page.getByTestId("send").isDisabled()).toBe(false);
    await page.getByTestId("send").click();
    await eventually(() => received("/auth/v1/otp").length).toBe(2);
    expect(received("/api/auth/sso-lookup")).toHaveLength(1);
    await page.context().close();
  });

  it("signs in with the e-mail code into the vault, never page storage, and reports the phase", async () => {
    const page = await open({ host: true });
    await eventually(() => shell.invoked.filter((i) => i.cmd === "set_app_phase").map((i) => i.args.phase)).toEqual(["login"]);
    await page.getByTestId("email").fill("code@example.com");
    await page.getByTestId("send").click();
    await eventually(() => server.codes.has("code@example.com")).toBe(true);
    await page.getByTestId("code").fill(server.codes.get("code@example.com")!);
    await page.getByTestId("verify").click();
    await eventually(() => shell.invoked.filter((i) => i.cmd === "set_app_phase").map((i) => i.args.phase)).toEqual([
      "login",
      "ready",
    ]);
    const runtime = shell.invoked.filter((i) => i.cmd === "set_runtime").at(-1)?.args.runtime as Record<string, unknown>;
    expect(runtime).toMatchObject({ signedIn: true, userEmail: "code@example.com" });
    const token = runtime.token as string;
    expect([...shell.vault.values()].join()).toContain(token);
    const pageStorage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(pageStorage).not.toContain(token);
    await eventually(() => shell.invoked.some((i) => i.cmd === "auth_changed")).toBe(true);
    await page.context().close();
  });

  it("hides itself when another account signs in while the island runs", async () => {
    const page = await open({ host: true });
    const signIn = async (email: string) => {
      await page.getByTestId("email").fill(email);
      await page.getByTestId("send").click();
      await eventually(() => server.codes.has(email)).toBe(true);
      await page.getByTestId("code").fill(server.codes.get(email)!);
      await page.getByTestId("verify").click();
    };
    await signIn("first@example.com");
    await eventually(() => shell.invoked.some((i) => i.cmd === "set_app_phase" && i.args.phase === "ready")).toBe(true);
    expect(shell.invoked.some((i) => i.cmd === "hide_login")).toBe(false);
    // Sending again waits for the first link's countdown.
    await page.clock.runFor(60_000);
    await signIn("second@example.com");
    await eventually(() => shell.invoked.some((i) => i.cmd === "hide_login")).toBe(true);
    // The screen starts afresh for the next account.
    await eventually(() => page.getByTestId("sent").count()).toBe(0);
    await page.context().close();
  });

  it("shows the error mapped from a failed sign-in link", async () => {
    const page = await open({ host: true });
    await eventually(() => shell.invoked.some((i) => i.cmd === "take_deep_links")).toBe(true);
    shell.links.push("tolvera://auth/callback#error_description=Email+rate+limit+exceeded");
    await deliver(page, "vq://deeplink", null);
    await eventually(() => page.getByTestId("error").textContent()).toBe("Too many attempts. Wait a minute and try again.");
    await page.context().close();
  });
});
