// The settings window's microphone test: two seconds of room noise, five of the test phrase,
// the take rated natively, then play-back and an echo test on demand. The calibration session
// holds the translation's microphone, so every way out cancels it.
import type { TakeVerdictName } from "../../kit";
import { isNoisePoor } from "./audio";

export const NOISE_SECONDS = 2;
export const SPEECH_SECONDS = 5;
export const STATUS_POLL_MS = 100;
export const HISTORY_MAX = 4;
const TICK_MS = 1000;

export type CalibTake = {
  idx: number;
  durationS: number;
  speechS: number;
  voiceDb: number;
  noiseDb: number;
  verdict: TakeVerdictName;
  blocksDb: number[];
};
export type EchoVerdict = "strong" | "some" | "none";
export type MicResult = { device: string; take: CalibTake; echo: EchoVerdict | null };
export type LiveReading = { levelDb: number; peakDb: number; clip: boolean; voice: boolean; noisePoor: boolean };
export type MicStage = "idle" | "noise" | "speech" | "result" | "playing" | "echo";

export type MicTestState = {
  stage: MicStage;
  secondsLeft: number;
  error: string;
  device: string;
  reading: LiveReading | null;
  result: MicResult | null;
  history: MicResult[];
  echoRan: boolean;
};

export type MicTestCommands = {
  calibStart(holdMic: boolean): Promise<unknown>;
  calibBegin(idx: number): Promise<unknown>;
  calibEnd(idx: number, forced: boolean): Promise<unknown>;
  calibStop(): Promise<unknown>;
  calibCancel(): Promise<unknown>;
  calibPlay(idx: number): Promise<unknown>;
  calibStatus(): Promise<unknown>;
  micTestEcho(input: string, output: string): Promise<unknown>;
  micTestClear(): Promise<unknown>;
};

export type Timers = {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
};

const ERROR_KEY = "mic.test.error";
const num = (v: unknown, fallback = 0) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

// The newest result first, one per device, at most four.
export function pushHistory(history: readonly MicResult[], result: MicResult): MicResult[] {
  return [result, ...history.filter((r) => r.device !== result.device)].slice(0, HISTORY_MAX);
}

function readTake(answer: unknown): CalibTake {
  const a = (answer ?? {}) as Record<string, unknown>;
  const verdicts: TakeVerdictName[] = ["good", "low", "hot", "noise", "cutEnd", "none"];
  return {
    idx: num(a.idx),
    durationS: num(a.durationS),
    speechS: num(a.speechS),
    voiceDb: num(a.voiceDb, -120),
    noiseDb: num(a.noiseDb, -120),
    verdict: verdicts.includes(a.verdict as TakeVerdictName) ? (a.verdict as TakeVerdictName) : "none",
    blocksDb: Array.isArray(a.blocksDb) ? a.blocksDb.map((v) => num(v, -120)) : [],
  };
}

function readLive(answer: unknown): LiveReading {
  const a = (answer ?? {}) as Record<string, unknown>;
  return {
    levelDb: num(a.levelDb, -120),
    peakDb: num(a.peakDb, -120),
    clip: a.clip === true,
    voice: a.voice === true,
    noisePoor: isNoisePoor(a.reading),
  };
}

class Stopped extends Error {}

export class MicTestModel {
  private state: MicTestState = {
    stage: "idle",
    secondsLeft: 0,
    error: "",
    device: "",
    reading: null,
    result: null,
    history: [],
    echoRan: false,
  };
  private listeners = new Set<() => void>();
  private run = 0;
  private timers = new Set<unknown>();
  private wakers = new Set<() => void>();
  // The run whose take is being ended and stopped.
  private ending = 0;

  constructor(
    private readonly cmds: MicTestCommands,
    private readonly clock: Timers,
  ) {}

  get = () => this.state;
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  private set(change: Partial<MicTestState>) {
    this.state = { ...this.state, ...change };
    for (const fn of this.listeners) fn();
  }

  private after(ms: number, fn: () => void) {
    const handle = this.clock.setTimeout(() => {
      this.timers.delete(handle);
      fn();
    }, ms);
    this.timers.add(handle);
  }

  private clearTimers() {
    for (const h of this.timers) this.clock.clearTimeout(h);
    this.timers.clear();
    for (const wake of this.wakers) wake();
    this.wakers.clear();
  }

  // Waits for an answer and stops the run if the test was closed or restarted meanwhile.
  private async live<T>(run: number, p: Promise<T>): Promise<T> {
    const value = await p;
    if (run !== this.run) throw new Stopped();
    return value;
  }

  private countdown(run: number, seconds: number): Promise<void> {
    return new Promise((resolve, reject) => {
      const wake = () => reject(new Stopped());
      this.wakers.add(wake);
      const tick = (left: number) => {
        if (run !== this.run) return;
        this.set({ secondsLeft: left });
        if (left <= 0) {
          this.wakers.delete(wake);
          return resolve();
        }
        this.after(TICK_MS, () => tick(left - 1));
      };
      tick(seconds);
    });
  }

  private pollStatus(run: number) {
    const read = () => {
      if (run !== this.run || (this.state.stage !== "noise" && this.state.stage !== "speech")) return;
      this.cmds.calibStatus().then(
        (s) => {
          if (run !== this.run) return;
          // The microphone went away mid-test: what it recorded would be rated as a whole take.
          // Once the take is being ended the session stops recording by itself.
          if ((s as { recording?: unknown } | null)?.recording === false && this.ending !== run) return this.lost();
          this.set({ reading: readLive(s) });
        },
        () => undefined,
      );
      this.after(STATUS_POLL_MS, read);
    };
    read();
  }

  start = async () => {
    const run = ++this.run;
    this.clearTimers();
    this.set({ error: "", result: null, reading: null, echoRan: false });
    try {
      const started = (await this.live(run, this.cmds.calibStart(true))) as { device?: unknown } | null;
      if (typeof started?.device === "string" && started.device) this.set({ device: started.device });
      this.set({ stage: "noise" });
      this.pollStatus(run);
      await this.countdown(run, NOISE_SECONDS);
      await this.live(run, this.cmds.calibBegin(0));
      this.set({ stage: "speech" });
      await this.countdown(run, SPEECH_SECONDS);
      this.ending = run;
      const take = readTake(await this.live(run, this.cmds.calibEnd(0, false)));
      await this.live(run, this.cmds.calibStop());
      const result: MicResult = { device: this.state.device, take, echo: null };
      this.set({ stage: "result", result, history: pushHistory(this.state.history, result), reading: null });
    } catch (e) {
      if (e instanceof Stopped || run !== this.run) return;
      this.clearTimers();
      this.cmds.calibCancel().catch(() => undefined);
      this.set({ stage: "idle", error: ERROR_KEY, reading: null });
    }
  };

  private lost() {
    this.run++;
    this.clearTimers();
    this.cmds.calibCancel().catch(() => undefined);
    this.set({ stage: "idle", error: ERROR_KEY, reading: null });
  }

  play = async () => {
    if (!this.state.result) return;
    const run = this.run;
    this.set({ stage: "playing" });
    try {
      await this.live(run, this.cmds.calibPlay(0));
      this.set({ stage: "result" });
    } catch (e) {
      if (!(e instanceof Stopped)) this.set({ stage: "result", error: ERROR_KEY });
    }
  };

  echo = async () => {
    if (!this.state.result) return;
    const run = this.run;
    this.set({ stage: "echo", error: "" });
    try {
      const answer = (await this.live(run, this.cmds.micTestEcho("", ""))) as { verdict?: unknown } | null;
      const v = answer?.verdict;
      const echo: EchoVerdict = v === "strong" || v === "some" ? v : "none";
      const result = this.state.result ? { ...this.state.result, echo } : null;
      const [newest, ...rest] = this.state.history;
      const history = newest ? [{ ...newest, echo }, ...rest] : [];
      this.set({ stage: "result", result, history, echoRan: true });
    } catch (e) {
      if (!(e instanceof Stopped)) this.set({ stage: "result", error: ERROR_KEY });
    }
  };

  // The test view goes away (closed, or its window hidden): nothing of it may keep the
  // microphone, so the session is cancelled even when none seems to be open.
  close = () => {
    this.run++;
    this.clearTimers();
    this.cmds.calibCancel().catch(() => undefined);
    this.cmds.micTestClear().catch(() => undefined);
    if (this.state.stage !== "idle" && this.state.stage !== "result")
      this.set({ stage: this.state.result ? "result" : "idle", reading: null });
  };
}
