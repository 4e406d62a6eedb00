import { describe, expect, it } from "vitest";
import { EngineStore, FALLBACK_POLL_MS as POLL, type EnginePort } from "../../../src/state/engine";
import type { EngineStatus } from "../../../src/state/types";

function fixture() {
  let now = 10_000;
  const timers = new Map<number, { at: number; every?: number; fn: () => void }>();
  let next = 1;
  const calls: string[] = [];
  const handlers: Record<string, (p: any) => void> = {};
  const listen = (name: string) => (cb: (p: any) => void) => ((handlers[name] = cb), Promise.resolve(() => undefined));
  let status = "idle";
  const port: EnginePort = {
    inShell: true,
    getState: () => (calls.push("get_state"), Promise.resolve({ status } as EngineStatus)),
    startTranslation: () => (calls.push("start"), Promise.resolve({ status: "starting" } as EngineStatus)),
    stopTranslation: () => (calls.push("stop"), Promise.resolve({ status: "idle" } as EngineStatus)),
    startSala: () => (calls.push("start_sala"), Promise.reject("room_full")),
    onState: listen("state"),
    onSession: listen("session"),
    onEvent: listen("event"),
    onLog: listen("log"),
    onAlert: listen("alert"),
    onPtt: listen("ptt"),
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(next, { at: now + ms, fn }), next++),
    clearTimeout: (h) => void timers.delete(h as number),
    setInterval: (fn, ms) => (timers.set(next, { at: now + ms, every: ms, fn }), next++),
    clearInterval: (h) => void timers.delete(h as number),
  };
  const store = new EngineStore(port, (k) => `T(${k})`);
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, t] = due;
      now = Math.max(now, t.at);
      if (t.every) t.at += t.every;
      else timers.delete(id);
      t.fn();
      await flush();
    }
    now = end;
    await flush();
  };
  const event = (direction: string, event: Record<string, unknown>) => handlers.event({ direction, event });
  return {
    store,
    port,
    calls,
    handlers,
    advance,
    flush,
    event,
    setStatus: (s: string) => (status = s),
    view: () => store.getView(),
    pendingTimers: () => timers.size,
  };
}

describe("engine state view", () => {
  it("reads once listening and keeps a pushed status over a read that was asked before it", async () => {
    const f = fixture();
    const answers: ((s: EngineStatus) => void)[] = [];
    f.port.getState = () => (f.calls.push("get_state"), new Promise<EngineStatus>((r) => answers.push(r)));
    f.store.start();
    expect(f.calls).toEqual([]);
    await f.flush();
    expect(f.calls).toEqual(["get_state"]);
    f.handlers.state({ status: "running" });
    answers[0]({ status: "idle" } as EngineStatus);
    await f.flush();
    expect(f.view().state.status).toBe("running");
    // The fallback poll reads while running; an answer asked after the push counts.
    await f.advance(POLL);
    answers[1]({ status: "error", error: "x" } as EngineStatus);
    await f.flush();
    expect(f.view().state.status).toBe("error");
  });

  it("keeps what is being heard while the poll re-reads a run, and a new run starts clean", async () => {
    const f = fixture();
    f.setStatus("running");
    f.store.start();
    await f.flush();
    f.event("out", { type: "partial", text: "bom dia" });
    await f.advance(3 * POLL);
    expect(f.calls.filter((c) => c === "get_state").length).toBeGreaterThan(2);
    expect(f.view().partials.out.text).toBe("bom dia");
    f.handlers.state({ status: "idle" });
    f.handlers.state({ status: "running" });
    expect(f.view().partials.out.text).toBe("");
  });

  it("keeps one entry per direction and sequence, newest first, at most 60", () => {
    const f = fixture();
    f.store.start();
    for (let seq = 1; seq <= 61; seq++) f.event("out", { type: "sentence", seq, src: `s${seq}`, dst: "d" });
    expect(f.view().sentences).toHaveLength(60);
    expect(f.view().sentences.at(-1)?.seq).toBe(2);
    f.event("out", { type: "sentence", seq: 30, src: "again", dst: "d" });
    f.event("in", { type: "sentence", seq: 30, src: "other side", dst: "d" });
    const keys = f.view().sentences.map((s) => s.key);
    expect(keys.slice(0, 2)).toEqual(["in-30", "out-30"]);
    expect(keys.filter((k) => k === "out-30")).toHaveLength(1);
    expect(f.view().sentences[1].src).toBe("again");
  });

  it("times the voice of a sentence", async () => {
    const f = fixture();
    f.store.start();
    f.event("out", { type: "sentence", seq: 1, src: "a", dst: "b" });
    f.event("out", { type: "audio_end", seq: 1, duration_s: 2.5, latency: { total_ms: 900 } });
    expect(f.view().sentences[0]).toMatchObject({
      spoken: true,
      voiceUntil: 10_000 + 2_500,
      latency: { total_ms: 900 },
    });
    f.event("out", { type: "sentence", seq: 2, src: "a", dst: "b" });
    f.event("out", { type: "audio_start", seq: 2 });
    expect(f.view().sentences[0]).toMatchObject({ voiceAt: 10_000, voiceUntil: 18_000 });
    await f.advance(1_000);
    f.event("out", { type: "audio_end", seq: 2, duration_s: 0.5 });
    // The voice began a second ago and lasted half a second: it ended now, not in the past.
    expect(f.view().sentences[0].voiceUntil).toBe(11_000);
  });

  it("shows the live line closing once its partial stood still 1,200 ms", async () => {
    const f = fixture();
    f.store.start();
    f.event("in", { type: "partial", text: "hello" });
    f.event("out", { type: "partial", text: "olá" });
    expect(f.view().live).toMatchObject({ key: "live-out", self: true, srcLang: "pt", closing: false });
    await f.advance(1_199);
    expect(f.view().live?.closing).toBe(false);
    f.handlers.log("tick");
    await f.advance(1);
    f.handlers.log("tick");
    expect(f.view().live?.closing).toBe(true);
    f.event("out", { type: "sentence", seq: 1, src: "olá", dst: "hi" });
    expect(f.view().live).toMatchObject({ key: "live-in", text: "hello" });
  });

  it("re-evaluates the live line by itself", async () => {
    const f = fixture();
    f.store.start();
    f.event("out", { type: "partial", text: "olá" });
    await f.advance(1_220);
    expect(f.view().live?.closing).toBe(true);
  });

  it.each([
    [{ latched: false, releaseMs: 0 }, 0, { latched: false, tail: false }],
    [{ latched: false, releaseMs: 800 }, 799, { latched: false, tail: true }],
    [{ latched: false, releaseMs: 800 }, 800, { latched: false, tail: false }],
    [{ latched: true, releaseMs: 800 }, 5_000, { latched: true, tail: false }],
  ])("push-to-talk %j after %i ms is %j", async (payload, wait, expected) => {
    const f = fixture();
    f.setStatus("running");
    f.store.start();
    await f.flush();
    f.handlers.ptt({ latched: true });
    f.handlers.ptt(payload);
    await f.advance(wait);
    expect(f.view().ptt).toEqual(expected);
  });

  it("a new push-to-talk event cancels the pending end of the tail", async () => {
    const f = fixture();
    f.setStatus("running");
    f.store.start();
    await f.flush();
    f.handlers.ptt({ latched: false, releaseMs: 800 });
    await f.advance(500);
    f.handlers.ptt({ latched: false, releaseMs: 800 });
    await f.advance(799);
    expect(f.view().ptt.tail).toBe(true);
    await f.advance(1);
    expect(f.view().ptt.tail).toBe(false);
  });

  it("takes the state as pushed; only a run polls, as a slow fallback a push puts off, and stops after idle", async () => {
    const f = fixture();
    f.store.start();
    await f.flush();
    const polls = () => f.calls.filter((c) => c === "get_state").length;
    expect(polls()).toBe(1);
    // Idle, the page holds no timer at all: nothing wakes it while nothing runs.
    expect(f.pendingTimers()).toBe(0);
    await f.advance(3 * POLL);
    expect(polls()).toBe(1);
    // A change reaches the view as pushed, without a read.
    f.handlers.state({ status: "running", micDb: -20, micVoice: true });
    expect(f.view().state).toMatchObject({ status: "running", micDb: -20, micVoice: true });
    expect(polls()).toBe(1);
    // Pushes closer than the period hold the fallback back; silence lets it read.
    for (let i = 0; i < 4; i++) {
      await f.advance(POLL / 2);
      f.handlers.state({ status: "running", micDb: -20 - i });
    }
    expect(polls()).toBe(1);
    f.setStatus("running");
    await f.advance(3 * POLL);
    expect(polls()).toBe(4);
    f.setStatus("idle");
    await f.advance(POLL);
    await f.advance(3 * POLL);
    expect(polls()).toBe(5);
    expect(f.pendingTimers()).toBe(0);
    f.store.stop();
  });

  it("does not poll a run while the page is off screen, and reads at once when it shows", async () => {
    const f = fixture();
    let shown = false;
    let changed: (visible: boolean) => void = () => undefined;
    f.port.visible = () => shown;
    f.port.onVisible = (cb) => ((changed = cb), () => (changed = () => undefined));
    f.setStatus("running");
    f.store.start();
    await f.flush();
    const polls = () => f.calls.filter((c) => c === "get_state").length;
    expect(polls()).toBe(1);
    // Hidden with a run on: the state comes pushed, and no timer wakes the page.
    f.handlers.state({ status: "running" });
    await f.advance(3 * POLL);
    expect(polls()).toBe(1);
    expect(f.pendingTimers()).toBe(0);
    shown = true;
    changed(true);
    await f.flush();
    expect(polls()).toBe(2);
    await f.advance(3 * POLL);
    expect(polls()).toBe(5);
    shown = false;
    changed(false);
    await f.advance(3 * POLL);
    expect(polls()).toBe(5);
    f.store.stop();
    expect(f.pendingTimers()).toBe(0);
  });

  it("wakes its views only for a change: an unchanged poll is silent, an event and its log lines notify once", async () => {
    const f = fixture();
    let status: Record<string, unknown> = { status: "running", micDb: -20, warnings: ["w"], alert: { device: "m" } };
    f.port.getState = () =>
      Promise.resolve({ ...status, warnings: [...(status.warnings as string[])] } as EngineStatus);
    f.store.start();
    await f.flush();
    let notified = 0;
    f.store.subscribe(() => notified++);
    const before = f.view();
    await f.advance(3 * POLL);
    f.handlers.state({ ...status });
    expect(notified).toBe(0);
    expect(f.view()).toBe(before);
    const cases: [string, Record<string, unknown>][] = [
      ["a level", { micDb: -21 }],
      ["a list", { warnings: ["w", "x"] }],
      ["an object", { alert: { device: "n" } }],
      ["a new field", { micIssue: "silent" }],
    ];
    for (const [what, change] of cases) {
      status = { ...status, ...change };
      notified = 0;
      await f.advance(POLL);
      expect(notified, what).toBe(1);
      expect(f.view().state, what).toMatchObject(change);
    }
    notified = 0;
    const logs = f.view().logs.length;
    f.event("out", { type: "bye" });
    f.event("out", { type: "error", stage: "mt", message: "x", seq: 3 });
    expect(notified).toBe(2);
    expect(f.view().logs.length).toBe(logs + 2);
    expect(f.view().logs[0]).toMatch(/\[out\] erro \(mt\): x$/);
    expect(f.view().logs[1]).toMatch(/\[out\] bye$/);
    f.store.stop();
  });

  it("keeps the shell's status while only the run's figures move; the whole view has them", async () => {
    const f = fixture();
    f.store.start();
    f.handlers.state({ status: "running", micDb: -90 });
    const first = f.store.getShellView();
    const cases: [string, Partial<EngineStatus>, boolean][] = [
      ["seconds sent and buffered", { outSentS: 5, outBufferedS: 0.2 }, true],
      ["every run figure", { outSentS: 9, inSentS: 3, outMutedS: 1, inMutedS: 1, heldS: 2, micMutedS: 1 }, true],
      ["frames dropped", { outSentS: 9, inSentS: 3, droppedFrames: 4, underruns: 1 }, true],
      ["the level with them", { outSentS: 10, micDb: -40 }, false],
      ["a warning", { warnings: ["w"] }, false],
    ];
    for (const [what, change, kept] of cases) {
      const before = f.store.getShellView();
      f.handlers.state({ status: "running", micDb: -90, ...change });
      expect(f.view().state, what).toMatchObject(change);
      if (kept) expect(f.store.getShellView(), what).toBe(before);
      else expect(f.store.getShellView().state, what).toMatchObject(change);
    }
    expect(first.state.outSentS).toBe(0);
    f.store.stop();
  });

  it("keeps the view without captions, and the live line, while nothing in them changes", async () => {
    const f = fixture();
    f.setStatus("running");
    f.store.start();
    await f.flush();
    const shell = f.store.getShellView();
    for (const field of ["sentences", "partials", "live", "logs", "ttsChars"]) expect(shell).not.toHaveProperty(field);
    f.event("out", { type: "partial", text: "bom" });
    const live = f.view().live;
    f.event("out", { type: "stats", tts_chars: 12 });
    f.event("out", { type: "error", stage: "mt", message: "x", seq: 1 });
    expect(f.view().live).toBe(live);
    expect(f.store.getShellView()).toBe(shell);
    f.event("out", { type: "sentence", seq: 1, src: "bom dia", dst: "good morning" });
    expect(f.store.getShellView()).toBe(shell);
    expect(f.view().live).toBeNull();
    // Anything else is a new shell that carries it.
    f.handlers.session({ direction: "out", state: "ready", src: "pt", dst: "en" });
    expect(f.store.getShellView()).not.toBe(shell);
    expect(f.store.getShellView().sessions.out?.src).toBe("pt");
    f.store.stop();
  });

  it("ends idle after a stop whose answer comes after the pushed phases, or stays stopping", async () => {
    const cases = [
      { pushes: ["stopping", "idle"], answered: "idle" },
      { pushes: [], answered: "stopping" },
    ];
    for (const { pushes, answered } of cases) {
      const f = fixture();
      let answer: (s: EngineStatus) => void = () => undefined;
      f.port.stopTranslation = () => new Promise<EngineStatus>((r) => (answer = r));
      f.store.start();
      await f.flush();
      f.handlers.state({ status: "running" });
      const stopped = f.store.stopEngine();
      for (const status of pushes) f.handlers.state({ status });
      answer({ status: "stopping" } as EngineStatus);
      await stopped;
      expect(f.view().state.status, pushes.join(",")).toBe(answered);
      // The final phase pushed before the listener saw it, or lost: the next read brings it.
      f.setStatus("idle");
      await f.advance(POLL);
      expect(f.view().state.status, pushes.join(",")).toBe("idle");
      f.store.stop();
    }
  });

  it("shows known error codes translated and logs failed starts", async () => {
    const f = fixture();
    f.store.start();
    f.handlers.state({ status: "error", error: "raw", errorCode: "no_minutes" });
    expect(f.view().lastError).toBe("T(engine.error.no_minutes)");
    f.handlers.state({ status: "error", error: "mic gone", errorCode: "mic_unavailable" });
    expect(f.view().lastError).toBe("mic gone");
    await f.store.startSala({ room: "r1" });
    expect(f.view().lastError).toBe("room_full");
    expect(f.view().logs[0]).toMatch(/^\d\d:\d\d:\d\d não foi possível entrar na Sala: room_full$/);
    // A remembered join is repeated by a plain start; a toggle start forgets it.
    await f.store.startEngine();
    await f.store.toggle();
    expect(f.calls.filter((c) => c.startsWith("start"))).toEqual(["start_sala", "start_sala", "start"]);
    expect(f.view().salaJoin).toBeNull();
  });

  it("logs sessions and takes readiness and voice from a ready one", () => {
    const f = fixture();
    f.store.start();
    f.handlers.session({
      direction: "out",
      state: "ready",
      src: "pt",
      dst: "en",
      voice: "v1",
      stage: "text_ready",
      server: { features: { tts_ready: false } },
    });
    f.handlers.session({ direction: "in", state: "reconnecting", detail: "starting:20" });
    f.handlers.session({ direction: "sideways", state: "ready" });
    expect(f.view().logs.map((l) => l.slice(9))).toEqual([
      "[in] reconnecting: starting:20",
      "[out] conectado pt→en voz=v1",
    ]);
    expect(f.view()).toMatchObject({ voice: "warming", readiness: { known: true, stage: "text_ready" } });
    expect(Object.keys(f.view().sessions).sort()).toEqual(["in", "out"]);
  });

  it("suggests each supported language once", () => {
    const f = fixture();
    f.store.start();
    const seen: string[] = [];
    for (const speaks of ["de", "xx", "de", "fr"]) {
      f.event("out", { type: "lang_suggest", speaks });
      seen.push(f.view().langSuggest);
      f.store.dismissLangSuggest();
    }
    expect(seen).toEqual(["de", "", "", "fr"]);
  });

  it("follows readiness from status events and resets it on idle", () => {
    const f = fixture();
    f.store.start();
    f.event("out", { type: "status", stage: "text_ready", engines: { stt: "ready", mt: "down", voice: "bogus" } });
    f.event("out", { type: "status", engine: "voice", state: "ready" });
    expect(f.view().readiness).toEqual({ known: true, stage: "text_ready", stt: "ready", mt: "down", voice: "ready" });
    f.event("room", { type: "status", tts_ready: false });
    expect(f.view().voice).toBe("warming");
    f.handlers.state({ status: "idle" });
    expect(f.view()).toMatchObject({ voice: "ready", readiness: { known: false, stage: "connecting" } });
  });
});
