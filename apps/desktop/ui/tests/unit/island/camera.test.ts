import { describe, expect, it } from "vitest";
import type { CameraReport, CameraStanding } from "../../../src/api/web";
import {
  badgeKinds,
  badgeText,
  billingBlock,
  CameraBillingStore,
  cameraErrorLine,
  cameraLook,
  cameraModes,
  cameraOnAir,
  CameraUsageTicker,
  DelaySender,
  LatencyMeter,
  OVERLAY_HEIGHT,
  overlayLayout,
  OverlaySender,
  type BlockReason,
  type CameraBilling,
} from "../../../src/pages/island/camera";
import type { VcamStatus } from "../../../src/pages/settings/camera";

const live: VcamStatus = { supported: true, installed: true, enabled: true, state: "live", source: "camera" };
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("camera modes and badges", () => {
  const base = {
    status: live,
    running: true,
    passthrough: false,
    roomSession: false,
    roomCallVoice: "",
    translateOut: true,
  };
  it.each([
    ["webcam, translating", {}, { video: "camera", audio: "translated" }],
    ["an avatar source", { status: { ...live, source: "own_avatar" } }, { video: "avatar", audio: "translated" }],
    ["camera disabled", { status: { ...live, enabled: false } }, { video: "none", audio: "translated" }],
    ["no status", { status: null }, { video: "none", audio: "translated" }],
    ["engine idle", { running: false }, { video: "camera", audio: "original" }],
    ["passthrough", { passthrough: true }, { video: "camera", audio: "original" }],
    ["not translating out", { translateOut: false }, { video: "camera", audio: "original" }],
    [
      "a room with its call voice translated",
      { roomSession: true, translateOut: false },
      { video: "camera", audio: "translated" },
    ],
    [
      "a room keeping the original voice",
      { roomSession: true, roomCallVoice: "original" },
      { video: "camera", audio: "original" },
    ],
  ] as const)("%s", (_n, change, modes) => {
    expect(cameraModes({ ...base, ...(change as object) })).toEqual(modes);
  });

  it.each([
    [{ video: "avatar", audio: "translated" }, undefined, ["avatar", "translation"]],
    [{ video: "avatar", audio: "translated" }, false, ["avatar"]],
    [{ video: "camera", audio: "translated" }, true, ["translation"]],
    [{ video: "camera", audio: "original" }, true, []],
  ] as const)("%j with aiBadge %s shows %j", (modes, aiBadge, kinds) => {
    expect(badgeKinds(modes, aiBadge)).toEqual(kinds);
  });

  it.each([
    ["pt-PT", "Avatar gerado por IA", "Tradução por IA"],
    ["sv", "AI-generated avatar", "AI translation"],
    ["", "AI-generated avatar", "AI translation"],
    ["zh-Hans", "AI 生成的虚拟形象", "AI 翻译"],
    ["DE", "KI-generierter Avatar", "KI-Übersetzung"],
  ])("target %j draws its badge texts", (lang, avatar, translation) => {
    expect([badgeText("avatar", lang), badgeText("translation", lang)]).toEqual([avatar, translation]);
  });
});

describe("overlay", () => {
  // Every character 10 px wide.
  const measure = (text: string) => text.length * 10 + 0.4;

  it("lays two badges out 44 px high, the two pills plus 10 wide", () => {
    const layout = overlayLayout(["avatar", "translation"], "en", measure);
    const [a, t] = layout.pills;
    expect(layout.height).toBe(OVERLAY_HEIGHT);
    expect(layout.height).toBe(44);
    expect(a.width).toBe(Math.ceil(measure("AI-generated avatar")) + 54);
    expect(t.x).toBe(a.width + 10);
    expect(layout.width).toBe(a.width + t.width + 10);
    expect([a.sparkleX, a.textX]).toEqual([14, 31]);
    expect(a.fill).toBe("rgba(10, 10, 14, 0.82)");
    expect(t.fill).toBe("rgba(10, 10, 14, 0.66)");
  });

  it("mirrors the pill for Arabic and stops at 1,200 px", () => {
    const ar = overlayLayout(["translation"], "ar", measure);
    const p = ar.pills[0];
    expect(ar.rtl).toBe(true);
    expect([p.sparkleX, p.textX]).toEqual([p.width - 14, p.width - 31]);
    expect(overlayLayout(["avatar", "translation"], "en", (t) => t.length * 40).width).toBe(1200);
  });

  it("sends on a change of badges or language only, clears for none, and sends again after a failure", async () => {
    const sent: unknown[] = [];
    let fail = false;
    const sender = new OverlaySender(
      (kinds) => ({ rgba: [1, 2, 3, 4], width: kinds.length, height: 1 }),
      (rgba, width, height) => (
        sent.push({ rgba, width, height }),
        fail ? Promise.reject(new Error("x")) : Promise.resolve(true)
      ),
    );
    sender.update(["translation"], "en", false);
    expect(sent).toEqual([]);
    sender.update(["translation"], "en", true);
    sender.update(["translation"], "en", true);
    sender.update([], "en", true);
    expect(sent).toEqual([
      { rgba: [1, 2, 3, 4], width: 1, height: 1 },
      { rgba: null, width: 0, height: 0 },
    ]);
    fail = true;
    sender.update(["avatar", "translation"], "en", true);
    await flush();
    fail = false;
    sender.update(["avatar", "translation"], "en", true);
    expect(sent).toHaveLength(4);
    sender.update(["avatar", "translation"], "pt", true);
    expect(sent).toHaveLength(5);
  });
});

describe("picture delay", () => {
  it("ignores latencies out of range and moves the mean by 0.3 of a clamped step", () => {
    const m = new LatencyMeter();
    m.feed("a", 50);
    m.feed("b", 9_000);
    expect(m.mean).toBeNull();
    m.feed("c", 1_000);
    expect(m.mean).toBe(1_000);
    m.feed("d", 50);
    m.feed("e", 9_000);
    expect(m.mean).toBe(1_000);
    m.feed("f", 5_000);
    expect(m.mean).toBe(1_300);
    m.feed("g", 1_100);
    expect(m.mean).toBe(1_240);
    m.feed("f", 5_000);
    expect(m.mean).toBe(1_240);
  });

  it("forgets old sentence keys past 400, keeping the last 200", () => {
    const m = new LatencyMeter();
    for (let i = 0; i <= 400; i++) m.feed(`k${i}`, 1_000);
    m.feed("k100", 5_000);
    expect(m.mean).toBe(1_300);
    m.feed("k300", 5_000);
    expect(m.mean).toBe(1_300);
  });

  it("sends the first value, steps of 50 ms or more, a return to 0, and again after a failure", async () => {
    const sent: number[] = [];
    let fail = false;
    const d = new DelaySender((ms) => (sent.push(ms), fail ? Promise.reject(new Error("x")) : Promise.resolve(null)));
    d.update(1_500, false);
    for (const ms of [1_500, 1_530, 1_550, 1_560, 0, 0, 30]) d.update(ms, true);
    expect(sent).toEqual([1_500, 1_550, 0]);
    fail = true;
    d.update(100, true);
    d.update(100, true);
    await flush();
    fail = false;
    d.update(100, true);
    expect(sent).toEqual([1_500, 1_550, 0, 100, 100]);
    // Back to 0 from a value closer than one step still reaches the camera.
    const small: number[] = [];
    const s = new DelaySender((ms) => (small.push(ms), Promise.resolve(null)));
    for (const ms of [30, 0, 0]) s.update(ms, true);
    expect(small).toEqual([30, 0]);
  });
});

const standing = (over: Partial<CameraStanding> = {}): CameraStanding => ({
  allowed: true,
  reason: null,
  videoFactor: 0.5,
  factor: 1.5,
  ...over,
});

// A ticker on a hand-moved clock whose reports answer as the test says.
function billingRig(
  answer: (n: number) => CameraReport | Promise<CameraReport> = () => ({
    kind: "ok",
    standing: standing(),
    debitedS: 0,
    secondsLeft: null,
  }),
) {
  const rig = {
    now: 0,
    account: "ready" as "ready" | "signed_out" | "none",
    reports: [] as { id: string; totalS: number; final: boolean }[],
    events: [] as string[],
    logs: [] as unknown[],
    billing: null as CameraBilling | null,
  };
  const store = new CameraBillingStore({
    changed: (b) => void (rig.billing = b),
    turnOff: () => rig.events.push("turnOff"),
    blocked: (reason: BlockReason) => rig.events.push(`blocked:${reason}`),
    refreshMinutes: () => rig.events.push("refresh"),
    log: (...args) => rig.logs.push(args),
  });
  let ids = 0;
  const ticker = new CameraUsageTicker({
    now: () => rig.now,
    uuid: () => `id-${++ids}`,
    account: () => rig.account,
    report: (u) => (rig.reports.push(u), Promise.resolve(answer(rig.reports.length))),
    answered: (a, final) => store.answered(a, final),
    block: (reason) => store.block(reason),
  });
  return { rig, ticker, store };
}

describe("camera billing", () => {
  it("on and off within 4 s: one opening report at 0 and one final report", async () => {
    const { rig, ticker } = billingRig();
    ticker.tick(true);
    await flush();
    rig.now = 3_500;
    ticker.tick(false);
    await flush();
    rig.now = 8_500;
    ticker.tick(false);
    await flush();
    expect(rig.reports).toEqual([
      { id: "id-1", totalS: 0, final: false },
      { id: "id-1", totalS: 3.5, final: true },
    ]);
    expect(rig.events).toEqual(["refresh"]);
    expect(ticker.busy).toBe(false);
  });

  it("adds at most 15 s a tick, reports every minute, resends until accepted", async () => {
    const { rig, ticker } = billingRig((n) =>
      n === 1 ? { kind: "retry" } : { kind: "ok", standing: standing(), debitedS: 1, secondsLeft: 10 },
    );
    ticker.tick(true);
    await flush();
    rig.now = 5_000;
    ticker.tick(true); // not accepted yet: sent again
    await flush();
    rig.now = 100_000; // a suspended machine bills 15 s
    ticker.tick(true);
    await flush();
    expect(rig.reports.map((r) => r.totalS)).toEqual([0, 5, 20]);
    rig.now = 105_000;
    ticker.tick(true); // accepted and within the minute: nothing
    await flush();
    expect(rig.reports).toHaveLength(3);
    expect(rig.events).toEqual(["refresh", "refresh"]);
  });

  it("402 no_minutes turns the camera off, opens the minutes notice and logs camera.blocked", async () => {
    const { rig, ticker, store } = billingRig(() => ({
      kind: "blocked",
      standing: standing({ allowed: false, reason: "no_minutes" }),
    }));
    ticker.tick(true);
    await flush();
    expect(rig.events).toEqual(["turnOff", "blocked:no_minutes"]);
    expect(rig.logs).toEqual([
      ["info", "camera.blocked", "Tolvera Camera turned off by the server", { reason: "no_minutes" }],
    ]);
    expect(rig.billing?.block).toBe("no_minutes");
    store.clearBlock();
    expect(rig.billing?.block).toBeNull();
  });

  it("a final report that is refused blocks nothing; a standing without reason blocks as paid only", async () => {
    const refused = { kind: "blocked", standing: standing({ allowed: false, reason: null }) } as const;
    const { rig, ticker } = billingRig((n) =>
      n === 1 ? { kind: "ok", standing: standing(), debitedS: 0, secondsLeft: null } : refused,
    );
    ticker.tick(true);
    await flush();
    rig.now = 1_000;
    ticker.tick(false);
    await flush();
    expect(rig.events).toEqual([]);
    const other = billingRig(() => refused);
    other.ticker.tick(true);
    await flush();
    expect(other.rig.events).toEqual(["turnOff", "blocked:paid_only"]);
  });

  it("signed out blocks while on air but sends nothing; without a web address nothing happens", async () => {
    const { rig, ticker } = billingRig();
    rig.account = "signed_out";
    ticker.tick(true);
    rig.now = 2_000;
    ticker.tick(false);
    await flush();
    expect(rig.reports).toEqual([]);
    expect(rig.events).toEqual(["turnOff", "blocked:signed_out"]);
    const none = billingRig();
    none.rig.account = "none";
    none.ticker.tick(true);
    await flush();
    expect([none.rig.reports, none.rig.events]).toEqual([[], []]);
  });

  it.each([
    [{ live: null, block: "no_minutes" }, standing({ allowed: false, reason: "paid_only" }), "no_minutes"],
    [{ live: null, block: null }, standing({ allowed: false, reason: null }), "paid_only"],
    [{ live: null, block: null }, standing(), null],
    [{ live: null, block: null }, null, null],
  ] as const)("billing %j with standing %j shows block %s", (billing, s, block) => {
    expect(billingBlock(billing as CameraBilling, s)).toBe(block);
  });
});

describe("camera presentation", () => {
  it.each([
    [{}, true],
    [{ state: "original" }, true],
    [{ state: "starting" }, false],
    [{ enabled: false }, false],
    [{ source: "bank_avatar", bankReady: false }, false],
    [{ source: "bank_avatar", bankReady: true }, true],
    [{ source: "own_avatar", avatarReady: true, state: "busy" }, true],
  ])("on air %j: %s", (change, onAir) => {
    expect(cameraOnAir({ ...live, ...change })).toBe(onAir);
  });

  it.each([
    [
      { state: "notInstalled", backend: "v4l2", supported: false },
      { togglable: false, action: "install", body: "cam.body.notInstalled.linux" },
    ],
    [
      { state: "notInstalled", backend: "v4l2" },
      { togglable: false, action: "install", body: "cam.body.notInstalled" },
    ],
    [{ state: "privacy" }, { togglable: false, action: "privacy", body: "cam.body.privacy" }],
    [{ state: "error" }, { togglable: true, action: "retry", body: "cam.body.error" }],
    [{ state: "strange" }, { togglable: true, action: "retry", body: "cam.body.error" }],
    [{ state: "live" }, { togglable: true, action: null, body: "cam.body.live" }],
  ])("%j looks %j", (change, look) => {
    expect(cameraLook({ ...live, ...change })).toMatchObject(look);
  });

  it.each([
    [{ error: { code: "busy", support: "V-VC04" } }, false, { key: "cam.err.busy", support: "V-VC04" }],
    [
      { error: { code: "missing", support: "v-vc4" }, backend: "v4l2" },
      false,
      { key: "cam.err.missing.linux", support: "" },
    ],
    [{}, true, { key: "cam.err.failed", support: "" }],
    [{}, false, null],
  ])("error line of %j (failed %s)", (change, failed, line) => {
    expect(cameraErrorLine({ ...live, ...change }, failed)).toEqual(line);
  });
});
