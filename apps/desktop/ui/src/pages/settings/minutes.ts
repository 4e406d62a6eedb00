// The minutes balance as the pages see it: read from the web application, shared between
// windows through the shared cache, lowered live by what a running translation has used since
// the last read, and refreshed at the moments that can change it.
import type { Minutes } from "../../api/web";
import type { Pack, Plan } from "../../api/records";
import { swrIsFresh, swrRead, swrTryLock, swrUnlock, type SwrRecord, type SwrStorage } from "../../settings/cache";

export const LOW_SECONDS = 900;
export const MINUTES_TIMEOUT_TEXT = "timeout (10 s)";
export const CREDIT_MIN_SECONDS = 60;
export const END_REFRESH_DELAY_MS = 1500;
export const FOCUS_MIN_GAP_MS = 5000;
export const VISIT_POLL_MS = 10_000;
export const VISIT_WINDOW_MS = 120_000;
export const PERIOD_TRANSLATING_MS = 60_000;
export const PERIOD_IDLE_MS = 300_000;
export const MOUNT_MAX_AGE_MS = 30_000;

export type Catalog = { plans: Plan[]; packs: Pack[] };
export type BillingItem = { kind: "pack"; id: string } | { kind: "plan"; id: string; interval: "month" | "year" };

export type MinutesView = {
  balance: Minutes;
  level: "empty" | "low" | "ok";
  secondsLeft: number;
  planRatio: number | null;
  renewsInDays: number | null;
  planMonthlySeconds: number | null;
};

export function usageSeconds(out: number, inbound: number, factor: number | null | undefined): number {
  const f = typeof factor === "number" && Number.isFinite(factor) ? factor : 0.5;
  return Math.max(0, out) + Math.max(0, inbound) * Math.max(0, f);
}

// The balance after `usage` seconds: the plan's seconds go first, then the packs'.
export function minutesView(balance: Minutes, usage: number, monthlySeconds: number | null, now: number): MinutesView {
  const used = Math.max(0, usage);
  const plan = Math.max(0, balance.planSecondsLeft - used);
  const pack = Math.max(0, balance.packSecondsLeft - Math.max(0, used - balance.planSecondsLeft));
  const total = Math.max(0, balance.totalSecondsLeft - used);
  const end = balance.periodEnd ? Date.parse(balance.periodEnd) : NaN;
  return {
    balance: {
      ...balance,
      planSecondsLeft: plan,
      packSecondsLeft: pack,
      totalSecondsLeft: total,
      low: used > 0 ? total < LOW_SECONDS : balance.low,
    },
    level: total <= 0 ? "empty" : total < LOW_SECONDS ? "low" : "ok",
    secondsLeft: total,
    planRatio: monthlySeconds && monthlySeconds > 0 ? Math.min(1, Math.max(0, plan / monthlySeconds)) : null,
    renewsInDays: Number.isFinite(end) ? Math.ceil((end - now) / 86_400_000) : null,
    planMonthlySeconds: monthlySeconds,
  };
}

export function billingPath(item?: BillingItem): string {
  if (!item) return "/billing";
  const buy = `/billing?buy=${encodeURIComponent(item.id)}`;
  return item.kind === "pack" ? buy : `${buy}&interval=${item.interval}`;
}

// "45 min", "2 h", "1 h 05 min".
export function formatMinutesLeft(seconds: number): string {
  const minutes = Math.floor(Math.max(0, seconds) / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${String(rest).padStart(2, "0")} min`;
}

export type MinutesWeb = {
  getMinutes(): Promise<Minutes>;
  listPlans(): Promise<Catalog>;
  webHandoffUrl(next: string): Promise<string>;
};

// Who is signed in, and the web application's client for them (none when signed out).
export type MinutesContext = { userId: string | null; cacheKey: string | null; web: MinutesWeb | null };

export type EngineReading = {
  status: string;
  outSentS: number;
  inSentS: number;
  passthrough: boolean;
  errorCode: string;
};

export type MinutesPort = {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  storage: SwrStorage | undefined;
  publish(key: string, value: Minutes, now: number): SwrRecord<Minutes>;
  openUrl(url: string): Promise<unknown>;
  openWeb(path: string): Promise<unknown>;
  warn(event: string, detail: Record<string, unknown>): void;
  // The demo backend counts usage locally; the web application counts it itself.
  recordUsage?(seconds: number): void;
};

export type MinutesState = {
  view: MinutesView | null;
  updatedAt: number | null;
  loading: boolean;
  error: string;
  catalog: Catalog | null;
  catalogError: string;
  busy: boolean;
  lastCredit: { seconds: number; at: number } | null;
};

const EMPTY: MinutesState = {
  view: null,
  updatedAt: null,
  loading: false,
  error: "",
  catalog: null,
  catalogError: "",
  busy: false,
  lastCredit: null,
};

const isTimeout = (e: unknown) =>
  (e instanceof Error || (typeof DOMException !== "undefined" && e instanceof DOMException)) &&
  (e.name === "TimeoutError" || e.name === "AbortError");
const messageOf = (e: unknown) =>
  e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : "error";
const ACTIVE = new Set(["running", "starting"]);
const LIVE = new Set(["running", "stopping"]);

export class MinutesModel {
  private state: MinutesState = EMPTY;
  private readonly listeners = new Set<() => void>();
  private ctx: MinutesContext = { userId: null, cacheKey: null, web: null };
  private balance: Minutes | null = null;
  private lastTotal: number | null = null;
  private pending: Promise<void> | null = null;
  private lastFetchAt: number | null = null;
  private engine: EngineReading = { status: "idle", outSentS: 0, inSentS: 0, passthrough: false, errorCode: "" };
  private base = { out: 0, in: 0 };
  private sent = { out: 0, in: 0 };
  private visitAt: number | null = null;
  private timers = new Set<unknown>();
  private periodTimer: unknown = undefined;
  private periodMs = 0;
  private visitTimer: unknown = undefined;
  private closed = false;

  constructor(private readonly port: MinutesPort) {}

  get = () => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<MinutesState>) {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  get signedIn() {
    return this.ctx.userId !== null && this.ctx.web !== null;
  }

  // A new user or backend: show what the cache holds for them, then read unless it is fresh.
  setContext(ctx: MinutesContext) {
    const same = ctx.userId === this.ctx.userId && ctx.cacheKey === this.ctx.cacheKey && ctx.web === this.ctx.web;
    this.ctx = ctx;
    if (same) return;
    this.balance = null;
    this.lastTotal = null;
    this.pending = null;
    this.set({ view: null, updatedAt: null, error: "", catalog: null, lastCredit: null });
    if (ctx.cacheKey) this.adoptCache();
    void this.refresh(false, MOUNT_MAX_AGE_MS);
    this.armPeriodic();
  }

  refresh = (force = true, maxAge = 4000): Promise<void> => {
    const { web, cacheKey } = this.ctx;
    if (!web || !this.ctx.userId) {
      this.balance = null;
      this.lastTotal = null;
      this.set({ view: null, updatedAt: null, error: "" });
      return Promise.resolve();
    }
    if (this.pending) return this.pending;
    const now = this.port.now();
    if (!force && cacheKey) {
      const record = swrRead<Minutes>(this.port.storage, cacheKey);
      if (swrIsFresh(record, maxAge, now)) {
        this.lastFetchAt = record!.at;
        return Promise.resolve();
      }
      if (!swrTryLock(this.port.storage, cacheKey, now)) return Promise.resolve();
    }
    const pending = this.fetch(web, cacheKey).finally(() => {
      if (this.pending === pending) this.pending = null;
    });
    this.pending = pending;
    return pending;
  };

  private async fetch(web: MinutesWeb, cacheKey: string | null) {
    this.set({ loading: true });
    this.lastFetchAt = this.port.now();
    try {
      const balance = await web.getMinutes();
      if (web !== this.ctx.web) {
        // Read for a client no longer current: its lock must not hold back the current
        // client's read, which the lock refused while this one was out.
        if (cacheKey) swrUnlock(this.port.storage, cacheKey);
        queueMicrotask(() => void this.refresh(false, MOUNT_MAX_AGE_MS));
        return;
      }
      const now = this.port.now();
      if (this.lastTotal !== null && balance.totalSecondsLeft - this.lastTotal >= CREDIT_MIN_SECONDS) {
        this.set({ lastCredit: { seconds: balance.totalSecondsLeft - this.lastTotal, at: now } });
      }
      this.lastTotal = balance.totalSecondsLeft;
      this.base = { out: this.engine.outSentS, in: this.engine.inSentS };
      this.balance = balance;
      const record = cacheKey ? this.port.publish(cacheKey, balance, now) : { at: now };
      this.set({ updatedAt: record.at, error: "" });
      this.recompute();
    } catch (e) {
      if (cacheKey) swrUnlock(this.port.storage, cacheKey);
      const error = isTimeout(e) ? MINUTES_TIMEOUT_TEXT : messageOf(e);
      this.port.warn("minutes.refresh_failed", { error });
      this.set({ error });
    } finally {
      this.set({ loading: false });
    }
  }

  // Another window (or this one) wrote the entry.
  adoptCache() {
    const key = this.ctx.cacheKey;
    const record = key ? swrRead<Minutes>(this.port.storage, key) : undefined;
    if (!record || !record.v || typeof record.v !== "object") return;
    if (this.balance && this.state.updatedAt !== null && record.at <= this.state.updatedAt) return;
    this.balance = record.v;
    this.lastTotal ??= record.v.totalSecondsLeft;
    this.base = { out: this.engine.outSentS, in: this.engine.inSentS };
    this.set({ updatedAt: record.at });
    this.recompute();
  }

  setEngine(reading: EngineReading) {
    const e = this.engine;
    // A reading like the last changes nothing: no recompute, and no view renders again.
    if ((Object.keys(reading) as (keyof EngineReading)[]).every((k) => reading[k] === e[k])) return;
    const before = this.engine.status;
    this.engine = reading;
    if (reading.status === "starting") this.base = { out: 0, in: 0 };
    if (reading.status === "running") this.sent = { out: reading.outSentS, in: reading.inSentS };
    if (LIVE.has(before) && !LIVE.has(reading.status)) this.runEnded();
    if (ACTIVE.has(before) !== ACTIVE.has(reading.status)) this.armPeriodic();
    this.recompute();
  }

  private runEnded() {
    const used = usageSeconds(this.sent.out - this.base.out, this.sent.in - this.base.in, this.balance?.inFactor);
    if (used > 0) this.port.recordUsage?.(used);
    this.base = { out: 0, in: 0 };
    this.sent = { out: 0, in: 0 };
    this.later(() => void this.refresh(true), END_REFRESH_DELAY_MS);
  }

  private liveUsage(): number {
    const e = this.engine;
    if (!ACTIVE.has(e.status) || e.passthrough) return 0;
    return usageSeconds(e.outSentS - this.base.out, e.inSentS - this.base.in, this.balance?.inFactor);
  }

  private monthlySeconds(): number | null {
    const plans = this.state.catalog?.plans ?? [];
    const current = plans.find((p) => p.isCurrent) ?? plans.find((p) => p.id === this.balance?.plan?.id);
    return current && current.monthlyMinutes > 0 ? current.monthlyMinutes * 60 : null;
  }

  // The view only when it differs: its views render again for each new one.
  private recompute() {
    const view = this.balance
      ? minutesView(this.balance, this.liveUsage(), this.monthlySeconds(), this.port.now())
      : null;
    if (JSON.stringify(view) !== JSON.stringify(this.state.view)) this.set({ view });
  }

  get cutByServer() {
    return this.engine.errorCode === "no_minutes" && !ACTIVE.has(this.engine.status);
  }

  gate(): { allowed: true } | { allowed: false; reason: "no_minutes" } {
    return this.state.view?.level === "empty" ? { allowed: false, reason: "no_minutes" } : { allowed: true };
  }

  onFocus() {
    if (!this.signedIn) return;
    const last = this.lastFetchAt;
    if (last === null || this.port.now() - last >= FOCUS_MIN_GAP_MS) void this.refresh(false);
  }

  // A billing deep link came back to the application.
  onBillingReturn() {
    this.noteVisit();
    void this.refresh(true);
  }

  loadCatalog = async () => {
    const web = this.ctx.web;
    if (!web || !this.ctx.userId) return;
    try {
      const catalog = await web.listPlans();
      this.set({ catalog, catalogError: "" });
      this.recompute();
    } catch (e) {
      this.set({ catalogError: messageOf(e) });
    }
  };

  openWeb = async (path = "/") => {
    const full = path.startsWith("/") ? path : `/${path}`;
    let url = "";
    const web = this.ctx.web;
    if (web && this.ctx.userId) {
      try {
        url = await web.webHandoffUrl(full);
      } catch {
        this.port.warn("billing.handoff_failed", { next: full.split("?")[0] });
      }
    }
    await (url ? this.port.openUrl(url) : this.port.openWeb(full.slice(1)));
  };

  private async billing(item?: BillingItem) {
    this.set({ busy: true });
    try {
      await this.openWeb(billingPath(item));
      this.noteVisit();
    } catch {
      // the user can press again
    } finally {
      this.set({ busy: false });
    }
  }

  checkout = (item: BillingItem) => this.billing(item);
  openPortal = () => this.billing();
  openBilling = () => this.billing();

  private noteVisit() {
    this.visitAt = this.port.now();
    if (this.visitTimer !== undefined) return;
    const poll = () => {
      this.visitTimer = undefined;
      if (this.visitAt === null || this.port.now() - this.visitAt >= VISIT_WINDOW_MS) return;
      void this.refresh(true);
      this.visitTimer = this.later(poll, VISIT_POLL_MS);
    };
    this.visitTimer = this.later(poll, VISIT_POLL_MS);
  }

  private armPeriodic() {
    const period = ACTIVE.has(this.engine.status) ? PERIOD_TRANSLATING_MS : PERIOD_IDLE_MS;
    if (this.periodTimer !== undefined && period === this.periodMs) return;
    if (this.periodTimer !== undefined) this.cancel(this.periodTimer);
    this.periodMs = period;
    const tick = () => {
      this.periodTimer = this.later(tick, this.periodMs);
      if (this.signedIn) void this.refresh(false, 0.8 * this.periodMs);
    };
    this.periodTimer = this.later(tick, period);
  }

  private later(fn: () => void, ms: number): unknown {
    if (this.closed) return undefined;
    const handle: unknown = this.port.setTimeout(() => {
      this.timers.delete(handle);
      fn();
    }, ms);
    this.timers.add(handle);
    return handle;
  }

  private cancel(handle: unknown) {
    this.timers.delete(handle);
    this.port.clearTimeout(handle);
  }

  // A view mounted again (React's strict mode does so at once) keeps the same model.
  open() {
    this.closed = false;
    this.periodTimer = undefined;
    this.visitTimer = undefined;
    this.armPeriodic();
  }

  close() {
    this.closed = true;
    for (const t of this.timers) this.port.clearTimeout(t);
    this.timers.clear();
  }
}
