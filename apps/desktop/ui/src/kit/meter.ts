// The microphone level meter: level samples in, an honest verdict out. The verdict changes
// only after a new state has held for a while, so a single word does not flip it.

export const METER = {
  floorDb: -60,
  silDb: -50,
  lowDb: -42,
  hotDb: -10,
  deadDb: -80,
  deadExitDb: -70,
  deadMs: 3000,
  decayDbPerS: 24,
  peakHoldMs: 1500,
  clipHoldMs: 1500,
  clipCount: 3,
  clipWindowMs: 1000,
  hotOffMs: 2000,
  lowWindowMs: 3000,
  lowExitDb: -40,
  lowMinVoicedMs: 300,
  voiceMs: 2000,
  histBins: 60,
  binMs: 100,
  minDb: -90,
} as const;

export type MeterStateName = "wait" | "ok" | "low" | "hot" | "noise" | "dead";

const HOLD: Record<MeterStateName, number> = { dead: 0, hot: 0, low: 800, noise: 1000, ok: 600, wait: 2000 };
const LOW_HOLD_FROM_OK = 1500;
const CLIP_LEVEL = 0.98;

export type LevelSample = { levelDb: number; peakDb: number; clip: boolean; voice: boolean; noisePoor?: boolean };

export type MeterReading = {
  state: MeterStateName;
  fill: number;
  fillDb: number;
  peak: number;
  peakClip: boolean;
  history: number[];
};

const toDb = (x: number) => (x > 0 ? Math.max(METER.minDb, 20 * Math.log10(x)) : METER.minDb);

export function levelSample(rms: number, peak?: number): LevelSample {
  const levelDb = toDb(rms);
  const peakDb = peak === undefined ? levelDb : toDb(peak);
  return { levelDb, peakDb, clip: peak !== undefined && peak >= CLIP_LEVEL, voice: levelDb >= METER.silDb };
}

export function meterFraction(db: number): number {
  return Math.min(1, Math.max(0, (db - METER.floorDb) / 60));
}

export function meterZone(db: number): "sil" | "low" | "ok" | "hot" {
  return db < METER.silDb ? "sil" : db < METER.lowDb ? "low" : db < METER.hotDb ? "ok" : "hot";
}

const finiteOr = (x: unknown, fallback: number) => (typeof x === "number" && Number.isFinite(x) ? x : fallback);

export class MeterState {
  private last: number | undefined;
  private fillDb: number = METER.minDb;
  private peaks: { t: number; db: number }[] = [];
  private clips: number[] = [];
  private lastClip = -Infinity;
  private history: number[] = [];
  private bin = METER.minDb as number;
  private binStart: number | undefined;
  private voiced: { t: number; db: number; dt: number }[] = [];
  private lowOn = false;
  private lastVoice = -Infinity;
  private deadMs = 0;
  private shown: MeterStateName = "wait";
  private pending: { state: MeterStateName; ms: number } | undefined;

  push(sample: Partial<LevelSample> | null | undefined, now: number): MeterReading {
    const level = Math.max(METER.minDb, finiteOr(sample?.levelDb, METER.minDb));
    const peak = Math.max(level, finiteOr(sample?.peakDb, level));
    const clip = sample?.clip === true;
    const dt = this.last === undefined ? 0 : Math.min(500, Math.max(0, now - this.last));
    this.last = now;

    this.fillDb = level >= this.fillDb ? level : Math.max(level, this.fillDb - (METER.decayDbPerS * dt) / 1000);
    this.peaks = [...this.peaks.filter((p) => now - p.t < METER.peakHoldMs), { t: now, db: peak }];
    if (clip) {
      this.clips.push(now);
      this.lastClip = now;
    }
    this.clips = this.clips.filter((t) => now - t < METER.clipWindowMs);
    this.pushHistory(clip ? 1 : peak, now);
    this.judgeLoudness(sample?.voice === true, level, dt, now);
    this.deadMs = level < METER.deadDb ? this.deadMs + dt : 0;
    this.settle(this.candidate(level, sample?.noisePoor === true, now), dt);
    return this.reading(now);
  }

  private pushHistory(value: number, now: number) {
    if (this.binStart === undefined) this.binStart = now;
    // A clip is stored as 1, above every dB value.
    this.bin = Math.max(this.bin, value);
    while (now - this.binStart >= METER.binMs) {
      this.history = [...this.history, this.bin].slice(-METER.histBins);
      this.bin = METER.minDb;
      this.binStart += METER.binMs;
    }
  }

  private judgeLoudness(voice: boolean, level: number, dt: number, now: number) {
    if (voice) {
      this.voiced.push({ t: now, db: level, dt: Math.max(1, dt) });
      this.lastVoice = now;
    }
    this.voiced = this.voiced.filter((v) => now - v.t < METER.lowWindowMs);
    const voicedMs = this.voiced.reduce((s, v) => s + v.dt, 0);
    if (voicedMs >= METER.lowMinVoicedMs) {
      const sorted = this.voiced.map((v) => v.db).sort((a, b) => a - b);
      const p80 = sorted[Math.round((sorted.length - 1) * 0.8)];
      this.lowOn = this.lowOn ? p80 < METER.lowExitDb : p80 < METER.lowDb;
    } else if (now - this.lastVoice >= METER.voiceMs) {
      this.lowOn = false;
    }
  }

  private candidate(level: number, noisePoor: boolean, now: number): MeterStateName {
    const voiceRecent = now - this.lastVoice < METER.voiceMs;
    if (this.deadMs >= METER.deadMs || (this.shown === "dead" && level <= METER.deadExitDb)) return "dead";
    if (this.clips.length >= METER.clipCount || (this.shown === "hot" && now - this.lastClip < METER.hotOffMs))
      return "hot";
    if (this.lowOn && voiceRecent) return "low";
    if (noisePoor) return "noise";
    return voiceRecent ? "ok" : "wait";
  }

  private settle(candidate: MeterStateName, dt: number) {
    if (candidate === this.shown) {
      this.pending = undefined;
      return;
    }
    const hold = candidate === "low" && this.shown === "ok" ? LOW_HOLD_FROM_OK : HOLD[candidate];
    if (this.pending?.state === candidate) this.pending.ms += dt;
    else this.pending = { state: candidate, ms: dt };
    if (this.pending.ms >= hold) {
      this.shown = candidate;
      this.pending = undefined;
    }
  }

  private reading(now: number): MeterReading {
    const peakDb = Math.max(...this.peaks.map((p) => p.db));
    const history = [...this.history];
    while (history.length < METER.histBins) history.unshift(METER.minDb);
    return {
      state: this.shown,
      fill: meterFraction(this.fillDb),
      fillDb: this.fillDb,
      peak: meterFraction(peakDb),
      peakClip: now - this.lastClip < METER.clipHoldMs,
      history,
    };
  }
}
