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

// What the shell holds for one page: its vault, its settings record, the system's language
// and the commands the page sent.
type Shell = {
  vault: Map<string, string>;
  links: string[];
  settings: Record<string, unknown>;
  systemLocale: string;
  invoked: { cmd: string; args: Record<string, unknown> }[];
};
let shell: Shell;

function answer(cmd: string, args: Record<string, unknown>): unknown {
  switch (cmd) {
    case "app_info":
      return {
        supabaseUrl: server.url,
        supabaseAnonKey: ANON_KEY,
        webUrl: server.url,
        releaseBuild: true,
        systemLocale: shell.systemLocale,
        platform: "linux",
      };
    case "get_settings":
      return shell.settings;
    case "save_settings_patch":
      Object.assign(shell.settings, args.patch);
      return shell.settings;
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
    case "virtual_audio_status":
      return { platform: "linux", micReady: true, micLabel: "Tolvera Microfone" };
    case "list_devices":
      return { systemMic: "USB Microphone", systemPhones: "USB Headset" };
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
  shell = {
    vault: new Map(),
    links: [],
    settings: { uiLocale: "en-US", onboardingDone: true },
    systemLocale: "en-US",
    invoked: [],
  };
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
const sent = (cmd: string) => shell.invoked.filter((i) => i.cmd === cmd).map((i) => i.args);

// The kit's sign-in form: the address form first, then the code form once a link went out.
function signInForm(page: Page) {
  const screen = page.getByTestId("sign-in");
  return {
    email: screen.locator("input[type=email]"),
    send: screen.locator("form").nth(0).locator("button[type=submit]"),
    code: screen.locator("#vq-code"),
    verify: screen.locator("form").nth(1).locator("button[type=submit]"),
    notices: screen.locator("[role=alert]"),
  };
}

async function signInByCode(page: Page, email: string) {
  const form = signInForm(page);
  await form.email.fill(email);
  await form.send.click();
  await eventually(() => server.codes.has(email)).toBe(true);
  await form.code.fill(server.codes.get(email)!);
  await form.verify.click();
}

describe("sign-in window, demo backend", () => {
  it("trims the address, counts down before resending, and refuses an all-zero code", async () => {
    const page = await open({ host: false });
    // Time stands still but for runFor, from before the link is sent: the seconds a loaded
    // machine spends between the checks do not count. The pause lands well ahead of the
    // page's time, which may only move forward and runs on while the request travels.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await eventually(() => page.getByTestId("demo").isVisible()).toBe(true);
    const form = signInForm(page);
    await form.email.fill("  ana@example.com  ");
    await form.send.click();
    await eventually(() => form.notices.allTextContents()).toContain(
      "We sent a link to ana@example.com. Open it on this computer or enter the code from the email below.",
    );
    const send = form.send;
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

    await form.code.fill("000000");
    await form.verify.click();
    await eventually(() => form.notices.allTextContents()).toContain("That code is wrong or expired.");
    await page.context().close();
  });

  it("refuses an address whose last part has one character", async () => {
    const page = await open({ host: false });
    const form = signInForm(page);
    await form.email.fill("ana@example.c");
    await form.send.click();
    await eventually(() => form.notices.allTextContents()).toEqual(["Check the email address."]);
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
    const form = signInForm(page);
    await form.email.fill(" it@acme.test ");
    await form.send.click();
    await eventually(() => page.getByTestId("sso").textContent()).toContain("Continue with Acme sign-in");
    expect(received("/api/auth/sso-lookup").map((r) => r.body)).toEqual([{ email: "it@acme.test" }]);

    await page.getByTestId("sso-link").click();
    await eventually(() => received("/auth/v1/otp").length).toBe(1);
    // The countdown starts when the page has the answer, which may be after the server logged
    // the request: the clock moves once it runs.
    await eventually(() => form.send.textContent()).toMatch(/^Resend in \d+ s$/);
    await drained(page);
    await page.clock.runFor(60_000);
    await eventually(() => form.send.isDisabled()).toBe(false);
    await form.send.click();
    await eventually(() => received("/auth/v1/otp").length).toBe(2);
    expect(received("/api/auth/sso-lookup")).toHaveLength(1);
    await page.context().close();
  });

  it("signs in with the e-mail code into the vault, never page storage, and reports the phase", async () => {
    const page = await open({ host: true });
    await eventually(() => shell.invoked.filter((i) => i.cmd === "set_app_phase").map((i) => i.args.phase)).toEqual([
      "login",
    ]);
    await signInByCode(page, "code@example.com");
    await eventually(() => shell.invoked.filter((i) => i.cmd === "set_app_phase").map((i) => i.args.phase)).toEqual([
      "login",
      "ready",
    ]);
    const runtime = shell.invoked.filter((i) => i.cmd === "set_runtime").at(-1)?.args.runtime as Record<
      string,
      unknown
    >;
    expect(runtime).toMatchObject({ signedIn: true, userEmail: "code@example.com" });
    const token = runtime.token as string;
    expect([...shell.vault.values()].join()).toContain(token);
    const pageStorage = await page.evaluate(
      () => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
    );
    expect(pageStorage).not.toContain(token);
    await eventually(() => shell.invoked.some((i) => i.cmd === "auth_changed")).toBe(true);
    await page.context().close();
  });

  it("hides itself when another account signs in while the island runs", async () => {
    const page = await open({ host: true });
    await signInByCode(page, "first@example.com");
    await eventually(() => shell.invoked.some((i) => i.cmd === "set_app_phase" && i.args.phase === "ready")).toBe(true);
    expect(shell.invoked.some((i) => i.cmd === "hide_login")).toBe(false);
    // Sending again waits for the first link's countdown.
    await page.clock.runFor(60_000);
    await signInByCode(page, "second@example.com");
    await eventually(() => shell.invoked.some((i) => i.cmd === "hide_login")).toBe(true);
    // The screen starts afresh for the next account.
    await eventually(() => signInForm(page).code.count()).toBe(0);
    await page.context().close();
  });

  it("shows the error mapped from a failed sign-in link", async () => {
    const page = await open({ host: true });
    await eventually(() => shell.invoked.some((i) => i.cmd === "take_deep_links")).toBe(true);
    shell.links.push("tolvera://auth/callback#error_description=Email+rate+limit+exceeded");
    await deliver(page, "vq://deeplink", null);
    await eventually(() => signInForm(page).notices.allTextContents()).toEqual([
      "Too many attempts. Wait a minute and try again.",
    ]);
    await page.context().close();
  });
});

describe("sign-in window, language", () => {
  const lastTray = () => sent("set_tray_texts").at(-1)?.texts as Record<string, string> | undefined;
  const documentLanguage = (page: Page) =>
    page.evaluate(() => `${document.documentElement.lang} ${document.documentElement.dir}`);

  it("follows the system's language until one is chosen, and gives the tray its texts in it", async () => {
    shell.settings = { uiLocale: "", onboardingDone: true };
    shell.systemLocale = "pt_BR.UTF-8";
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("sign-in").locator("h1").textContent()).toBe("Entre no Tolvera");
    expect(await documentLanguage(page)).toBe("pt-BR ltr");
    await eventually(() => lastTray()?.on).toBe("Traduzir");
    // The placeholders travel unfilled: native code fills them.
    expect(lastTray()).toMatchObject({
      quit: "Sair do Tolvera",
      tooltipAlert: "Tolvera — atenção: {msg}",
      tooltipRoom: "Tolvera — em reunião · {name}",
    });

    // A table loaded on demand reaches the tray too, not the English it reads meanwhile.
    await deliver(page, "vq://settings", { uiLocale: "ar", onboardingDone: true });
    await eventually(() => lastTray()?.on).toBe("ترجمة");
    await eventually(() => documentLanguage(page)).toBe("ar rtl");

    await deliver(page, "vq://settings", { uiLocale: "en-US", onboardingDone: true });
    await eventually(() => lastTray()?.on).toBe("Translate");
    expect(await documentLanguage(page)).toBe("en-US ltr");
    await eventually(() => page.getByTestId("sign-in").locator("h1").textContent()).toBe("Sign in to Tolvera");
    await page.context().close();
  });
});

describe("sign-in window, first run", () => {
  const phases = () => sent("set_app_phase").map((a) => a.phase);

  it("shows the languages step after the first sign-in; skipping lands ready, and running setup again comes back", async () => {
    shell.settings = {
      uiLocale: "",
      onboardingDone: false,
      onboardingSkipped: false,
      tourState: "",
      myLang: "",
      targetLang: "en",
    };
    shell.systemLocale = "pt-BR";
    const page = await open({ host: true });
    await signInByCode(page, "new@example.com");
    await eventually(phases).toEqual(["login", "onboarding"]);
    const wizard = page.getByTestId("onboarding");
    await eventually(() => wizard.locator("h1").textContent()).toBe("Suas línguas");
    expect(await page.getByTestId("onb-mine").getAttribute("data-code")).toBe("pt");
    expect(await wizard.getByText("Conectado como new@example.com").count()).toBe(1);

    // Asked first; going on with the setup keeps it.
    await page.getByTestId("onb-skip").click();
    await page.getByRole("button", { name: "Continuar configuração" }).click();
    await eventually(() => page.getByTestId("onb-skip-dialog").count()).toBe(0);
    await page.getByTestId("onb-skip").click();
    await page.getByTestId("onb-skip-confirm").click();
    await eventually(phases).toEqual(["login", "onboarding", "ready"]);
    await eventually(() => sent("save_settings_patch").at(-1)?.patch).toEqual({
      onboardingDone: true,
      onboardingSkipped: true,
      tourState: "pending",
    });

    // "Run again" in the settings window clears the flag; this window takes the setup back.
    shell.settings.onboardingDone = false;
    await deliver(page, "vq://settings", { ...shell.settings });
    await eventually(phases).toEqual(["login", "onboarding", "ready", "onboarding"]);
    await page.getByTestId("onb-swap").click();
    // Every step leads on: the test step's quiet skip included.
    for (const step of ["languages", "sound", "voice", "test"]) {
      await eventually(() => wizard.getAttribute("data-step")).toBe(step);
      await page.getByTestId("onb-next").click();
    }
    await eventually(() => wizard.getAttribute("data-step")).toBe("call");
    await page.getByTestId("onb-finish").click();
    await eventually(phases).toEqual(["login", "onboarding", "ready", "onboarding", "ready"]);
    const patches = sent("save_settings_patch").map((a) => a.patch);
    expect(Object.assign({}, ...patches.slice(1))).toMatchObject({
      onboardingDone: true,
      onboardingSkipped: false,
      myLang: "en",
      targetLang: "pt",
    });
    await page.context().close();
  });
});

describe("sign-in window, Google", () => {
  it("gives up waiting for the browser after 180 s, not before", async () => {
    const page = await open({ host: true });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await eventually(() => sent("open_url").length).toBe(1);
    await eventually(() => page.getByTestId("google-wait").isVisible()).toBe(true);
    await drained(page);
    await page.clock.runFor(179_000);
    await drained(page);
    expect(await page.getByTestId("google-wait").isVisible()).toBe(true);
    await page.clock.runFor(1_000);
    await eventually(() => signInForm(page).notices.allTextContents()).toEqual([
      "Signing in took too long. Try again.",
    ]);
    expect(await page.getByTestId("google-wait").count()).toBe(0);
    await page.context().close();
  });
});
