// The recorder's stages on a test clock, with a stand-in microphone and media recorder.
import { describe, expect, it, vi } from "vitest";
import type { PreparedRecording } from "../../../src/api/records";
import { pickRecorderMime, RecorderModel, scriptLanguage, type RecorderDeps } from "../../../src/voice/recorder";
import type { RecordingQuality } from "../../../src/voice/quality";
import { translate } from "../../../src/i18n/translate";

const GOOD: RecordingQuality = {
  grade: "good",
  snrDb: 30,
  echo: 0,
  echoMs: 0,
  clippingPct: 0,
  speechS: 30,
  durationS: 40,
  lufs: -20,
  issues: [],
};
const PREPARED: PreparedRecording = {
  recordingId: "rec-1",
  cleaned: true,
  quality: { grade: "poor", issues: ["noisy"] },
  qualityAfter: null,
  afterUrl: "https://files.example/after.webm",
};
const VOICE = { id: "v1", name: "Mine", providerVoiceId: "p1", kind: "cloned" as const, createdAt: "", isActive: true };

function rig(overrides: Partial<RecorderDeps["session"]> = {}) {
  let now = 0;
  const timers = new Set<{ ms: number; next: number; tick: () => void }>();
  const mic = { open: 0, stopped: 0 };
  const session = {
    prepareVoice: vi.fn(async (): Promise<PreparedRecording | null> => PREPARED),
    cloneVoice: vi.fn(async (_s: unknown, progress: (s: "upload" | "clone") => void) => (progress("clone"), VOICE)),
    discardRecording: vi.fn(async () => undefined),
    verifyMfa: vi.fn(async () => undefined),
    ...overrides,
  };
  const deps: RecorderDeps = {
    session,
    supported: () => true,
    openMic: async () => {
      mic.open++;
      return { stop: () => void mic.stopped++, read: () => ({ rms: 0.1, peak: 0.3 }) };
    },
    record: (_capture, onData, onStop) => ({
      type: "audio/webm",
      stop: () => {
        onData(new Blob(["voice"], { type: "audio/webm" }));
        queueMicrotask(onStop);
      },
    }),
    analyse: async () => GOOD,
    now: () => now,
    every: (ms, tick) => {
      const timer = { ms, next: now + ms, tick };
      timers.add(timer);
      return () => void timers.delete(timer);
    },
    makeUrl: () => "blob:take",
    freeUrl: vi.fn(),
    today: () => "17/12/2026",
  };
  const model = new RecorderModel(deps, "en");
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers].sort((a, b) => a.next - b.next)[0];
      if (!due || due.next > end) break;
      now = due.next;
      due.next += due.ms;
      due.tick();
    }
    now = end;
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { model, session, mic, advance, settle, deps };
}

describe("voice recorder", () => {
  it("stopped at 25 s cannot be saved, and the web application is not asked to prepare it", async () => {
    const { model, session, advance, settle, mic } = rig();
    await model.start();
    expect(model.get().stage).toBe("recording");
    advance(25_000);
    model.stop();
    await settle();
    expect(model.get()).toMatchObject({ stage: "recorded", quality: GOOD, prepared: null });
    expect(model.get().elapsed).toBeCloseTo(25, 1);
    expect(mic.stopped).toBe(1);
    expect(session.prepareVoice).not.toHaveBeenCalled();
    await model.save();
    expect(session.cloneVoice).not.toHaveBeenCalled();
  });

  it("stops by itself at 60 s, releases the microphone and shows the server's grade", async () => {
    const { model, session, advance, settle, mic } = rig();
    await model.start();
    advance(59_900);
    expect(model.get().stage).toBe("recording");
    advance(200);
    await settle();
    expect(model.get().stage).toBe("recorded");
    expect(model.get().elapsed).toBe(60);
    expect(mic).toEqual({ open: 1, stopped: 1 });
    expect(session.prepareVoice).toHaveBeenCalledWith(expect.objectContaining({ language: "en", durationS: 60 }));
    expect(model.get().quality?.grade).toBe("poor");
  });

  it("keeps the recording after a failed save, and saves it on the next try", async () => {
    const cloneVoice = vi
      .fn()
      .mockRejectedValueOnce(new Error("HTTP 502"))
      .mockImplementation(async (_s, progress) => (progress("clone"), VOICE));
    const { model, advance, settle } = rig({ cloneVoice });
    await model.start();
    advance(40_000);
    model.stop();
    await settle();
    await model.save();
    expect(model.get()).toMatchObject({ stage: "recorded", error: "HTTP 502" });
    expect(model.get().blob).not.toBeNull();
    expect(await model.save()).toEqual(VOICE);
    expect(model.get().stage).toBe("done");
    const sample = cloneVoice.mock.calls[1][0];
    expect(sample).toMatchObject({ recordingId: "rec-1", language: "en", durationS: 40, name: "Voice 17/12/2026" });
  });

  it("asks for the authenticator code on a step-up and saves again once it is right", async () => {
    const cloneVoice = vi.fn().mockRejectedValueOnce(new Error("step_up_required")).mockResolvedValue(VOICE);
    const verifyMfa = vi.fn().mockRejectedValueOnce(new Error("bad")).mockResolvedValue(undefined);
    const { model, advance, settle } = rig({ cloneVoice, verifyMfa });
    await model.start();
    advance(35_000);
    model.stop();
    await settle();
    await model.save();
    expect(model.get().stepUp).toBe(true);
    expect(await model.verify("000000")).toBe(translate("mfa.err.code"));
    expect(await model.verify("123456")).toBeNull();
    await settle();
    expect(model.get()).toMatchObject({ stepUp: false, stage: "done" });
    expect(cloneVoice).toHaveBeenCalledTimes(2);
  });

  it("lets go of the microphone when it goes away mid-recording, and drops an outdated preparation", async () => {
    let answer: (p: PreparedRecording) => void = () => undefined;
    const prepareVoice = vi.fn(() => new Promise<PreparedRecording | null>((r) => (answer = r)));
    const { model, session, advance, settle, mic } = rig({ prepareVoice });
    await model.start();
    advance(45_000);
    model.stop();
    await settle();
    expect(model.get().stage).toBe("analyzing");
    model.rerecord();
    answer(PREPARED);
    await settle();
    expect(model.get().stage).toBe("idle");
    expect(session.discardRecording).toHaveBeenCalledWith("rec-1");
    await model.start();
    expect(mic.open).toBe(2);
    model.close();
    expect(mic.stopped).toBe(2);
  });

  it("lets go of the microphone when the engine refuses to record", async () => {
    const { model, mic, deps } = rig();
    deps.record = () => {
      throw new DOMException("The MediaRecorder is unsupported on this platform", "NotSupportedError");
    };
    await model.start();
    expect(mic).toEqual({ open: 1, stopped: 1 });
    expect(model.get()).toMatchObject({ stage: "idle", error: translate("recorder.unsupported") });
  });
});

describe("recorder choices", () => {
  it("takes the first recording format the page supports", () => {
    expect(pickRecorderMime((t) => t === "audio/webm" || t === "audio/mp4")).toBe("audio/webm");
    expect(pickRecorderMime((t) => t.startsWith("audio/ogg"))).toBe("audio/ogg;codecs=opus");
    expect(pickRecorderMime(() => false)).toBe("");
  });
  it.each([
    ["ja", "ja"],
    ["pt-PT", "pt-PT"],
    ["xx", "pt"],
    ["", "pt"],
  ])("reads the script of %s in %s", (code, script) => {
    expect(scriptLanguage(code)).toBe(script);
  });
});
