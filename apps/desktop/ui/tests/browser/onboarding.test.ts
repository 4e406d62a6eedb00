// The onboarding wizard in Chromium, in the sign-in window's built page: the native side is a
// scripted double that records what the page asked and answers as the commands do.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BackendServer, startBackend } from "../servers/backend";
import { drained, exposedHostDouble, launchChromium, servePages, type ServedPages } from "./served";

const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

// Where the screenshots of every step go, to be looked at.
const SHOTS = process.env.TOLVERA_SHOTS_DIR ?? resolve(__dirname, "../../../../../build/onboarding-shots");

type Answer = { ok: unknown } | { error: string };
type Native = {
  settings: Record<string, unknown>;
  systemLocale: string;
  forcePhase: string;
  devices: Record<string, unknown>;
  vmic: Record<string, unknown>;
  cable: boolean;
  voice: boolean[];
  state: Record<string, unknown>;
  testStatus: Record<string, unknown>;
  answers: Record<string, Answer>;
  invoked: { cmd: string; args: Record<string, unknown> }[];
};
let native: Native;

function answer(cmd: string, args: Record<string, unknown>): Answer {
  if (native.answers[cmd]) return native.answers[cmd];
  switch (cmd) {
    case "app_info":
      return {
        ok: {
          supabaseUrl: server.url,
          supabaseAnonKey: "anon-key-of-the-local-test-server",
          webUrl: server.url,
          releaseBuild: true,
          systemLocale: native.systemLocale,
          platform: "linux",
          forcePhase: native.forcePhase,
        },
      };
    case "get_settings":
      return { ok: native.settings };
    case "save_settings_patch":
      Object.assign(native.settings, args.patch);
      return { ok: native.settings };
    case "list_devices":
      return { ok: native.devices };
    case "virtual_audio_status":
      return { ok: native.vmic };
    case "vbcable_status":
      return { ok: native.cable };
    case "probe_input":
      return { ok: 9000 };
    case "calib_start":
      return { ok: { device: "USB Microphone", raw: false, engineRunning: false } };
    case "calib_status":
      return {
        ok: {
          recording: true,
          elapsedS: 1,
          level: 0.5,
          levelDb: -20,
          peakDb: -12,
          clip: false,
          voice: native.voice.shift() ?? false,
          reading: null,
        },
      };
    case "calib_end":
      return {
        ok: {
          idx: args.idx,
          durationS: 2.4,
          speechS: 1.9,
          voiceDb: -20,
          noiseDb: -60,
          verdict: "good",
          blocksDb: [-30, -20, -18, -40],
        },
      };
    case "get_state":
      return { ok: native.state };
    case "first_test_status":
      return { ok: native.testStatus };
    case "first_test_vmic":
      return { ok: true };
    default:
      return { ok: null };
  }
}

let pages: ServedPages;
let browser: Browser;
let server: BackendServer;

beforeAll(async () => {
  pages = await servePages("login.html");
  server = await startBackend();
  browser = await launchChromium();
  mkdirSync(SHOTS, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  pages?.close();
  await server?.close();
});

beforeEach(() => {
  native = {
    settings: { uiLocale: "", onboardingDone: false, myLang: "", targetLang: "" },
    systemLocale: "en-US",
    forcePhase: "onboarding:1",
    devices: { systemMic: "USB Microphone", systemPhones: "USB Headset" },
    vmic: { platform: "linux", micReady: true, micLabel: "Tolvera Microfone", driver: false },
    cable: true,
    voice: [],
    state: { status: "idle" },
    testStatus: { active: false, playing: false, voiceS: 0 },
    answers: {},
    invoked: [],
  };
});

afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

async function open(step = 1, locale = "en-US"): Promise<Page> {
  native.forcePhase = `onboarding:${step}`;
  native.systemLocale = locale;
  const context = await browser.newContext({ viewport: { width: 600, height: 680 } });
  const page = await context.newPage();
  await page.clock.install();
  await page.exposeFunction("__invoke", (cmd: string, args: Record<string, unknown>) => {
    native.invoked.push({ cmd, args });
    return answer(cmd, args);
  });
  await page.addInitScript(exposedHostDouble("login"));
  await page.goto(`${pages.origin}/login.html`);
  await eventually(() => page.getByTestId("onboarding").count()).toBe(1);
  return page;
}

const sent = (cmd: string) => native.invoked.filter((i) => i.cmd === cmd);
const wizardStep = (page: Page) => page.getByTestId("onboarding").getAttribute("data-step");
const next = (page: Page) => page.getByTestId("onb-next");

// Nothing on the page reads as a text key, and nothing runs out of the window sideways.
async function looksRight(page: Page, name: string) {
  await drained(page);
  const text = await page.locator("body").innerText();
  expect(text, name).not.toMatch(/\b(onb|calib|audio|recorder|vmic|take|meter|legal|account)\.[a-zA-Z.]+/);
  const overflow = await page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
  );
  expect(overflow, name).toBeLessThanOrEqual(0);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

describe("onboarding wizard, as a user walks it", () => {
  it.each([
    ["pt-BR", "Suas línguas"],
    ["en-US", "Your languages"],
    ["ar", null],
  ])("every step in %s has a way on and back", async (locale, firstTitle) => {
    const page = await open(1, locale);
    if (firstTitle) await eventually(() => page.locator("h1").textContent()).toBe(firstTitle);
    if (locale === "ar") expect(await page.evaluate(() => document.documentElement.dir)).toBe("rtl");
    expect(await page.getByTestId("onb-back").count()).toBe(0);
    await looksRight(page, `${locale}-1-languages`);
    await next(page).click();
    await eventually(() => wizardStep(page)).toBe("sound");
    await eventually(() => page.getByTestId("onb-vmic").locator("[data-ok]").count()).toBe(1);
    await looksRight(page, `${locale}-2-sound`);
    await next(page).click();
    await eventually(() => wizardStep(page)).toBe("voice");
    await looksRight(page, `${locale}-3-voice`);

    // The recorder replaces the footer; its cancel is the way back.
    await page.getByTestId("onb-voice-record").click();
    await eventually(() => page.getByTestId("calib-intro").count()).toBe(1);
    await looksRight(page, `${locale}-3-calib-intro`);
    await page.getByTestId("calib-start").click();
    await eventually(() => page.getByTestId("calib-recording").count()).toBe(1);
    await looksRight(page, `${locale}-3-calib-recording`);
    await page.getByTestId("calib-cancel").click();
    await eventually(() => page.getByTestId("onb-voice-record").count()).toBe(1);
    expect(sent("calib_cancel").length).toBeGreaterThanOrEqual(1);

    await next(page).click();
    await eventually(() => wizardStep(page)).toBe("test");
    await looksRight(page, `${locale}-4-test`);
    await next(page).click();
    await eventually(() => wizardStep(page)).toBe("call");
    await looksRight(page, `${locale}-5-call`);
    // And back again, step by step, to the first.
    for (const step of ["test", "voice", "sound", "languages"]) {
      await page.getByTestId("onb-back").click();
      await eventually(() => wizardStep(page)).toBe(step);
    }
    expect(sent("first_test_stop").length).toBeGreaterThanOrEqual(1);
  });
});
