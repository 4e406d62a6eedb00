// The onboarding wizard in Chromium, in the sign-in window's built page: the native side is a
// scripted double that records what the page asked and answers as the commands do.
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BackendServer, startBackend } from "../servers/backend";
import { deliver, drained, exposedHostDouble, heard, launchChromium, servePages, type ServedPages } from "./served";
import { saveShot } from "./shots";

const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

type Answer = { ok: unknown } | { error: string } | { bytes: number[] };
type Take = { durationS: number; speechS: number };
type Native = {
  settings: Record<string, unknown>;
  systemLocale: string;
  forcePhase: string;
  vault: Map<string, string>;
  devices: Record<string, unknown>;
  vmic: Record<string, unknown>;
  cable: boolean;
  // The calibration: whether it still records (false once the microphone went away), the voice
  // flags of the coming status answers, the speech of each take and the takes kept.
  recording: boolean;
  voice: boolean[];
  takeSpeechS: number;
  levelDb: number;
  takes: Map<number, Take>;
  state: Record<string, unknown>;
  testStatus: Record<string, unknown>;
  answers: Record<string, Answer>;
  // A command named here is answered only once its wait ends.
  held: Record<string, Promise<void>>;
  invoked: { cmd: string; args: Record<string, unknown> }[];
};
let native: Native;

// `virtual_audio_status` on Linux: no own driver; the cable made in the user's sound server,
// its capture end named "Tolvera Microfone" whether or not it exists yet.
const linuxAudio = (micReady: boolean) => ({
  driver: false,
  driverInfo: {
    arch: "x64",
    bundledVersion: null,
    compatible: false,
    installed: false,
    latencyMs: null,
    micInUse: false,
    micUnderruns: null,
    needsApproval: false,
    speakerInUse: false,
    supported: false,
    updateAvailable: false,
    version: null,
  },
  micLabel: "Tolvera Microfone",
  micReady,
  platform: "linux",
});

function hold(cmd: string): () => void {
  let release = () => {};
  native.held[cmd] = new Promise<void>((done) => (release = done));
  return () => {
    delete native.held[cmd];
    release();
  };
}

// A WAV file as calib_wav answers: 24 kHz mono, 16 bits, 0.1 s of silence.
function silentWav(): number[] {
  const samples = 2_400;
  const out = Buffer.alloc(44 + samples * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(24_000, 24);
  out.writeUInt32LE(48_000, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples * 2, 40);
  return [...out];
}

// calib_stop joins the good takes with 0.3 s between them.
function joinedTakes() {
  const takes = [...native.takes.values()];
  const speechS = takes.reduce((sum, t) => sum + t.speechS, 0);
  const durationS = takes.reduce((sum, t) => sum + t.durationS, 0) + 0.3 * Math.max(0, takes.length - 1);
  return { device: "USB Microphone", durationS, speechS, reading: null };
}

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
    case "install_vbcable":
      native.cable = true;
      if (native.vmic.platform === "linux") native.vmic = linuxAudio(true);
      return { ok: true };
    case "kv_get":
      return { ok: native.vault.get(args.key as string) ?? null };
    case "kv_set":
      native.vault.set(args.key as string, args.value as string);
      return { ok: null };
    case "kv_remove":
      native.vault.delete(args.key as string);
      return { ok: null };
    case "probe_input":
      return { ok: 9000 };
    case "calib_start":
      native.takes.clear();
      return { ok: { device: native.devices.systemMic, raw: false, engineRunning: false } };
    case "calib_status":
      return {
        ok: {
          recording: native.recording,
          elapsedS: 1,
          level: 0.5,
          levelDb: native.levelDb,
          peakDb: -12,
          clip: false,
          voice: native.voice.shift() ?? false,
          reading: null,
        },
      };
    case "calib_end": {
      const take = { durationS: native.takeSpeechS + 0.5, speechS: native.takeSpeechS };
      native.takes.set(args.idx as number, take);
      return {
        ok: { idx: args.idx, ...take, voiceDb: -20, noiseDb: -60, verdict: "good", blocksDb: [-30, -20, -18, -40] },
      };
    }
    case "calib_drop":
      native.takes.delete(args.idx as number);
      return { ok: null };
    case "calib_stop":
      return { ok: joinedTakes() };
    case "calib_wav":
      return { bytes: silentWav() };
    case "calib_play":
      return { ok: 2.4 };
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
    vault: new Map(),
    devices: { systemMic: "USB Microphone", systemPhones: "USB Headset" },
    vmic: linuxAudio(true),
    cable: true,
    recording: true,
    voice: [],
    takeSpeechS: 1.9,
    levelDb: -20,
    takes: new Map(),
    state: { status: "idle" },
    testStatus: { active: false, playing: false, voiceS: 0 },
    answers: {},
    held: {},
    invoked: [],
  };
});

afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

// `step` 0: not forced; the window follows the signed-in account, which has not been onboarded.
async function open(step = 1, locale = "en-US"): Promise<Page> {
  native.forcePhase = step === 0 ? "" : `onboarding:${step}`;
  native.systemLocale = locale;
  const context = await browser.newContext({ viewport: { width: 600, height: 680 } });
  const page = await context.newPage();
  await page.clock.install();
  await page.exposeFunction("__invoke", async (cmd: string, args: Record<string, unknown>) => {
    native.invoked.push({ cmd, args });
    await native.held[cmd];
    return answer(cmd, args);
  });
  await page.addInitScript(exposedHostDouble("login"));
  await page.goto(`${pages.origin}/login.html`);
  await eventually(() => page.getByTestId("onboarding").count()).toBe(1);
  return page;
}

// An account signed in before the window opened, as the hosted client keeps it in the vault.
async function signedIn(email: string) {
  server.addAccount(email, { password: "pw-123456" });
  const response = await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { "content-type": "application/json", apikey: "anon-key-of-the-local-test-server" },
    body: JSON.stringify({ email, password: "pw-123456" }),
  });
  native.vault.set("sb-127-auth-token", JSON.stringify(await response.json()));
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
  await saveShot(page, name);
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
    // The voice choice panel: the own voice's tab offers the recorder.
    await page.locator("[data-onb-voice] [role=radio]").nth(1).click();
    await page.locator("[data-onb-own-card] button").first().click();
    await eventually(() => page.getByTestId("calib-intro").count()).toBe(1);
    await looksRight(page, `${locale}-3-calib-intro`);
    await page.getByTestId("calib-start").click();
    await eventually(() => page.getByTestId("calib-recording").count()).toBe(1);
    await looksRight(page, `${locale}-3-calib-recording`);
    await page.getByTestId("calib-cancel").click();
    await eventually(() => page.locator("[data-onb-voice]").count()).toBe(1);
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

describe("onboarding wizard, sound", () => {
  it("holds Next without the virtual microphone until an install brings it, and polls on its clock", async () => {
    native.vmic = { platform: "windows", micReady: false, micLabel: "CABLE Output", driver: false };
    native.cable = false;
    const page = await open(2);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await eventually(() => next(page).isDisabled()).toBe(true);
    await eventually(() => page.getByTestId("onb-vmic").getByRole("button").count()).toBe(1);
    await looksRight(page, "en-US-2-sound-missing");

    // Devices every 3 s, the cable every 4 s.
    await drained(page);
    const devices = sent("list_devices").length;
    const cable = sent("vbcable_status").length;
    await page.clock.runFor(12_000);
    await eventually(() => sent("list_devices").length - devices).toBe(4);
    await eventually(() => sent("vbcable_status").length - cable).toBe(3);
    expect(await next(page).isDisabled()).toBe(true);

    await page.getByTestId("onb-vmic").getByRole("button").click();
    await eventually(() => sent("install_vbcable").length).toBe(1);
    await eventually(() => next(page).isDisabled()).toBe(false);
    await next(page).click();
    await eventually(() => wizardStep(page)).toBe("voice");
  });

  it("warns about loudspeakers by the headphones' name, and follows the device report", async () => {
    native.devices = { systemMic: "Mic", systemPhones: "Alto-falante (Realtek(R) Audio)" };
    const page = await open(2, "pt-BR");
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await eventually(() => page.getByTestId("onb-speaker").count()).toBe(1);
    native.devices = { systemMic: "Mic", systemPhones: "Fone de ouvido (USB)" };
    await drained(page);
    await page.clock.runFor(3_000);
    await eventually(() => page.getByTestId("onb-speaker").count()).toBe(0);
    await eventually(() => page.getByTestId("onb-phones").textContent()).toContain("Fone de ouvido (USB)");
  });
});

describe("onboarding wizard, the virtual microphone on Linux", () => {
  it("names Tolvera Microfone before it exists, lets the sound step on, and at the call step says it is missing and creates it", async () => {
    native.vmic = linuxAudio(false);
    native.cable = false;
    const release = hold("virtual_audio_status");
    const page = await open(2, "pt-BR");
    const vmicRow = page.getByTestId("onb-vmic");
    // Before the status answers, the system's platform already names it.
    await eventually(() => vmicRow.innerText()).toContain("Tolvera Microfone · Ainda não criado");
    expect(await next(page).isEnabled()).toBe(true);
    release();
    await eventually(() => sent("virtual_audio_status").length).toBeGreaterThanOrEqual(1);
    await drained(page);
    expect(await vmicRow.innerText()).toContain("Tolvera Microfone · Ainda não criado");
    expect(await vmicRow.getByRole("button", { name: "Criar" }).count()).toBe(1);
    expect(await page.locator("body").innerText()).not.toMatch(/cable/i);
    expect(await next(page).isEnabled()).toBe(true);
    await looksRight(page, "pt-BR-2-sound-vmic-missing");

    for (const step of ["voice", "test", "call"]) {
      await next(page).click();
      await eventually(() => wizardStep(page)).toBe(step);
    }
    const call = page.getByTestId("onb-call");
    await eventually(() => call.innerText()).toContain("Tolvera Microfone ainda não existe neste computador");
    expect(await call.locator("strong").first().textContent()).toBe("Tolvera Microfone");
    expect(await page.locator("body").innerText()).not.toMatch(/cable/i);
    await looksRight(page, "pt-BR-5-call-vmic-missing");

    await call.getByRole("button", { name: "Criar" }).click();
    await eventually(() => sent("install_vbcable").length).toBe(1);
    await eventually(() => call.getByRole("button", { name: "Criar" }).count()).toBe(0);
    expect(await call.innerText()).not.toContain("ainda não existe");
    expect(await page.getByTestId("onb-finish").isEnabled()).toBe(true);
    await looksRight(page, "pt-BR-5-call-vmic-created");
  });

  it("with the microphone there, the call step names it to copy and lets the user finish", async () => {
    const page = await open(5, "pt-BR");
    await eventually(() => sent("virtual_audio_status").length).toBeGreaterThanOrEqual(1);
    await eventually(() => page.getByTestId("onb-call").locator("strong").first().textContent()).toBe(
      "Tolvera Microfone",
    );
    await drained(page);
    expect(await page.getByTestId("onb-call").innerText()).not.toContain("ainda não existe");
    await page.getByTestId("onb-copy").click();
    await eventually(() => sent("copy_text").map((c) => c.args.text)).toEqual(["Tolvera Microfone"]);
    await page.getByTestId("onb-finish").click();
    await eventually(() => native.settings.onboardingDone).toBe(true);
    expect(sent("install_vbcable")).toHaveLength(0);
  });
});

// Step 3 as the user gets there: the own voice's tab, its record button, the recorder's start.
async function toRecorder(page: Page) {
  await page.locator("[data-onb-voice] [role=radio]").nth(1).click();
  await page.locator("[data-onb-own-card] button").first().click();
  await page.getByTestId("calib-start").click();
  await eventually(() => sent("calib_begin").map((a) => a.args.idx)).toEqual([0]);
}

// The wizard's own skip link, confirmed: the onboarding ends and the window leaves it.
async function skipWizard(page: Page) {
  await page.getByTestId("onb-skip").click();
  await page.getByTestId("onb-skip-confirm").click();
  await eventually(() => page.getByTestId("onboarding").count()).toBe(0);
}

describe("onboarding wizard, calibration", () => {
  it("hears the user by the status' voice flag alone: a loud level ends nothing, voice then silence ends the take", async () => {
    const page = await open(3);
    await toRecorder(page);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
    const prompt = page.getByTestId("calib-prompt");
    // Three seconds at -20 dB without voice: nothing to end, still asking to read.
    await page.clock.runFor(3_000);
    await eventually(() => sent("calib_status").length).toBeGreaterThanOrEqual(30);
    await drained(page);
    expect(sent("calib_end")).toEqual([]);
    expect(await prompt.textContent()).toContain("Read now");
    // Voice for 600 ms, then 900 ms of silence.
    native.voice = [true, true, true, true, true, true];
    await page.clock.runFor(600);
    await eventually(() => prompt.textContent()).toContain("Listening…");
    await page.clock.runFor(1_000);
    await eventually(() => sent("calib_end").map((a) => a.args)).toEqual([{ idx: 0, forced: false }]);
    await eventually(() => page.locator("[data-verdict=good]").count()).toBe(1);
    await looksRight(page, "en-US-3-calib-judged");
    await page.getByTestId("calib-next").click();
    await eventually(() => sent("calib_begin").map((a) => a.args.idx)).toEqual([0, 1]);
    // Enter while listening cuts the take.
    await page.keyboard.press("Enter");
    await eventually(() => sent("calib_end").map((a) => a.args)).toEqual([
      { idx: 0, forced: false },
      { idx: 1, forced: true },
    ]);
  });

  it.each([
    ["en-US", ["Finish (30 s to go)", "Finish (14 s to go)", "Finish"], "16.5 s"],
    ["pt-BR", ["Concluir (faltam 30 s)", "Concluir (faltam 14 s)", "Concluir"], "16,5 s"],
  ])("in %s offers finishing only once the good takes make a voice that can be saved", async (locale, labels, take) => {
    native.takeSpeechS = 16;
    const page = await open(3, locale);
    await toRecorder(page);
    const finish = page.getByTestId("calib-finish");
    const shown = async () => [await finish.textContent(), await finish.isEnabled()];
    await eventually(shown).toEqual([labels[0], false]);
    await page.keyboard.press("Enter");
    await eventually(shown).toEqual([labels[1], false]);
    // The take's length is written as the interface's language writes decimals.
    await eventually(() => page.getByTestId("calib").textContent()).toContain(take);
    await looksRight(page, `${locale}-3-calib-finish-short`);
    await page.getByTestId("calib-next").click();
    await eventually(() => sent("calib_begin").length).toBe(2);
    await page.keyboard.press("Enter");
    await eventually(shown).toEqual([labels[2], true]);
    await finish.click();
    await eventually(() => page.getByTestId("calib-review").count()).toBe(1);
    await eventually(() => page.getByTestId("calib-save").isEnabled()).toBe(true);
    expect(sent("calib_end").map((a) => a.args.forced)).toEqual([true, true]);
    await looksRight(page, `${locale}-3-calib-review`);
  });

  it("shows the whole device name beside the German meter", async () => {
    native.devices = { ...native.devices, systemMic: "Eingebautes Audio Analog Stereo (Mikrofon)" };
    const page = await open(3, "de");
    await toRecorder(page);
    // A quiet voice: the meter says so with its longest tip beside the name.
    native.levelDb = -46;
    native.voice = Array(200).fill(true);
    await page.clock.runFor(3_000);
    await eventually(() => page.locator("[role=meter]").getAttribute("data-state")).toBe("low");
    const device = page.locator("[data-meter-device]");
    await eventually(() => device.textContent()).toBe("Eingebautes Audio Analog Stereo (Mikrofon)");
    const fits = await device.evaluate((e) => e.clientWidth > 0 && e.scrollWidth <= e.clientWidth);
    expect(fits).toBe(true);
    await looksRight(page, "de-3-calib-recording");
  });

  it("goes back to the start with the error, and lets the session go, when native code stops recording mid-take", async () => {
    const page = await open(3);
    await toRecorder(page);
    expect(sent("calib_cancel")).toEqual([]);
    // Several polls go out before the first answer returns; all of them say the recording stopped.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
    native.recording = false;
    await page.clock.runFor(500);
    await eventually(() => page.getByTestId("calib-intro").count()).toBe(1);
    const alert = page.getByTestId("calib").getByRole("alert");
    expect(await alert.textContent()).toBe("Something went wrong with this sentence. Record it again.");
    await eventually(() => sent("calib_cancel").length).toBe(1);
    await looksRight(page, "en-US-3-calib-stopped");
  });

  it("lets the session go when the wizard is left mid-take", async () => {
    await signedIn("ana@example.com");
    const page = await open(0);
    for (const step of ["languages", "sound"]) {
      await eventually(() => wizardStep(page)).toBe(step);
      await next(page).click();
    }
    await eventually(() => wizardStep(page)).toBe("voice");
    await toRecorder(page);
    expect(sent("calib_cancel")).toEqual([]);
    await skipWizard(page);
    await eventually(() => sent("calib_cancel").length).toBe(1);
  });
});

describe("onboarding wizard, first sentence", () => {
  it("follows one sentence from start to heard, stopping half a second after the voice", async () => {
    const page = await open(4);
    await heard(page, "vq://state", "vq://session", "vq://event");
    await page.getByTestId("onb-test-start").click();
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("prep");
    await looksRight(page, "en-US-4-test-prep");
    native.state = { status: "running" };
    await deliver(page, "vq://state", { status: "running" });
    await deliver(page, "vq://session", { direction: "out", state: "ready", src: "en", dst: "pt" });
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("speak");
    expect(sent("first_test_listening")).toHaveLength(1);
    native.testStatus = { active: true, playing: true, voiceS: 1.5 };
    await deliver(page, "vq://event", {
      direction: "out",
      event: { type: "sentence", seq: 1, src: "Good morning, how are you?", dst: "Bom dia, tudo bem?" },
    });
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("play");
    await eventually(() => page.getByTestId("onb-route-phones").getAttribute("data-mark")).toBe("playing");
    await looksRight(page, "en-US-4-test-play");
    expect(sent("first_test_stop")).toHaveLength(0);
    native.testStatus = { active: true, playing: false, voiceS: 1.5 };
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("heard");
    expect(sent("first_test_stop").length).toBeGreaterThanOrEqual(1);
    await eventually(() => page.getByTestId("onb-route-vmic").getAttribute("data-mark")).toBe("worked");
    await looksRight(page, "en-US-4-test-heard");
    await page.getByTestId("onb-test-miss").click();
    await eventually(() => page.getByTestId("onb-test-missed").count()).toBe(1);
    await looksRight(page, "en-US-4-test-miss");
  });

  it.each([
    [
      "its own skip",
      async (page: Page) => {
        await next(page).click();
        await eventually(() => wizardStep(page)).toBe("call");
      },
    ],
    ["the wizard's skip", skipWizard],
  ])("stops a running test when the step is left by %s", async (how, leave) => {
    const own = how === "its own skip";
    if (!own) await signedIn("bia@example.com");
    const page = await open(own ? 4 : 0);
    for (const step of own ? [] : ["languages", "sound", "voice"]) {
      await eventually(() => wizardStep(page)).toBe(step);
      await next(page).click();
    }
    await eventually(() => wizardStep(page)).toBe("test");
    await page.getByTestId("onb-test-start").click();
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("prep");
    expect(sent("first_test_stop")).toEqual([]);
    await leave(page);
    await eventually(() => sent("first_test_stop").length).toBe(1);
  });

  it("gives up a start that is not ready after 20 s", async () => {
    const page = await open(4);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await page.getByTestId("onb-test-start").click();
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("prep");
    await drained(page);
    const stops = sent("first_test_stop").length;
    await page.clock.runFor(19_000);
    await drained(page);
    expect(await page.getByTestId("onb-test").getAttribute("data-state")).toBe("prep");
    await page.clock.runFor(2_000);
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("fail");
    expect(sent("first_test_stop").length).toBe(stops + 1);
  });

  it.each([
    ["legal_required", ["onb-test-legal", "onb-test-start"]],
    ["no_minutes", ["onb-test-plans"]],
    ["connection refused", ["onb-test-start"]],
  ])("a start refused with %s offers %j", async (error, offers) => {
    native.answers.first_test_start = { error };
    const page = await open(4, "pt-BR");
    await page.getByTestId("onb-test-start").click();
    await eventually(() => page.getByTestId("onb-test").getAttribute("data-state")).toBe("fail");
    const shown = await page
      .locator("[data-testid^=onb-test-]")
      .evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")));
    expect(
      shown.filter((id) => id !== null && ["onb-test-legal", "onb-test-start", "onb-test-plans"].includes(id)),
    ).toEqual(offers);
    await looksRight(page, `pt-BR-4-test-fail-${error.replace(/ /g, "-")}`);
    // The way on stays.
    expect(await next(page).isEnabled()).toBe(true);
  });
});
