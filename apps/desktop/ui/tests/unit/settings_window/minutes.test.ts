import { describe, expect, it } from "vitest";
import type { Minutes } from "../../../src/api/web";
import { swrStore, type SwrStorage } from "../../../src/settings/cache";
import {
  billingPath,
  formatMinutesLeft,
  MinutesModel,
  minutesView,
  usageSeconds,
  type EngineReading,
  type MinutesPort,
  type MinutesWeb,
} from "../../../src/pages/settings/minutes";

const balance = (total: number, extra: Partial<Minutes> = {}): Minutes => ({
  totalSecondsLeft: total,
  planSecondsLeft: total,
  packSecondsLeft: 0,
  periodEnd: null,
  plan: { id: "pro", name: "pro" },
  low: total < 900,
  inFactor: 0.5,
  videoFactor: 0,
  neverHadMinutes: false,
  ...extra,
});

class MemoryStorage implements SwrStorage {
  map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  key = (i: number) => [...this.map.keys()][i] ?? null;
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
}

// The model in virtual time, against a web client whose answers the test releases.
function fixture() {
  let now = 1_000_000;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const storage = new MemoryStorage();
  const calls = {
    gets: 0,
    opened: [] as string[],
    webOpened: [] as string[],
    warnings: [] as string[],
    usage: [] as number[],
  };
  const answers: { resolve: (m: Minutes) => void; reject: (e: unknown) => void }[] = [];
  const web: MinutesWeb = {
    getMinutes: () => (calls.gets++, new Promise((resolve, reject) => answers.push({ resolve, reject }))),
    listPlans: () => Promise.resolve({ plans: [], packs: [] }),
    webHandoffUrl: (nextPath) => Promise.resolve(`https://web.test/h?next=${encodeURIComponent(nextPath)}`),
  };
  const port: MinutesPort = {
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(next, { at: now + ms, fn }), next++),
    clearTimeout: (h) => void timers.delete(h as number),
    storage,
    publish: (key, value, at) => swrStore(storage, key, value, at),
    openUrl: (url) => (calls.opened.push(url), Promise.resolve()),
    openWeb: (path) => (calls.webOpened.push(path), Promise.resolve()),
    warn: (event) => void calls.warnings.push(event),
    recordUsage: (s) => void calls.usage.push(s),
  };
  const model = new MinutesModel(port);
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const advance = async (ms: number) => {
    const until = now + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = Math.max(now, due[1].at);
      due[1].fn();
      await flush();
    }
    now = until;
  };
  const answer = async (m: Minutes) => {
    answers.shift()!.resolve(m);
    await flush();
  };
  const engine = (status: string, out = 0, inbound = 0): EngineReading => ({
    status,
    outSentS: out,
    inSentS: inbound,
    passthrough: false,
    errorCode: "",
  });
  return { model, web, calls, answers, answer, advance, flush, engine, storage, now: () => now };
}

describe("minutes arithmetic", () => {
  it.each([
    [300, 200, 0.5, 400],
    [300, 200, undefined, 400],
    [-5, 100, 1, 100],
    [10, -3, 2, 10],
    [0, 100, -1, 0],
  ])("usage of %d out, %d in at %s is %d", (out, inbound, factor, used) =>
    expect(usageSeconds(out, inbound, factor)).toBe(used),
  );

  it("takes the plan's seconds before the packs'", () => {
    const view = minutesView(balance(1500, { planSecondsLeft: 1000, packSecondsLeft: 500, low: false }), 1200, 3600, 0);
    expect(view.balance).toMatchObject({ planSecondsLeft: 0, packSecondsLeft: 300, totalSecondsLeft: 300, low: true });
    expect(view).toMatchObject({ level: "low", secondsLeft: 300, planRatio: 0 });
  });

  it.each([
    [0, "empty"],
    [899, "low"],
    [900, "ok"],
  ])("level at %d s is %s", (total, level) => expect(minutesView(balance(total), 0, null, 0).level).toBe(level));

  it("counts renewal days up from the period end, and none without one", () => {
    const now = Date.parse("2026-03-01T00:00:00Z");
    expect(minutesView(balance(100, { periodEnd: "2026-03-03T01:00:00Z" }), 0, null, now).renewsInDays).toBe(3);
    expect(minutesView(balance(100), 0, null, now).renewsInDays).toBeNull();
  });

  it.each([
    [undefined, "/billing"],
    [{ kind: "pack", id: "p 10" }, "/billing?buy=p%2010"],
    [{ kind: "plan", id: "pro", interval: "year" }, "/billing?buy=pro&interval=year"],
  ] as const)("billing path of %j", (item, path) => expect(billingPath(item)).toBe(path));

  it.each([
    [59, "0 min"],
    [45 * 60 + 59, "45 min"],
    [7200, "2 h"],
    [3900, "1 h 05 min"],
    [-10, "0 min"],
  ])("%d s reads %s", (s, text) => expect(formatMinutesLeft(s)).toBe(text));
});

describe("MinutesModel", () => {
  const signIn = (f: ReturnType<typeof fixture>) =>
    f.model.setContext({ userId: "u1", cacheKey: "vq.swr.v1|u1|-|minutes", web: f.web });

  it("makes one request for triggers of the same moment", async () => {
    const f = fixture();
    signIn(f);
    void f.model.refresh();
    void f.model.refresh();
    f.model.onFocus();
    expect(f.calls.gets).toBe(1);
    await f.answer(balance(600));
    expect(f.model.get().view?.secondsLeft).toBe(600);
  });

  it.each([
    [59, null],
    [60, 60],
  ])("a top-up of %d s notes a credit of %s", async (increase, credit) => {
    const f = fixture();
    signIn(f);
    await f.answer(balance(1000));
    void f.model.refresh();
    await f.answer(balance(1000 + increase));
    expect(f.model.get().lastCredit?.seconds ?? null).toBe(credit);
  });

  it("lowers the view by the run's usage and reads again 1.5 s after the run ends", async () => {
    const f = fixture();
    signIn(f);
    await f.answer(balance(5000));
    f.model.setEngine(f.engine("starting"));
    f.model.setEngine(f.engine("running", 300, 200));
    expect(f.model.get().view?.secondsLeft).toBe(4600);
    f.model.setEngine(f.engine("stopping", 300, 200));
    f.model.setEngine(f.engine("idle", 300, 200));
    expect(f.calls.usage).toEqual([400]);
    expect(f.model.get().view?.secondsLeft).toBe(5000);
    await f.advance(1499);
    expect(f.calls.gets).toBe(1);
    await f.advance(1);
    expect(f.calls.gets).toBe(2);
  });

  it("wakes its views only for a view that changed", async () => {
    const f = fixture();
    signIn(f);
    await f.answer(balance(5000));
    f.model.setEngine(f.engine("starting"));
    let notified = 0;
    f.model.subscribe(() => notified++);
    const cases: [string, EngineReading, number][] = [
      ["the same reading again", f.engine("starting"), 0],
      ["seconds sent", f.engine("running", 10), 1],
      ["the same seconds read again", f.engine("running", 10), 0],
      ["a code that changes no figure", { ...f.engine("running", 10), errorCode: "x" }, 0],
      ["more seconds sent", f.engine("running", 12), 1],
    ];
    for (const [what, reading, wakes] of cases) {
      notified = 0;
      f.model.setEngine(reading);
      expect(notified, what).toBe(wakes);
    }
    expect(f.model.get().view?.secondsLeft).toBe(4988);
  });

  it("takes a fresh cache entry instead of reading, and follows another window's write", async () => {
    const f = fixture();
    swrStore(f.storage, "vq.swr.v1|u1|-|minutes", balance(777), f.now() - 1000);
    signIn(f);
    expect(f.calls.gets).toBe(0);
    expect(f.model.get().view?.secondsLeft).toBe(777);
    swrStore(f.storage, "vq.swr.v1|u1|-|minutes", balance(888), f.now());
    f.model.adoptCache();
    expect(f.model.get().view?.secondsLeft).toBe(888);
  });

  it("does not read while another window holds the entry's lock", async () => {
    const f = fixture();
    f.storage.setItem("vq.swr.v1|u1|-|minutes|lock", String(f.now() - 1000));
    signIn(f);
    expect(f.calls.gets).toBe(0);
    void f.model.refresh(true);
    expect(f.calls.gets).toBe(1);
  });

  it("a new client while a read is out reads again for it and shows its answer", async () => {
    const f = fixture();
    signIn(f);
    // The page's client is made again (the session or address settled) before the first answer.
    const web2: MinutesWeb = { ...f.web };
    f.model.setContext({ userId: "u1", cacheKey: "vq.swr.v1|u1|-|minutes", web: web2 });
    await f.answer(balance(600));
    expect(f.model.get().view).toBeNull();
    expect(f.calls.gets).toBe(2);
    // The stale read's end does not forget the current one: a trigger joins it.
    void f.model.refresh();
    expect(f.calls.gets).toBe(2);
    await f.answer(balance(700));
    expect(f.model.get().view?.secondsLeft).toBe(700);
  });

  it("keeps the last view on a failed read and shows the error", async () => {
    const f = fixture();
    signIn(f);
    await f.answer(balance(1000));
    void f.model.refresh();
    f.answers.shift()!.reject(Object.assign(new Error("aborted"), { name: "TimeoutError" }));
    await f.flush();
    expect(f.model.get()).toMatchObject({ error: "timeout (10 s)", loading: false });
    expect(f.model.get().view?.secondsLeft).toBe(1000);
    expect(f.calls.warnings).toEqual(["minutes.refresh_failed"]);
  });

  it("opens billing signed out through open_web, signed in through the hand-off, then polls", async () => {
    const f = fixture();
    await f.model.openBilling();
    expect(f.calls.webOpened).toEqual(["billing"]);
    expect(f.calls.opened).toEqual([]);

    signIn(f);
    await f.answer(balance(10));
    await f.model.checkout({ kind: "pack", id: "p1" });
    expect(f.calls.opened).toEqual(["https://web.test/h?next=%2Fbilling%3Fbuy%3Dp1"]);
    // Every 10 s for the two minutes after the visit, then no more.
    for (let i = 0; i < 14; i++) {
      await f.advance(10_000);
      if (f.answers.length) await f.answer(balance(10));
    }
    expect(f.calls.gets).toBe(1 + 11);
  });

  it("falls back to the plain address when the hand-off fails", async () => {
    const f = fixture();
    f.web.webHandoffUrl = () => Promise.reject(new Error("503"));
    signIn(f);
    await f.model.openWeb("plans?x=1");
    expect(f.calls.webOpened).toEqual(["plans?x=1"]);
    expect(f.calls.warnings).toEqual(["billing.handoff_failed"]);
  });

  it("reads on focus only when the last read is at least 5 s old", async () => {
    const f = fixture();
    signIn(f);
    await f.answer(balance(100));
    await f.advance(4_999);
    f.model.onFocus();
    expect(f.calls.gets).toBe(1);
    await f.advance(1);
    f.model.onFocus();
    expect(f.calls.gets).toBe(2);
  });

  it.each([
    ["translating", "running", 60_000],
    ["idle", "idle", 300_000],
  ])("reads periodically while %s", async (_name, status, period) => {
    const f = fixture();
    signIn(f);
    await f.answer(balance(5000));
    f.model.setEngine(f.engine(status));
    await f.advance(period - 1);
    expect(f.calls.gets).toBe(1);
    await f.advance(1);
    expect(f.calls.gets).toBe(2);
  });
});
