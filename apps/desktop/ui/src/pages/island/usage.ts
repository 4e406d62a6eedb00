// The usage meter: how long the current use has been running, and the rate it counts at.
import { longDuration } from "./status";

const MAX_STEP_S = 10;
const RESTART_AFTER_OFF_MS = 60_000;

export type UsageCount = { seconds: number; lastAt: number | null; offAt: number | null };
export const usageStart: UsageCount = { seconds: 0, lastAt: null, offAt: null };

// One tick of the meter's 1 s clock. A tick adds the time since the previous one, at most
// 10 s so a suspended machine does not bill its sleep; a meter off for more than a minute
// starts again from zero.
export function usageTick(c: UsageCount, now: number, on: boolean): UsageCount {
  const step = () => (c.lastAt === null ? 0 : Math.min(MAX_STEP_S, Math.max(0, (now - c.lastAt) / 1000)));
  if (on) {
    if (c.lastAt === null) {
      const restart = c.offAt !== null && now - c.offAt > RESTART_AFTER_OFF_MS;
      return { seconds: restart ? 0 : c.seconds, lastAt: now, offAt: null };
    }
    return { seconds: c.seconds + step(), lastAt: now, offAt: null };
  }
  if (c.lastAt === null) return c;
  return { seconds: c.seconds + step(), lastAt: null, offAt: now };
}

export function usageMeterOn(x: { translating: boolean; roomSession: boolean; cameraOnAir: boolean }): boolean {
  return x.translating || x.roomSession || x.cameraOnAir;
}

// Translation counts once; the camera on air adds its video factor (0..4).
export function usageFactor(x: { cameraOnAir: boolean; videoFactor: number }): number {
  const video = x.cameraOnAir && Number.isFinite(x.videoFactor) ? Math.max(0, Math.min(4, x.videoFactor)) : 0;
  return Math.round((1 + video) * 100) / 100;
}

// "1,5×" in the interface locale; nothing for a plain rate.
export function factorText(factor: number, locale: string): string {
  if (!(factor > 0) || factor === 1) return "";
  let format: Intl.NumberFormat;
  try {
    format = new Intl.NumberFormat(locale || "en-US", { maximumFractionDigits: 2 });
  } catch {
    format = new Intl.NumberFormat("en-US", { maximumFractionDigits: 2 });
  }
  return `${format.format(factor)}×`;
}

export type UsageMeter = { on: boolean; seconds: number; label: string; factor: string };

export function usageMeterOf(c: UsageCount, on: boolean, factor: number, locale: string): UsageMeter {
  const seconds = Math.floor(c.seconds);
  return { on, seconds, label: longDuration(seconds), factor: factorText(factor, locale) };
}

type Intervals = { setInterval(fn: () => void, ms: number): unknown; clearInterval(handle: unknown): void };

// The meter's 1 s clock, outside React so that a tick re-renders only the meter's own text.
export class UsageClock {
  private count: UsageCount = usageStart;
  private on = false;
  private timer: unknown = null;
  private readonly listeners = new Set<() => void>();
  constructor(
    private readonly now: () => number,
    private readonly timers: Intervals,
  ) {}

  set(on: boolean) {
    if (on === this.on) return;
    this.on = on;
    this.advance();
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = on ? this.timers.setInterval(() => this.advance(), 1_000) : null;
  }

  snapshot = () => this.count;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  dispose() {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  private advance() {
    this.count = usageTick(this.count, this.now(), this.on);
    for (const l of [...this.listeners]) l();
  }
}
