import { describe, expect, it } from "vitest";
import en from "../../../src/i18n/tables/ui/en-US.json";
import pt from "../../../src/i18n/tables/ui/pt-BR.json";
import {
  LinkRegistrar,
  TourRun,
  TourSync,
  balanceRatio,
  nextBalancePeak,
  ratioTone,
  tipPlacement,
  tourDue,
  tourSteps,
  unsyncedTourKey,
  type Registration,
  type TourContext,
} from "../../../src/pages/island/tour";

const ctx: TourContext = { original: false, inRoom: false, camera: true, phoneVisible: true, phoneReason: "dial" };

describe("tour steps", () => {
  it.each([
    [{}, 15, []],
    [{ original: true }, 13, [3, 6]],
    [{ inRoom: true }, 14, [6]],
    [{ camera: false }, 14, [11]],
    [{ phoneVisible: false }, 14, [9]],
    [{ phoneReason: "hidden" }, 14, [9]],
  ] as const)("%j", (change, count, dropped) => {
    const ids = tourSteps({ ...ctx, ...change }).map((s) => s.id);
    expect(ids).toHaveLength(count);
    for (const d of dropped) expect(ids).not.toContain(d);
  });

  it.each([
    ["dial", "tour.9.g", false],
    ["verify", "phone.verify.title", true],
    ["personal", "phone.reason.plan.title", true],
    ["not_allowed", "phone.reason.allowed.title", true],
  ] as const)("phone reason %s → %s", (reason, gesture, flag) => {
    const step = tourSteps({ ...ctx, phoneReason: reason }).find((s) => s.id === 9)!;
    expect(step).toMatchObject({ anchor: "phone", title: "tour.9.t", gesture, reason: flag });
  });

  // A tip names the control it points at.
  it("each step's title names its anchor", () => {
    const table = en as Record<string, string>;
    const ptTable = pt as Record<string, string>;
    const named = tourSteps(ctx).map((s) => [s.anchor, table[s.title], ptTable[s.title]]);
    expect(named).toEqual([
      ["power", "Power", "Liga e desliga"],
      ["langs", "Languages", "Línguas"],
      ["voice", "Voice", "Voz"],
      ["vmic", "Call app", "App de chamada"],
      ["monitor", "What you hear", "O que você ouve"],
      ["langs", "Hearing", "Escuta"],
      ["captions", "Captions", "Legendas"],
      ["meeting", "Meetings", "Reuniões"],
      ["phone", "Calls", "Ligações"],
      ["events", "Events link", "Link de eventos"],
      ["camera", "Camera", "Câmera"],
      ["bell", "Notifications", "Notificações"],
      ["mic", "Microphone", "Microfone"],
      ["profile", "Account", "Conta"],
      ["settings", "Settings", "Ajustes"],
    ]);
  });

  it.each([
    [20, 10, 4],
    [200, 160, 34],
    [640, 310, 324],
  ])("tip under anchor centre %d: left %d, arrow %d", (centre, left, arrow) => {
    expect(tipPlacement(centre)).toEqual({ left, arrow });
  });

  it.each([
    ["unknown", "pending", false],
    ["none", "pending", true],
    ["none", "", false],
    ["seen", "pending", false],
    ["not_seen", "done", true],
  ] as const)("remote %s with %j due: %s", (remote, state, due) => {
    expect(tourDue(remote, state)).toBe(due);
  });

  it("closing before the first tip was visible does not count as seen", () => {
    const run = new TourRun();
    run.start();
    expect(run.finish()).toBe(false);
    expect(run.closedThisLife).toBe(true);
    run.start();
    run.shown();
    expect(run.advance(2)).toBe(false);
    expect(run.advance(2)).toBe(true);
    expect(run.finish()).toBe(true);
  });
});

function memoryStorage() {
  const m = new Map<string, string>();
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
    m,
  };
}

type Pending = { fn: () => void; ms: number };
function manualTimers() {
  const pending: Pending[] = [];
  return {
    pending,
    setTimeout: (fn: () => void, ms: number) => (pending.push({ fn, ms }), pending.length - 1),
    clearTimeout: (h: unknown) => void (pending[h as number].fn = () => undefined),
  };
}

describe("tour seen flag", () => {
  const key = unsyncedTourKey("u1");

  it("a mark that fails stays local and is sent on the next check", async () => {
    const storage = memoryStorage();
    let accept = false;
    const marks: number[] = [];
    const backend = { islandTourSeen: async () => false, markIslandTourSeen: async () => (marks.push(1), accept) };
    const sync = new TourSync(backend, storage, "u1", manualTimers());
    expect(await sync.check()).toBe("not_seen");
    await sync.mark();
    expect(sync.remote).toBe("seen");
    expect(storage.m.get(key)).toBe("1");
    accept = true;
    expect(await new TourSync(backend, storage, "u1", manualTimers()).check()).toBe("seen");
    expect(marks).toHaveLength(2);
    expect(storage.m.has(key)).toBe(false);
  });

  it("gives up on a mark after 10 s and keeps it unsynced", async () => {
    const storage = memoryStorage();
    const timers = manualTimers();
    const sync = new TourSync(
      { islandTourSeen: async () => false, markIslandTourSeen: () => new Promise<boolean>(() => undefined) },
      storage,
      "u1",
      timers,
    );
    const marking = sync.mark();
    expect(timers.pending.map((p) => p.ms)).toEqual([10_000]);
    timers.pending[0].fn();
    await marking;
    expect(storage.m.get(key)).toBe("1");
  });

  it("seen remotely clears the local flag; a backend without the call gives none", async () => {
    const storage = memoryStorage();
    storage.setItem(key, "1");
    expect(await new TourSync({ islandTourSeen: async () => true }, storage, "u1", manualTimers()).check()).toBe(
      "seen",
    );
    expect(storage.m.has(key)).toBe(false);
    expect(await new TourSync({}, storage, "u1", manualTimers()).check()).toBe("none");
  });
});

describe("balance ratio", () => {
  it("a pack of 0 resets the pack peak", () => {
    expect(nextBalancePeak({ pack: 3600, total: 7200 }, 0, 1800)).toEqual({ pack: 0, total: 7200 });
    expect(nextBalancePeak({ pack: 3600, total: 100 }, 1800, 1800)).toEqual({ pack: 3600, total: 1800 });
  });

  it("first use with 30 minutes is full; later a share of the peak", () => {
    let peak = nextBalancePeak({ pack: 0, total: 0 }, 0, 1800);
    expect(balanceRatio({ leftS: 1800, planMonthlyS: 0, packS: 0, peak })).toBe(1);
    peak = nextBalancePeak(peak, 0, 7200);
    peak = nextBalancePeak(peak, 0, 1800);
    expect(balanceRatio({ leftS: 1800, planMonthlyS: 0, packS: 0, peak })).toBe(0.25);
    expect(balanceRatio({ leftS: 0, planMonthlyS: 3600, packS: 0, peak })).toBe(0);
    expect(balanceRatio({ leftS: 900, planMonthlyS: 3600, packS: 0, peak: { pack: 0, total: 0 } })).toBe(0.25);
  });

  it.each([
    [0.5, "empty", "danger"],
    [0.049, "low", "danger"],
    [0.05, "low", "warning"],
    [0.19, "ok", "warning"],
    [0.2, "ok", "muted"],
  ])("ratio %d with level %s → %s", (r, level, tone) => {
    expect(ratioTone(r, level)).toBe(tone);
  });
});

describe("events link registration", () => {
  it("registers the new id and marks the previous one inactive", async () => {
    const calls: Record<string, unknown>[] = [];
    const states: Registration[] = [];
    const reg = new LinkRegistrar(
      async (room) => (calls.push(room), { event: { slug: "s", url: "https://ev/s" } }),
      (r) => states.push(r),
    );
    await reg.set("link1", "private", "Ana");
    await reg.set("link1", "private", "Ana");
    await reg.set("room2", "private", "Ana");
    await reg.set("", "private", "Ana");
    expect(calls).toEqual([
      { id: "link1", visibility: "private", name: "Ana" },
      { id: "link1", visibility: "private", active: false },
      { id: "room2", visibility: "private", name: "Ana" },
      { id: "room2", visibility: "private", active: false },
    ]);
    expect(states.map((s) => s.state)).toEqual(["busy", "ok", "busy", "ok", "idle"]);
    expect(states[1].onAir).toBe("https://ev/s");
  });

  it("a failed registration says so", async () => {
    const states: Registration[] = [];
    const reg = new LinkRegistrar(
      async () => {
        throw new Error("no");
      },
      (r) => states.push(r),
    );
    await reg.set("x", "public", "");
    expect(reg.state.state).toBe("failed");
  });
});
