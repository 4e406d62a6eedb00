// The voice views in Debian's Chromium with the pages' own style sheet: the choice panel over a
// stand-in account, and the recorder on Chromium's fake microphone (a steady tone) with the
// page clock driven by the test; the microphone streams the page opens are watched.
import { resolve } from "node:path";
import { build } from "esbuild";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, servePages, type ServedPages } from "./served";
import { saveShot } from "./shots";

const UI = resolve(__dirname, "../..");
const WAIT = { timeout: 20_000 };
// Screenshots for a person to look at, when asked for.

let served: ServedPages;
let browser: Browser;
let bundle = "";

// The page under test: a stand-in account whose calls the test reads back, and the view asked
// for by the address's query.
const ENTRY = `
  import * as React from "react";
  import { createRoot } from "react-dom/client";
  import { VoiceChoicePanel, VoiceRecorder } from "./src/voice";
  import { applyUiLocale } from "./src/i18n/locales";
  const h = React.createElement;
  const options = JSON.parse(decodeURIComponent(location.hash.slice(1) || "{}"));
  if (options.uiLocale) applyUiLocale(options.uiLocale);
  const calls = (window.calls = []);
  const log = (name, value) => (calls.push([name, value]), value);
  const voices = options.voices ?? [];
  let choice = options.choice ?? "auto";
  const web = {
    voiceCatalog: async (lang) => log("voiceCatalog", options.bank ?? []),
    voiceSample: async (key) => log("voiceSample", null),
  };
  const session = {
    setVoiceChoice: (c) => { choice = c; log("setVoiceChoice", c); render(); },
    setActiveVoice: async (id) => log("setActiveVoice", id),
    renameVoice: async (id, name) => log("renameVoice", [id, name]),
    deleteVoice: async (id) => log("deleteVoice", id),
    voiceRecordingUrl: async () => null,
    voiceLimit: async () => log("voiceLimit", options.limit ?? null),
    prepareVoice: async (s) => log("prepareVoice", options.prepared ?? null),
    cloneVoice: async () => { throw new Error("HTTP 500"); },
    discardRecording: async (id) => log("discardRecording", id),
    verifyMfa: async () => undefined,
    web: () => web,
  };
  const root = createRoot(document.getElementById("root"));
  function render() {
    const account = { user: { id: "u1" }, voices, voiceChoice: choice, lastVoice: null, busy: false, session };
    root.render(
      h("div", { className: "m-4 w-[340px] rounded-lg bg-surface p-3 shadow-card" },
        options.view === "recorder"
          ? h(VoiceRecorder, { account, lang: "en", compact: true, onCancel: () => log("cancel") })
          : h(VoiceChoicePanel, { account, lang: "en", target: "pt" })),
    );
  }
  render();
`;

beforeAll(async () => {
  const out = await build({
    stdin: { contents: ENTRY, resolveDir: UI, loader: "tsx" },
    loader: { ".svg": "dataurl", ".png": "dataurl" },
    jsx: "automatic",
    bundle: true,
    write: false,
    format: "iife",
    define: { "import.meta.glob": "__noGlob" },
    banner: { js: "var __noGlob = () => ({});" },
  });
  bundle = out.outputFiles[0].text;
  served = await servePages("index.html", (path, res) => {
    if (path !== "/voice.js") return false;
    res.writeHead(200, { "Content-Type": "text/javascript" }).end(bundle);
    return true;
  });
  browser = await launchChromium(["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]);
});

afterAll(async () => {
  await browser?.close();
  served?.close();
});

afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

// A page with the pages' style sheet and the entry above.
async function open(options: Record<string, unknown>, clock = false): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 380, height: 720 } });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  // The microphone streams the page opens, to see whether it let them go.
  await page.addInitScript(() => {
    const devices = navigator.mediaDevices;
    const streams: MediaStream[] = ((window as unknown as { streams: MediaStream[] }).streams = []);
    const open = devices.getUserMedia.bind(devices);
    devices.getUserMedia = async (c) => {
      const stream = await open(c);
      streams.push(stream);
      return stream;
    };
  });
  const index = await (await fetch(`${served.origin}/index.html`)).text();
  const css = /href="([^"]+\.css)"/.exec(index)?.[1] ?? "";
  await page.route(`${served.origin}/voice.html`, (route) =>
    route.fulfill({
      contentType: "text/html",
      body: `<!doctype html><html lang="en"><head><link rel="stylesheet" href="${css}"></head><body class="bg-canvas"><div id="root"></div><script src="/voice.js"></script></body></html>`,
    }),
  );
  await page.goto(`${served.origin}/voice.html#${encodeURIComponent(JSON.stringify(options))}`);
  return page;
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as { calls: [string, unknown][] }).calls);

const VOICES = [
  {
    id: "v1",
    name: "Morning voice",
    providerVoiceId: "p1",
    kind: "cloned",
    createdAt: "2026-11-02T10:00:00Z",
    isActive: true,
  },
  {
    id: "v2",
    name: "Studio take",
    providerVoiceId: "p2",
    kind: "cloned",
    createdAt: "2026-10-20T10:00:00Z",
    isActive: false,
  },
];
const BANK = [
  { key: "en-anna", name: "Anna", gender: "female", sampleUrl: "https://cdn.example/anna.mp3", country: "GB" },
  { key: "en-ben", name: "Ben", gender: "male", sampleUrl: null, country: "US", region: "Texas" },
];

describe("voice choice panel", () => {
  it("shows the own voices first, the catalogue on its tab, and the plan's limit instead of the recorder", async () => {
    const page = await open({ voices: VOICES, choice: "own", bank: BANK, limit: { canRecord: false, limit: 2 } });
    const own = page.locator("[data-own-voice]");
    await expect.poll(() => own.count(), WAIT).toBe(2);
    expect(await page.locator('[data-own-voice="v1"]').getAttribute("aria-selected")).toBe("true");
    await saveShot(page, "voice-panel-own");

    await page.locator('[data-own-voice="v2"]').click();
    await expect.poll(() => calls(page), WAIT).toContainEqual(["setActiveVoice", "v2"]);
    expect(await calls(page)).toContainEqual(["setVoiceChoice", "own"]);

    await page.locator("[data-rec-new]").click();
    await expect.poll(() => page.locator("[data-rec-detail]").textContent(), WAIT).toContain("2");
    expect(await page.locator("[data-recorder]").count()).toBe(0);

    await page.getByRole("radio", { name: "Ready-made voice" }).or(page.getByText("Ready-made voice")).first().click();
    await expect.poll(() => page.locator("[data-bank-voice]").count(), WAIT).toBe(2);
    expect(await page.locator('[data-bank-voice="en-anna"] [data-sample]').getAttribute("data-sample")).toBe("ready");
    await page.locator('[data-bank-voice="en-ben"]').click();
    await expect.poll(() => calls(page), WAIT).toContainEqual(["setVoiceChoice", "bank:en-ben"]);
    expect(await page.locator('[data-bank-voice="en-ben"]').getAttribute("aria-selected")).toBe("true");
    await saveShot(page, "voice-panel-bank");
  });

  it("dates the own voices and counts the recording's seconds in the interface's language, not the system's", async () => {
    // The system (Chromium) speaks American English; the interface Portuguese.
    const page = await open({ voices: VOICES, choice: "own", uiLocale: "pt-BR" });
    await expect.poll(() => page.locator('[data-own-voice="v1"]').textContent(), WAIT).toContain("02/11");
    expect(await page.locator('[data-own-voice="v2"]').textContent()).toContain("20/10");
    const recorder = await open({ view: "recorder", uiLocale: "pt-BR" }, true);
    await recorder.getByRole("button", { name: "Começar a gravar" }).click();
    await expect.poll(() => recorder.locator("[data-stage]").getAttribute("data-stage"), WAIT).toBe("recording");
    await recorder.clock.runFor(3_400);
    await recorder.getByRole("button", { name: "Parar" }).click();
    await expect.poll(() => recorder.locator("[data-recorder-time]").textContent(), WAIT).toMatch(/^\d+,\d s$/);
  });
});

describe("voice recorder", () => {
  it("records the fake microphone, refuses to save 25 s and asks nothing of the server", async () => {
    const page = await open({ view: "recorder" }, true);
    await page.getByRole("button", { name: "Start recording" }).click();
    await expect.poll(() => page.locator("[data-stage]").getAttribute("data-stage"), WAIT).toBe("recording");
    await expect.poll(() => page.locator("[role=meter]").count(), WAIT).toBe(1);
    await page.clock.runFor(25_000);
    await saveShot(page, "voice-recorder-recording");
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => page.locator("[data-stage]").getAttribute("data-stage"), WAIT).toBe("recorded");
    expect(await page.locator("[data-recorder-short]").count()).toBe(1);
    expect(await page.locator("[data-recorder-save]").isDisabled()).toBe(true);
    expect(await page.locator("[data-recorder-rerecord]").isDisabled()).toBe(false);
    expect((await calls(page)).some(([name]) => name === "prepareVoice")).toBe(false);
  });

  it("stops and lets the microphone go when the window hides mid-recording", async () => {
    const page = await open({ view: "recorder" }, true);
    await page.getByRole("button", { name: "Start recording" }).click();
    await expect.poll(() => page.locator("[data-stage]").getAttribute("data-stage"), WAIT).toBe("recording");
    const live = () =>
      page.evaluate(() =>
        (window as unknown as { streams: MediaStream[] }).streams.flatMap((s) =>
          s.getTracks().map((t) => t.readyState),
        ),
      );
    expect(await live()).toEqual(["live"]);
    await page.clock.runFor(5_000);
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await expect.poll(live, WAIT).toEqual(["ended"]);
    await expect.poll(() => page.locator("[data-stage]").getAttribute("data-stage"), WAIT).toBe("recorded");
    expect(await page.locator("[role=meter]").count()).toBe(0);
  });

  it("grades a poor recording: no record-again beside an outlined save, which still saves", async () => {
    const prepared = { recordingId: "r1", quality: { grade: "poor", issues: ["noisy", "echo"] }, afterUrl: null };
    const page = await open({ view: "recorder", prepared }, true);
    await page.getByRole("button", { name: "Start recording" }).click();
    await expect.poll(() => page.locator("[data-stage]").getAttribute("data-stage"), WAIT).toBe("recording");
    await page.clock.runFor(61_000);
    await expect.poll(() => page.locator("[data-stage]").getAttribute("data-stage"), WAIT).toBe("recorded");
    expect(await page.locator("[data-recorder-grade]").getAttribute("data-recorder-grade")).toBe("poor");
    expect(await page.locator("[data-recorder-rerecord]").count()).toBe(0);
    const save = page.locator("[data-recorder-save]");
    expect(await save.isDisabled()).toBe(false);
    expect(await save.getAttribute("class")).toContain("border");
    await saveShot(page, "voice-recorder-poor");
    await save.click();
    await expect.poll(() => page.getByText("HTTP 500").count(), WAIT).toBe(1);
    expect(await page.locator("[data-stage]").getAttribute("data-stage")).toBe("recorded");
  });
});
