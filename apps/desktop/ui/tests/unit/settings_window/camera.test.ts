import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  effectiveCameraDelay,
  formatDelaySeconds,
  parseCameraDelay,
  PREVIEW_BYTES,
  PreviewPoller,
  previewFrame,
  sentenceLatencyMs,
  VcamControls,
  VcamStatusStore,
} from "../../../src/pages/settings/camera";
import { barScaleChoice, SIZES } from "../../../src/pages/settings/IslandCameraSections";
import { cameraSourceFixes } from "../../../src/pages/settings/vcam";

describe("camera delay", () => {
  it.each([
    [undefined, { enabled: true, auto: true, manualMs: 1500 }],
    [
      { enabled: false, auto: false, manualMs: 5000 },
      { enabled: false, auto: false, manualMs: 4000 },
    ],
    [
      { enabled: "no", manualMs: -20 },
      { enabled: true, auto: true, manualMs: 0 },
    ],
    [{ manualMs: 1234.6 }, { enabled: true, auto: true, manualMs: 1235 }],
    [{ manualMs: Number.NaN }, { enabled: true, auto: true, manualMs: 1500 }],
  ])("%j reads as %j", (stored, read) => expect(parseCameraDelay(stored)).toEqual(read));

  it.each([
    [1500, "en-US", "1.5"],
    [1549, "en-US", "1.5"],
    [1550, "pt-BR", "1,6"],
    [0, "de", "0,0"],
  ])("%d ms in %s shows %s", (ms, locale, shown) => expect(formatDelaySeconds(ms, locale)).toBe(shown));

  it("delays only a translated webcam picture", () => {
    const cam = { videoSource: "camera", translated: true };
    expect(effectiveCameraDelay(cam, undefined, 900.4)).toBe(900);
    expect(effectiveCameraDelay(cam, undefined, null)).toBe(1200);
    expect(effectiveCameraDelay(cam, undefined, 9000)).toBe(4000);
    expect(effectiveCameraDelay(cam, { auto: false, manualMs: 2500 }, 900)).toBe(2500);
    expect(effectiveCameraDelay(cam, { enabled: false }, 900)).toBe(0);
    expect(effectiveCameraDelay({ ...cam, videoSource: "own_avatar" }, undefined, 900)).toBe(0);
    expect(effectiveCameraDelay({ ...cam, translated: false }, undefined, 900)).toBe(0);
    expect(sentenceLatencyMs({ dir: "out", latency: { total_ms: 840 } })).toBe(840);
    expect(sentenceLatencyMs({ dir: "in", latency: { total_ms: 840 } })).toBeUndefined();
  });
});

describe("island size", () => {
  it.each([
    [1.2, null],
    [1, "island.size.normal"],
    [0.9, "island.size.compact"],
    [1.15, "island.size.large"],
    ["1", null],
  ])("a stored %j selects %j", (stored, choice) =>
    expect(SIZES.find((s) => s.value === barScaleChoice(stored))?.label ?? null).toBe(choice),
  );
});

describe("camera controls", () => {
  const answered = { supported: true, installed: true, enabled: true, state: "live", source: "camera" };

  it("always asks for the webcam source and takes the answer as the status", async () => {
    const store = new VcamStatusStore();
    const setSource = vi.fn(() => Promise.resolve(answered));
    const c = new VcamControls(
      { setEnabled: vi.fn(), setSource, setCamera: vi.fn(), install: vi.fn(), openPrivacy: vi.fn() },
      store,
    );
    const pending = c.setSource("bank_avatar");
    expect(c.pending).toBe("source");
    await pending;
    expect(setSource).toHaveBeenCalledWith("camera");
    expect(store.get()).toEqual(answered);
    expect([c.pending, c.failed]).toEqual([null, false]);
  });

  it("a failed action keeps the status and says it failed", async () => {
    const store = new VcamStatusStore();
    store.set(answered);
    const c = new VcamControls(
      {
        setEnabled: () => Promise.reject("no"),
        setSource: vi.fn(),
        setCamera: vi.fn(),
        install: vi.fn(),
        openPrivacy: vi.fn(),
      },
      store,
    );
    await c.setEnabled(false);
    expect(store.get()).toEqual(answered);
    expect([c.pending, c.failed]).toEqual([null, true]);
  });

  it.each([
    [{ source: "bank_avatar", bankReady: true, bankAvatar: "ava-1" }, ["clearBank", "useCamera"]],
    [{ source: "own_avatar" }, ["useCamera"]],
    [{ source: "camera", bankAvatar: "ava-1" }, ["clearBank"]],
    [{ source: "camera", bankReady: false, bankAvatar: null }, []],
    [{ state: "off" }, []],
  ])("a status %j is put right with %j", (status, fixes) => expect(cameraSourceFixes(status)).toEqual(fixes));
});

describe("preview", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it.each([
    [new Uint8Array(PREVIEW_BYTES), true],
    [new Uint8Array(PREVIEW_BYTES - 4), false],
    [new Uint8Array(0), false],
    // The host's raw answers are bytes; an array or an object of numbers is not a picture.
    [new Array(PREVIEW_BYTES).fill(7), false],
    [{ ...new Uint8Array(PREVIEW_BYTES) }, false],
    [null, false],
  ])("a frame of %# is a picture: %s", (answer, picture) => expect(previewFrame(answer) !== null).toBe(picture));

  function poller(answers: (() => Promise<unknown>)[], hidden = () => false) {
    const reads: number[] = [];
    const drawn: (boolean | null)[] = [];
    let i = 0;
    const p = new PreviewPoller({
      read: () => {
        reads.push(Date.now());
        return answers[Math.min(i++, answers.length - 1)]();
      },
      draw: (f) => drawn.push(f !== null),
      hidden,
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as number),
    });
    return { p, reads, drawn };
  }

  it("reads again 100 ms after a frame and a second after a failure", async () => {
    const frame = () => Promise.resolve(new Uint8Array(PREVIEW_BYTES));
    const { p, reads, drawn } = poller([
      frame,
      () => Promise.reject("gone"),
      frame,
      () => Promise.resolve(new Uint8Array(8)),
    ]);
    p.start();
    await vi.advanceTimersByTimeAsync(1_250);
    expect(reads).toEqual([0, 100, 1_100, 1_200]);
    expect(drawn).toEqual([true, false, true, false]);
    p.stop();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(reads).toHaveLength(4);
  });

  it("reads nothing while the page is hidden", async () => {
    let hidden = true;
    const { p, reads } = poller([() => Promise.resolve(new Uint8Array(PREVIEW_BYTES))], () => hidden);
    p.start();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(reads).toEqual([]);
    hidden = false;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(reads.length).toBeGreaterThan(0);
    p.stop();
  });
});
