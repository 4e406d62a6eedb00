import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MicTestModel, pushHistory, type MicResult, type MicTestCommands } from "../../../src/pages/settings/micTest";

type Call = { cmd: string; args: unknown[]; at: number };

// A native side that answers at once (a command in `slow` after that many ms) and notes when
// each command came, in virtual time. Its status stops recording once the session is stopped,
// or once `lose()` took the microphone away.
function nativeDouble(
  fail: Partial<Record<keyof MicTestCommands, boolean>> = {},
  device = "USB Mic",
  slow: Partial<Record<keyof MicTestCommands, number>> = {},
) {
  const calls: Call[] = [];
  let stopped = false;
  let lost = false;
  const answers: Record<string, unknown> = {
    calibStart: { device, raw: false, engineRunning: false },
    calibEnd: {
      idx: 0,
      durationS: 4.96,
      speechS: 3.1,
      voiceDb: -20,
      noiseDb: -60,
      verdict: "good",
      blocksDb: [-30, -20],
    },
    calibStop: { device, durationS: 5, speechS: 3.1, reading: null },
    calibStatus: {
      recording: true,
      levelDb: -25,
      peakDb: -12,
      clip: false,
      voice: true,
      reading: { level: "poor", reason: "noise" },
    },
    micTestEcho: { output: "Speakers", riseDb: 17, verdict: "strong" },
  };
  const cmds = Object.fromEntries(
    [
      "calibStart",
      "calibBegin",
      "calibEnd",
      "calibStop",
      "calibCancel",
      "calibPlay",
      "calibStatus",
      "micTestEcho",
      "micTestClear",
    ].map((cmd) => [
      cmd,
      (...args: unknown[]) => {
        calls.push({ cmd, args, at: Date.now() });
        if (cmd === "calibStop") stopped = true;
        if (fail[cmd as keyof MicTestCommands]) return Promise.reject("microfone: none");
        const answer =
          cmd === "calibStatus"
            ? { ...(answers.calibStatus as object), recording: !stopped && !lost }
            : (answers[cmd] ?? null);
        const wait = slow[cmd as keyof MicTestCommands];
        return wait ? new Promise((done) => setTimeout(() => done(answer), wait)) : Promise.resolve(answer);
      },
    ]),
  ) as unknown as MicTestCommands;
  return {
    cmds,
    calls,
    steps: () => calls.filter((c) => c.cmd !== "calibStatus"),
    lose: () => void (lost = true),
  };
}

const timers = {
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as number),
};

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe("microphone test", () => {
  it("records two seconds of room, then five of speech, and keeps the rated take", async () => {
    const native = nativeDouble();
    const model = new MicTestModel(native.cmds, timers);
    const done = model.start();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(model.get()).toMatchObject({ stage: "noise", secondsLeft: 1, device: "USB Mic" });
    expect(model.get().reading).toMatchObject({ levelDb: -25, voice: true, noisePoor: true });
    await vi.advanceTimersByTimeAsync(7_000);
    await done;
    expect(native.steps().map((c) => [c.cmd, c.args, c.at])).toEqual([
      ["calibStart", [true], 0],
      ["calibBegin", [0], 2_000],
      ["calibEnd", [0, false], 7_000],
      ["calibStop", [], 7_000],
    ]);
    const polls = native.calls.filter((c) => c.cmd === "calibStatus");
    expect(polls.length).toBeGreaterThanOrEqual(60);
    expect(polls.at(-1)!.at).toBeLessThanOrEqual(7_000);
    expect(model.get()).toMatchObject({ stage: "result", result: { device: "USB Mic", take: { verdict: "good" } } });
    expect(model.get().history).toHaveLength(1);
  });

  it.each(["calibStart", "calibBegin", "calibEnd", "calibStop"] as const)(
    "a failed %s cancels the session and shows the error",
    async (failing) => {
      const native = nativeDouble({ [failing]: true });
      const model = new MicTestModel(native.cmds, timers);
      const done = model.start();
      await vi.advanceTimersByTimeAsync(8_000);
      await done;
      expect(native.steps().at(-1)?.cmd).toBe("calibCancel");
      expect(model.get()).toMatchObject({ stage: "idle", error: "mic.test.error", result: null });
      // No countdown or poll keeps running after it.
      const count = native.calls.length;
      await vi.advanceTimersByTimeAsync(10_000);
      expect(native.calls.length).toBe(count);
    },
  );

  it.each([1_000, 4_000])(
    "a microphone lost %i ms in ends the test with the error, never rating what it had",
    async (at) => {
      const native = nativeDouble();
      const model = new MicTestModel(native.cmds, timers);
      const done = model.start();
      await vi.advanceTimersByTimeAsync(at);
      native.lose();
      await vi.advanceTimersByTimeAsync(8_000);
      await done;
      expect(model.get()).toMatchObject({ stage: "idle", error: "mic.test.error", result: null, reading: null });
      const steps = native.steps().map((c) => c.cmd);
      expect(steps.at(-1)).toBe("calibCancel");
      expect(steps).not.toContain("calibEnd");
      const count = native.calls.length;
      await vi.advanceTimersByTimeAsync(10_000);
      expect(native.calls.length).toBe(count);
    },
  );

  it("a status that stops recording because the take is being stopped is no lost microphone", async () => {
    const native = nativeDouble({}, "USB Mic", { calibStop: 600 });
    const model = new MicTestModel(native.cmds, timers);
    const done = model.start();
    await vi.advanceTimersByTimeAsync(8_000);
    await done;
    expect(native.calls.filter((c) => c.cmd === "calibStatus" && c.at > 7_000).length).toBeGreaterThan(0);
    expect(model.get()).toMatchObject({ stage: "result", error: "", result: { take: { verdict: "good" } } });
  });

  it("closing in the middle cancels and clears, and the stopped run sends nothing more", async () => {
    const native = nativeDouble();
    const model = new MicTestModel(native.cmds, timers);
    void model.start();
    await vi.advanceTimersByTimeAsync(3_000);
    model.close();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(native.steps().map((c) => c.cmd)).toEqual(["calibStart", "calibBegin", "calibCancel", "micTestClear"]);
    expect(model.get().stage).toBe("idle");
  });

  it("attaches the echo verdict to the result and the newest history entry; plays take 0", async () => {
    const native = nativeDouble();
    const model = new MicTestModel(native.cmds, timers);
    const done = model.start();
    await vi.advanceTimersByTimeAsync(8_000);
    await done;
    await model.echo();
    await model.play();
    expect(
      native
        .steps()
        .slice(-2)
        .map((c) => [c.cmd, c.args]),
    ).toEqual([
      ["micTestEcho", ["", ""]],
      ["calibPlay", [0]],
    ]);
    expect(model.get()).toMatchObject({ stage: "result", result: { echo: "strong" } });
    expect(model.get().history[0].echo).toBe("strong");
  });
});

describe("history", () => {
  const result = (device: string, verdict = "good") =>
    ({ device, echo: null, take: { verdict } }) as unknown as MicResult;

  it("keeps the four newest devices, one entry each, newest first", () => {
    let history: MicResult[] = [];
    for (const d of ["A", "B", "C", "D", "E"]) history = pushHistory(history, result(d));
    expect(history.map((r) => r.device)).toEqual(["E", "D", "C", "B"]);
    history = pushHistory(history, result("C", "low"));
    expect(history.map((r) => `${r.device}:${r.take.verdict}`)).toEqual(["C:low", "E:good", "D:good", "B:good"]);
  });
});
