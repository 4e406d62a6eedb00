// The built settings window in Chromium: the desktop shell is a double bound to this test,
// the web application and hosted backend are the local test server.
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { deliver, launchChromium, servePages, type ServedPages, exposedHostDouble } from "./served";
import { saveShot } from "./shots";
import { BackendServer, startBackend } from "../servers/backend";

// Conditions are awaited generously: these tests must hold on a loaded machine.
const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

const ANON_KEY = "anon-key-of-the-local-test-server";
const NOT_IN_BUILD = (cmd: string) => `command ${cmd} is not available in this build`;

let pages: ServedPages;
let origin = "";
let browser: Browser;
let server: BackendServer;

type Invoked = { cmd: string; args: Record<string, unknown> };
// What the shell holds for one page.
type Shell = {
  hosted: boolean;
  settings: Record<string, unknown>;
  patches: Record<string, unknown>[];
  warnings: string[];
  devices: { inputs: { name: string }[]; outputs: { name: string }[]; [key: string]: unknown };
  vault: Map<string, string>;
  invoked: Invoked[];
  // The camera's status (null: the command fails), the virtual audio status and what the
  // cable's install answers.
  vcam: Record<string, unknown> | null;
  virtualAudio: Record<string, unknown>;
  cableInstall: { ok?: unknown; error?: string };
  // Answers of the calibration commands by name; a missing one answers null.
  calib: Record<string, { ok?: unknown; error?: string }>;
};
let shell: Shell;

const IDLE = {
  status: "idle",
  error: "",
  errorCode: "",
  warnings: [],
  wiring: [],
  outSentS: 0,
  inSentS: 0,
  outBufferedS: 0,
  inBufferedS: 0,
  outMutedS: 0,
  inMutedS: 0,
  heldS: 0,
  droppedFrames: 0,
  underruns: 0,
  passthrough: false,
};

const LINUX_AUDIO = {
  driver: false,
  driverInfo: { supported: false, installed: false, compatible: false },
  micLabel: "Tolvera Microfone",
  micReady: true,
  platform: "linux",
};

function answer(cmd: string, args: Record<string, unknown>): { ok?: unknown; error?: string } {
  switch (cmd) {
    case "app_info":
      return {
        ok: shell.hosted
          ? {
              version: "1.2.3",
              supabaseUrl: server.url,
              supabaseAnonKey: ANON_KEY,
              webUrl: server.url,
              releaseBuild: true,
              platform: "linux",
            }
          : { version: "1.2.3", platform: "linux" },
      };
    case "get_settings":
      return { ok: shell.settings };
    case "save_settings_patch":
      shell.patches.push(args.patch as Record<string, unknown>);
      shell.settings = { ...shell.settings, ...(args.patch as Record<string, unknown>) };
      return { ok: shell.settings };
    case "check_devices": {
      const settings = args.settings as Record<string, unknown>;
      const noKeys = settings.activation === "ptt" && Array.isArray(settings.pttKeys) && settings.pttKeys.length === 0;
      return { ok: noKeys ? [...shell.warnings, "warn.pttNoKeys"] : shell.warnings };
    }
    case "get_state":
      return { ok: IDLE };
    case "list_devices":
      return { ok: shell.devices };
    case "update_check":
    case "update_install":
      return { error: NOT_IN_BUILD(cmd) };
    case "kv_get":
      return { ok: shell.vault.get(args.key as string) ?? null };
    case "kv_set":
      shell.vault.set(args.key as string, args.value as string);
      return { ok: null };
    case "kv_remove":
      shell.vault.delete(args.key as string);
      return { ok: null };
    case "take_deep_links":
      return { ok: [] };
    case "vcam_status":
      return shell.vcam ? { ok: shell.vcam } : { error: NOT_IN_BUILD(cmd) };
    case "vcam_set_source":
    case "vcam_clear_bank_avatar":
      shell.vcam = { ...shell.vcam, source: "camera", bankReady: false, bankAvatar: null };
      return { ok: shell.vcam };
    case "virtual_audio_status":
      return { ok: shell.virtualAudio };
    case "install_vbcable":
      return shell.cableInstall;
    case "calib_start":
    case "calib_status":
    case "calib_begin":
    case "calib_end":
    case "calib_stop":
    case "calib_play":
    case "mic_test_echo":
      return shell.calib[cmd] ?? { ok: null };
    default:
      return { ok: null };
  }
}

beforeAll(async () => {
  pages = await servePages("settings.html");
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
    hosted: false,
    settings: { uiLocale: "en-US", onboardingDone: true },
    patches: [],
    warnings: [],
    devices: { inputs: [], outputs: [] },
    vault: new Map(),
    invoked: [],
    vcam: null,
    virtualAudio: LINUX_AUDIO,
    cableInstall: { ok: true },
    calib: {},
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
      return answer(cmd, args);
    });
    await page.addInitScript(exposedHostDouble("settings"));
  }
  await page.goto(`${origin}/settings.html`);
  await eventually(() => page.getByTestId("settings-body").isVisible()).toBe(true);
  return page;
}

const calls = (cmd: string) => shell.invoked.filter((i) => i.cmd === cmd);
const received = (path: string) => server.received.filter((r) => r.path.startsWith(path));

// A signed-in session in the vault, as the hosted client stores it.
async function signedIn(email: string) {
  server.addAccount(email, { password: "pw-123456" });
  const response = await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { "content-type": "application/json", apikey: ANON_KEY },
    body: JSON.stringify({ email, password: "pw-123456" }),
  });
  shell.vault.set("sb-127-auth-token", JSON.stringify(await response.json()));
  shell.hosted = true;
}

describe("settings window body", () => {
  it("titles the window in the interface locale and hides on an Escape no control used", async () => {
    shell.settings.uiLocale = "pt-BR";
    shell.warnings = ["warn.micIsCable\u001fMic X"];
    const page = await open({ host: true });
    await eventually(() => calls("plugin:window|set_title").at(-1)?.args.title).toBe("Ajustes — Tolvera");
    await eventually(() => page.getByTestId("warnings").textContent()).toContain("Mic X");
    await eventually(() => page.getByTestId("version").textContent()).toBe("1.2.3");

    await page.getByTestId("reminder").focus();
    await page.keyboard.press("Escape");
    await page.locator("h1").click();
    await page.keyboard.press("Escape");
    await eventually(() => calls("hide_settings").length).toBe(1);
    await page.context().close();
  });

  it("names the missing virtual microphone in the interface language, and drops the warning once it is installed", async () => {
    shell.settings.uiLocale = "pt-BR";
    shell.warnings = ["warn.cable\u001fTolvera Phone"];
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("warnings").textContent()).toBe(
      "Microfone virtual ausente: “Tolvera Phone” não está no seu servidor de som. Instale o microfone virtual.",
    );
    // Installed elsewhere (the island, the command line): the settings did not change.
    shell.warnings = [];
    shell.devices = { inputs: [{ name: "Tolvera Microfone" }], outputs: [{ name: "Tolvera Phone" }] };
    await page.clock.runFor(2_100);
    await eventually(() => page.getByTestId("warnings").count()).toBe(0);
    await page.context().close();
  });

  it("shows a value it cannot read as the default and sends only what the user changed", async () => {
    Object.assign(shell.settings, { activation: "ptt", pttReleaseMs: "slow", pttKeys: "Ctrl+Alt", pttMode: "hold" });
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("ptt-release").textContent()).toBe("0.8 s");
    await eventually(() => page.getByTestId("ptt-keys").textContent()).toBe("Ctrl+Alt");
    await page.getByRole("radio", { name: "Press to start, press to stop" }).click();
    await page.clock.runFor(400);
    await eventually(() => shell.patches).toEqual([{ pttMode: "toggle" }]);
    expect(shell.settings.pttReleaseMs).toBe("slow");
    await page.context().close();
  });
});

describe("device report", () => {
  it("reads the devices at once and then every 2 s", async () => {
    const page = await open({ host: true });
    await eventually(() => calls("list_devices").length).toBeGreaterThan(0);
    // Time moves only when told: any 2 s then hold exactly one more reading, any 20 s ten.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10_000);
    const settle = () => new Promise((r) => setTimeout(r, 500));
    await settle();
    const before = calls("list_devices").length;
    for (const [ms, more] of [
      [2_000, 1],
      [20_000, 11],
    ]) {
      await page.clock.runFor(ms);
      await settle();
      expect(calls("list_devices").length - before, `after ${ms} ms more`).toBe(more);
    }
    await page.context().close();
  });
});

describe("general section", () => {
  it("follows the system language when the system option is chosen, and takes broadcasts from other windows", async () => {
    shell.settings.uiLocale = "fr";
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("ui-lang").inputValue()).toBe("fr");
    await page.getByTestId("ui-lang").selectOption("");
    await eventually(() => page.getByTestId("ui-lang-detected").textContent()).toContain("detected from Linux");
    await page.clock.runFor(400);
    await eventually(() => shell.patches).toEqual([{ uiLocale: "" }]);

    await deliver(page, "vq://settings", { uiLocale: "", activation: "ptt", pttKeys: ["Win", "F9"] });
    await eventually(() => page.getByTestId("ptt-keys").textContent()).toBe("Win+F9");
    await page.context().close();
  });
});

describe("push-to-talk key recorder", () => {
  it("clearing the keys brings the no-shortcut warning after the save", async () => {
    Object.assign(shell.settings, { activation: "ptt", pttKeys: ["Ctrl"] });
    const page = await open({ host: true });
    await page.getByTestId("ptt-clear").click();
    await eventually(() => page.getByTestId("ptt-keys").textContent()).toBe("No shortcut");
    await page.clock.runFor(400);
    await eventually(() => shell.patches).toEqual([{ pttKeys: [] }]);
    await eventually(() => page.getByTestId("warnings").textContent()).toContain("Push-to-talk without a shortcut");
    await page.context().close();
  });

  it("records the keys pressed since the start, releasing Space first, and Escape stays with it", async () => {
    Object.assign(shell.settings, { activation: "ptt", pttKeys: ["Ctrl", "Alt"], pttReleaseMs: 1500 });
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("ptt-release").textContent()).toBe("1.5 s");

    await page.getByTestId("ptt-record").click();
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.keyboard.down("Space");
    await eventually(() => page.getByTestId("ptt-keys").textContent()).toBe("Ctrl+Shift+Space");
    await page.keyboard.up("Space");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    await page.clock.runFor(400);
    await eventually(() => shell.patches).toEqual([{ pttKeys: ["Ctrl", "Shift", "Space"] }]);

    await page.getByTestId("ptt-record").click();
    await page.keyboard.down("Control");
    await page.keyboard.press("Escape");
    await page.keyboard.up("Control");
    await page.clock.runFor(400);
    await eventually(() => shell.patches.at(-1)).toEqual({ pttKeys: ["Ctrl", "Esc"] });

    await page.getByTestId("ptt-record").click();
    await page.keyboard.press("Escape");
    await eventually(() => page.getByTestId("ptt-record").getAttribute("aria-pressed")).toBe("false");
    await page.clock.runFor(400);
    expect(shell.patches).toHaveLength(2);
    expect(calls("hide_settings")).toEqual([]);
    await page.context().close();
  });

  it("keeps the release time on one line beside its slider", async () => {
    Object.assign(shell.settings, { uiLocale: "pt-BR", activation: "ptt", pttReleaseMs: 800 });
    const page = await open({ host: true });
    const value = page.getByTestId("ptt-release").locator("span");
    await eventually(() => value.textContent()).toBe("0,8 s");
    const lines = await value.evaluate(
      (el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight),
    );
    expect(lines).toBeLessThan(1.5);
    await page.context().close();
  });
});

describe("account and minutes", () => {
  it("signed out, opens billing through open_web without a hand-off", async () => {
    shell.hosted = true;
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("sign-in").isVisible()).toBe(true);
    await page.getByTestId("open-web").click();
    await eventually(() => calls("open_web").map((c) => c.args.path)).toEqual([""]);
    expect(received("/api/desktop/handoff")).toEqual([]);
    expect(await page.getByTestId("demo-panels").count()).toBe(0);
    await page.context().close();
  });

  it("signed in, shows the balance once fetched and hands billing off to the browser", async () => {
    await signedIn("ana@example.com");
    server.web.set("/api/translate/minutes", {
      status: 200,
      body: {
        total_seconds_left: 3900,
        plan_seconds_left: 3900,
        pack_seconds_left: 0,
        plan: { id: "pro", name: "pro" },
        period_end: "2026-05-20T00:00:00Z",
      },
    });
    server.web.set("/api/desktop/handoff", { status: 200, body: { url: `${server.url}/h/abc` } });
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("account-detail").textContent()).toContain("1 h 05 min left");
    expect(await page.getByTestId("account-detail").textContent()).toContain("Pro plan");
    expect(received("/api/translate/minutes")).toHaveLength(1);
    await page.getByTestId("manage").click();
    await eventually(() => calls("open_url").map((c) => c.args.url)).toEqual([`${server.url}/h/abc`]);
    expect(received("/api/desktop/handoff").map((r) => r.body)).toEqual([{ next: "/billing" }]);
    await page.context().close();
  });
});

describe("layout in long and right-to-left locales", () => {
  // Each option inside its choice row, and each switch's knob at the line's start edge when off,
  // at the far edge when on.
  const measure = (page: Page) =>
    page.evaluate(() => {
      const spilled = [...document.querySelectorAll("[role=radiogroup]")].flatMap((g) => {
        const box = g.getBoundingClientRect();
        return [...g.querySelectorAll("[role=radio]")]
          .filter((r) => {
            const b = r.getBoundingClientRect();
            return b.top < box.top - 0.5 || b.bottom > box.bottom + 0.5 || r.scrollHeight > r.clientHeight + 1;
          })
          .map((r) => r.textContent);
      });
      const knobs = [...document.querySelectorAll("[role=switch]")].map((sw) => {
        const box = sw.getBoundingClientRect();
        const knob = sw.querySelector("span")!.getBoundingClientRect();
        return {
          on: sw.getAttribute("aria-checked") === "true",
          right: knob.left + knob.width / 2 > box.left + box.width / 2,
        };
      });
      return { spilled, knobs };
    });

  it.each([
    ["de", "Solange ein Tastenkürzel gedrückt ist", false],
    ["ar", "أثناء الضغط على اختصار", true],
    ["fr", "Tant qu’un raccourci est maintenu", false],
  ])("%s", async (locale, ptt, rtl) => {
    shell.settings.uiLocale = locale;
    const page = await open({ host: true });
    await page.setViewportSize({ width: 760, height: 900 });
    await eventually(() => page.evaluate(() => document.documentElement.lang)).toBe(locale);
    // Measured once the locale's own (longer) labels are drawn.
    await eventually(() => page.locator("[role=radio]").allTextContents()).toContain(ptt);
    const { spilled, knobs } = await measure(page);
    expect(spilled).toEqual([]);
    expect(knobs.length).toBeGreaterThan(1);
    for (const k of knobs) expect(k.right).toBe(k.on !== rtl);
  });
});

describe("updater and demo panels", () => {
  it("a build without the updater says the check failed in words, and shows empty status panels on the demo backend", async () => {
    const page = await open({ host: true });
    await page.getByTestId("update-check").click();
    await eventually(() => page.getByTestId("about-detail").textContent()).toBe("Could not check for updates");
    await eventually(() => page.getByTestId("demo-panels").isVisible()).toBe(true);
    for (const field of ["total", "stt", "mt", "tts"]) {
      expect(await page.getByTestId(`latency-${field}`).textContent()).toBe("—");
      expect(await page.getByTestId(`latency-${field}-detail`).textContent()).toContain("0 sentences");
    }
    await deliver(page, "vq://log", "session out ready");
    await eventually(() => page.getByTestId("status-log").textContent()).toContain("session out ready");
    await page.getByTestId("status-log-clear").click();
    await eventually(() => page.getByTestId("status-log").count()).toBe(0);
    expect(await page.getByTestId("status-log-clear").count()).toBe(0);
    await page.context().close();
  });
});

const sectionTitled = (page: Page, title: string) =>
  page.locator("section").filter({ has: page.getByRole("heading", { name: title, exact: true }) });

const SOUND_DEVICES = {
  inputs: [{ name: "Headset Microphone" }, { name: "Tolvera Microfone" }],
  outputs: [{ name: "Headset Speakers" }, { name: "Tolvera Phone" }],
  loopbackSupported: true,
  systemMic: "Headset Microphone",
  systemPhones: "Headset Speakers",
};

// A calibration status as native code answers it: a voice heard at a good level.
const STATUS_VOICE = {
  recording: true,
  elapsedS: 1.2,
  level: 0.69,
  levelDb: -22,
  peakDb: -10,
  clip: false,
  voice: true,
  reading: null,
};

describe("sound section", () => {
  it("runs the microphone test against the calibration commands and cancels it when the window hides", async () => {
    shell.devices = SOUND_DEVICES;
    shell.calib = {
      calib_start: { ok: { device: "Headset Microphone", raw: false, engineRunning: false } },
      calib_status: { ok: STATUS_VOICE },
      calib_end: {
        ok: {
          idx: 0,
          durationS: 4.9,
          speechS: 3.2,
          voiceDb: -21,
          noiseDb: -62,
          verdict: "good",
          blocksDb: [-40, -22, -18],
        },
      },
      mic_test_echo: { ok: { output: "Headset Speakers", riseDb: 2, verdict: "none" } },
    };
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("mic-test-open").isVisible()).toBe(true);
    await page.getByTestId("mic-test-open").click();
    await page.getByTestId("mic-test-start").click();
    await eventually(() => page.getByTestId("mic-test-stage").getAttribute("data-stage")).toBe("noise");
    await page.clock.runFor(2_100);
    await eventually(() => page.getByTestId("mic-test-stage").getAttribute("data-stage")).toBe("speech");
    expect(calls("calib_begin").map((c) => c.args)).toEqual([{ idx: 0 }]);
    await page.clock.runFor(5_100);
    await eventually(() => page.getByTestId("mic-test-result").textContent()).toContain("Good take");
    expect(calls("calib_start").map((c) => c.args)).toEqual([{ holdMic: true }]);
    expect(calls("calib_end").map((c) => c.args)).toEqual([{ idx: 0, forced: false }]);
    expect(calls("calib_stop")).toHaveLength(1);
    expect(calls("calib_status").length).toBeGreaterThan(10);
    await page.getByTestId("mic-test-echo").click();
    await eventually(() => page.getByTestId("mic-test-echo-result").textContent()).toBe("No echo");
    expect(calls("mic_test_echo").map((c) => c.args)).toEqual([{ input: "", output: "" }]);
    await saveShot(page.getByTestId("mic-test"), "mic-test-result-en-US");

    await page.getByTestId("mic-test-start").click();
    await eventually(() => page.getByTestId("mic-test-stage").isVisible()).toBe(true);
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await eventually(() => calls("calib_cancel").length).toBeGreaterThan(0);
    await eventually(() => calls("mic_test_clear").length).toBeGreaterThan(0);
    expect(await page.getByTestId("mic-test").count()).toBe(0);
    await page.context().close();
  });

  it.each([
    [
      "pt-BR",
      ["2 s de silêncio e 5 s de leitura", "fique em silêncio até a frase aparecer"],
      "Fique em silêncio",
      "Silêncio, por favor…",
      "Microfone desligado",
    ],
    [
      "en-US",
      ["2 s of silence and 5 s of reading", "stay quiet until the sentence appears"],
      "Stay quiet",
      "Quiet, please…",
      "Microphone off",
    ],
  ])(
    "in %s asks for quiet while it measures the room, and the row above does not call the microphone off",
    async (locale, before, card, meter, off) => {
      shell.settings.uiLocale = locale;
      shell.devices = SOUND_DEVICES;
      // The user speaks all along, into the silence too.
      shell.calib = {
        calib_start: { ok: { device: "Headset Microphone", raw: false, engineRunning: false } },
        calib_status: { ok: STATUS_VOICE },
        calib_end: {
          ok: { idx: 0, durationS: 5, speechS: 3.4, voiceDb: -22, noiseDb: -58, verdict: "good", blocksDb: [-30, -22] },
        },
        calib_stop: { ok: { device: "Headset Microphone", durationS: 7, speechS: 3.4, reading: null } },
      };
      const page = await open({ host: true });
      await page.setViewportSize({ width: 780, height: 1200 });
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
      await page.getByTestId("mic-test-open").click();
      const sound = page.locator("#vq-mic");
      // Before the start: how long it takes, and that the first seconds are silent.
      for (const text of before) await eventually(() => sound.textContent()).toContain(text);
      expect(await sound.textContent()).toContain(off);

      await page.getByTestId("mic-test-start").click();
      const stage = page.getByTestId("mic-test-stage");
      await eventually(() => stage.getAttribute("data-stage")).toBe("noise");
      await page.clock.runFor(500);
      await eventually(() => stage.getByRole("meter").getAttribute("aria-valuetext")).toBe(meter);
      expect(await stage.textContent()).toContain(card);
      expect(await sound.textContent()).not.toContain(off);
      await saveShot(sound, `mic-test-noise-${locale}`);

      await page.clock.runFor(2_000);
      await eventually(() => stage.getAttribute("data-stage")).toBe("speech");
      await page.clock.runFor(300);
      // Reading, the meter asks for the voice again.
      await eventually(() => stage.getByRole("meter").getAttribute("aria-valuetext")).not.toBe(meter);
      expect(await sound.textContent()).not.toContain(off);
      await saveShot(sound, `mic-test-speech-${locale}`);
      // Settled, the row tells the translation's microphone is off again.
      await page.clock.runFor(5_000);
      await eventually(() => page.getByTestId("mic-test-result").count()).toBe(1);
      await eventually(() => sound.textContent()).toContain(off);
      await page.context().close();
    },
  );

  it("a failed start frees the microphone and says so", async () => {
    shell.calib = { calib_start: { error: "microfone: nenhum dispositivo" } };
    const page = await open({ host: true });
    await page.getByTestId("mic-test-open").click();
    await page.getByTestId("mic-test-start").click();
    await eventually(() => page.getByTestId("mic-test-error").textContent()).toBe("The test failed. Try again.");
    await eventually(() => calls("calib_cancel").length).toBe(1);
    await eventually(() => page.getByTestId("mic-test-start").isVisible()).toBe(true);
    await page.context().close();
  });

  it("on Linux creates the virtual microphone, shows a refusal with its code, then shows it ready", async () => {
    // The outputs name the phone line, yet native code reports the microphone missing.
    shell.devices = SOUND_DEVICES;
    shell.virtualAudio = { ...LINUX_AUDIO, micReady: false };
    shell.cableInstall = { error: "denied\u001fV-VB02" };
    const page = await open({ host: true });
    const panel = page.getByTestId("vmic-linux");
    await eventually(() => panel.textContent()).toContain("Not created yet");
    await page.getByTestId("cable-install").click();
    await eventually(() => panel.textContent()).toContain("Permission was denied. · V-VB02");
    shell.virtualAudio = LINUX_AUDIO;
    await page.clock.runFor(4_100);
    await eventually(() => panel.textContent()).toContain("Ready");
    expect(await panel.textContent()).not.toContain("V-VB02");
    await page.context().close();
  });

  it("keeps a call capture device that went away, shown as missing, until the user picks another", async () => {
    shell.devices = SOUND_DEVICES;
    shell.settings.callCapture = "loopback:USB Dock";
    const page = await open({ host: true });
    const select = page.getByTestId("call-capture");
    await eventually(() => select.inputValue()).toBe("loopback:USB Dock");
    expect(await select.getAttribute("data-missing")).toBe("true");
    expect(await select.locator("option").first().textContent()).toBe("Loopback of: USB Dock · None");
    await page.clock.runFor(4_000);
    expect(shell.patches).toEqual([]);
    await select.selectOption("loopback:Headset Speakers");
    await page.clock.runFor(400);
    await eventually(() => shell.patches).toEqual([{ callCapture: "loopback:Headset Speakers" }]);
    await page.context().close();
  });
});

describe("island and camera sections", () => {
  it("a stored size of 1.2 selects none and Normal writes 1; the camera section waits for a supported camera", async () => {
    shell.settings.barScale = 1.2;
    const page = await open({ host: true });
    const island = sectionTitled(page, "Island");
    await eventually(() => island.getByRole("radio", { name: "Normal" }).isVisible()).toBe(true);
    const sizes = island.getByRole("radiogroup", { name: "Size" });
    expect(await sizes.locator("[role=radio][aria-checked=true]").allTextContents()).toEqual([]);
    await island.getByRole("radio", { name: "Normal" }).click();
    await page.clock.runFor(400);
    await eventually(() => shell.patches).toEqual([{ barScale: 1 }]);
    expect(await page.locator("#vq-camera").count()).toBe(0);
    await deliver(page, "vcam-status", {
      supported: false,
      installed: false,
      enabled: false,
      state: "off",
      source: "camera",
    });
    await page.clock.runFor(100);
    expect(await page.locator("#vq-camera").count()).toBe(0);
    await page.context().close();
  });

  it("puts a catalogue avatar source back on the webcam and reads a stored delay of 5000 ms as 4 s", async () => {
    shell.vcam = {
      supported: true,
      installed: true,
      enabled: true,
      state: "live",
      source: "bank_avatar",
      bankReady: true,
      bankAvatar: "ava",
    };
    shell.settings.cameraDelay = { enabled: true, auto: false, manualMs: 5000 };
    const page = await open({ host: true });
    await eventually(() => page.getByTestId("camdelay-value").textContent()).toBe("4.0 s");
    await eventually(() => calls("vcam_set_source").map((c) => c.args)).toEqual([{ source: "camera" }]);
    expect(calls("vcam_clear_bank_avatar")).toHaveLength(1);
    await page.getByRole("radio", { name: "Automatic" }).click();
    await page.clock.runFor(400);
    await eventually(() => shell.patches).toEqual([{ cameraDelay: { enabled: true, auto: true, manualMs: 4000 } }]);
    await page.context().close();
  });

  it.each(["pt-BR", "en-US"])("draws the sound, island and camera sections in %s", async (locale) => {
    shell.settings.uiLocale = locale;
    shell.settings.cameraDelay = { enabled: true, auto: false, manualMs: 1500 };
    shell.devices = SOUND_DEVICES;
    shell.vcam = { supported: true, installed: true, enabled: false, state: "off", source: "camera" };
    const page = await open({ host: true });
    // The window's width; tall enough that no section is cut by the viewport.
    await page.setViewportSize({ width: 780, height: 1600 });
    await eventually(() => page.evaluate(() => document.documentElement.lang)).toBe(locale);
    await eventually(() => page.locator("#vq-camera").isVisible()).toBe(true);
    await page.getByTestId("mic-test-open").click();
    const sound = page.locator("#vq-mic");
    await eventually(() => sound.textContent()).toContain("Tolvera Microfone");
    await saveShot(sound, `sound-${locale}`);
    const island = sectionTitled(page, locale === "pt-BR" ? "Ilha" : "Island");
    await saveShot(island, `island-${locale}`);
    await saveShot(page.locator("#vq-camera"), `camera-${locale}`);
    await page.context().close();
  });
});
