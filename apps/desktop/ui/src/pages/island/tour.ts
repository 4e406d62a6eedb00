// The guided tour, the balance ratio of the profile card and the events link registration.

export type TourStep = { id: number; anchor: string; title: string; gesture: string; reason: boolean };

const ANCHORS = [
  "power",
  "langs",
  "voice",
  "vmic",
  "monitor",
  "langs",
  "captions",
  "meeting",
  "phone",
  "events",
  "camera",
  "bell",
  "mic",
  "profile",
  "settings",
];

export type PhoneReason =
  "dial" | "hidden" | "verify" | "review" | "soon" | "paused" | "plan" | "personal" | "not_allowed";

const REASON_TITLES: Record<PhoneReason, string> = {
  dial: "phone.button",
  hidden: "phone.button",
  verify: "phone.verify.title",
  review: "phone.review.title",
  soon: "phone.soon.title",
  paused: "phone.reason.paused.title",
  plan: "phone.reason.plan.title",
  personal: "phone.reason.plan.title",
  not_allowed: "phone.reason.allowed.title",
};

export type TourContext = {
  original: boolean;
  inRoom: boolean;
  camera: boolean;
  phoneVisible: boolean;
  phoneReason: PhoneReason;
};

export function tourSteps(ctx: TourContext): TourStep[] {
  const out: TourStep[] = [];
  ANCHORS.forEach((anchor, i) => {
    const id = i + 1;
    if (id === 3 && ctx.original) return;
    if (id === 6 && (ctx.original || ctx.inRoom)) return;
    if (id === 11 && !ctx.camera) return;
    const step: TourStep = { id, anchor, title: `tour.${id}.t`, gesture: `tour.${id}.g`, reason: false };
    if (id === 9) {
      if (!ctx.phoneVisible || ctx.phoneReason === "hidden") return;
      if (ctx.phoneReason !== "dial") {
        step.gesture = REASON_TITLES[ctx.phoneReason];
        step.reason = true;
      }
    }
    out.push(step);
  });
  return out;
}

export const TOUR_ROW_W = 660;
export const TOUR_TIP_W = 340;
export const MISSING_ANCHOR_MS = 800;
export const ADVANCE_MS = 250;

export function tipPlacement(anchorCentre: number): { left: number; arrow: number } {
  const left = Math.max(10, Math.min(anchorCentre - 40, TOUR_ROW_W - TOUR_TIP_W - 10));
  return { left, arrow: anchorCentre - left - 6 };
}

export type TourRemote = "unknown" | "none" | "seen" | "not_seen";

export function tourDue(remote: TourRemote, tourState: string): boolean {
  if (remote === "unknown") return false;
  if (remote === "none") return tourState === "pending";
  return remote !== "seen";
}

// The island's tour progress within one page life.
export class TourRun {
  step = -1;
  shownAny = false;
  closedThisLife = false;

  get running() {
    return this.step >= 0;
  }

  start(): void {
    this.step = 0;
    this.shownAny = false;
  }

  shown(): void {
    this.shownAny = true;
  }

  // Moves on; true when the tour finished.
  advance(total: number): boolean {
    if (!this.running) return false;
    this.step += 1;
    return this.step >= total;
  }

  // Whether the finish counts as seeing the tour; otherwise it only stops the automatic start.
  finish(): boolean {
    const counts = this.running && this.shownAny;
    this.step = -1;
    this.closedThisLife = true;
    return counts;
  }
}

export const unsyncedTourKey = (uid: string) => `vq-tour-seen-unsynced:${uid}`;
export const TOUR_MARK_LIMIT_MS = 10_000;

export type TourBackend = {
  islandTourSeen?: () => Promise<boolean | null>;
  markIslandTourSeen?: () => Promise<boolean>;
};
export type TourStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

const within = <T>(p: Promise<T>, ms: number, fallback: T, timers: TourTimers): Promise<T> =>
  new Promise((resolve) => {
    const h = timers.setTimeout(() => resolve(fallback), ms);
    p.then(
      (v) => (timers.clearTimeout(h), resolve(v)),
      () => (timers.clearTimeout(h), resolve(fallback)),
    );
  });

export type TourTimers = { setTimeout: (fn: () => void, ms: number) => unknown; clearTimeout: (h: unknown) => void };

// Whether the user saw the tour lives in the profile; a mark that does not get there in time
// is kept locally and sent again on the next check.
export class TourSync {
  remote: TourRemote = "unknown";

  constructor(
    private backend: TourBackend,
    private storage: TourStorage | undefined,
    private uid: string,
    private timers: TourTimers,
  ) {}

  private get key() {
    return unsyncedTourKey(this.uid);
  }

  async check(): Promise<TourRemote> {
    if (!this.backend.islandTourSeen) return (this.remote = "none");
    const seen = await within(this.backend.islandTourSeen(), TOUR_MARK_LIMIT_MS, null, this.timers);
    if (seen === null) return (this.remote = "none");
    if (seen) {
      this.storage?.removeItem(this.key);
      return (this.remote = "seen");
    }
    if (this.storage?.getItem(this.key) === "1" && (await this.send())) return (this.remote = "seen");
    return (this.remote = "not_seen");
  }

  async mark(): Promise<void> {
    if (this.remote === "not_seen" || this.remote === "unknown") this.remote = "seen";
    this.storage?.setItem(this.key, "1");
    await this.send();
  }

  private async send(): Promise<boolean> {
    if (!this.backend.markIslandTourSeen) return false;
    const ok = await within(this.backend.markIslandTourSeen(), TOUR_MARK_LIMIT_MS, false, this.timers);
    if (ok) this.storage?.removeItem(this.key);
    return ok;
  }
}

export type BalancePeak = { pack: number; total: number };
export const BALANCE_PEAK_KEY = "vq.balancePeak";

export function balancePeakOf(v: unknown): BalancePeak {
  const o = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  const n = (x: unknown) => (typeof x === "number" && Number.isFinite(x) && x > 0 ? x : 0);
  return { pack: n(o.pack), total: n(o.total) };
}

export function nextBalancePeak(peak: BalancePeak, packS: number, leftS: number): BalancePeak {
  return { pack: packS > 0 ? Math.max(peak.pack, packS) : 0, total: Math.max(peak.total, leftS) };
}

export function balanceRatio(x: { leftS: number; planMonthlyS: number; packS: number; peak: BalancePeak }): number {
  if (!(x.leftS > 0)) return 0;
  const planned = x.planMonthlyS + Math.max(x.packS, x.peak.pack);
  const denominator = Math.max(planned > 0 ? planned : x.peak.total, x.leftS);
  return denominator > 0 ? Math.min(1, x.leftS / denominator) : 1;
}

export function ratioTone(ratio: number, level: string): "danger" | "warning" | "muted" {
  if (level === "empty" || ratio < 0.05) return "danger";
  return ratio < 0.2 ? "warning" : "muted";
}

export const EVENTS_POLL_MS = 10_000;

export type Registration = { state: "idle" | "busy" | "ok" | "failed"; onAir: string };
export type RegisterFn = (room: {
  id: string;
  visibility: string;
  active?: boolean;
  name?: string;
}) => Promise<{ event: { slug: string; url: string } | null }>;

// Keeps the web application's idea of which room the events page shows in step with the island:
// a new id is registered, the previous one is marked inactive.
export class LinkRegistrar {
  private id = "";
  private turn = 0;
  state: Registration = { state: "idle", onAir: "" };

  constructor(
    private register: RegisterFn,
    private onChange: (r: Registration) => void,
  ) {}

  async set(id: string, visibility: string, name: string): Promise<void> {
    if (id === this.id) return;
    const prev = this.id;
    this.id = id;
    const turn = ++this.turn;
    if (prev) void this.register({ id: prev, visibility, active: false }).catch(() => undefined);
    if (!id) return this.put({ state: "idle", onAir: "" });
    this.put({ state: "busy", onAir: "" });
    try {
      const answer = await this.register({ id, visibility, name });
      if (turn === this.turn) this.put({ state: "ok", onAir: answer.event?.url ?? "" });
    } catch {
      if (turn === this.turn) this.put({ state: "failed", onAir: "" });
    }
  }

  private put(r: Registration) {
    this.state = r;
    this.onChange(r);
  }
}

export function currentEventOf<E extends { state: string }>(events: readonly E[]): E | null {
  return events.find((e) => e.state !== "ended") ?? null;
}

export const withoutScheme = (url: string) => url.replace(/^[a-z]+:\/\//i, "");
