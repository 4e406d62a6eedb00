// Follows a reading aloud from the microphone level alone: voiced time moves an estimate at the
// reader's rate, and each pause lands it on the nearest clause bound, which also teaches it the
// rate. The words before the shown position light up.

export const FOLLOWER = {
  silenceDb: -50,
  floorGapDb: 9,
  floorBucketMs: 1250,
  hangMs: 180,
  pauseMs: 320,
  minTurnMs: 450,
  reach: 1.5,
  startRate: 0.9,
  holdMs: 1400,
  recovery: 0.5,
  aheadCost: 2,
  maxSkipped: 1,
  rateMin: 0.7,
  rateMax: 1.4,
  rateLearn: 0.35,
  endQuietMs: 1200,
  endDistanceS: 4,
  glide: 3,
} as const;

const NORMAL_RATE: Record<string, number> = { zh: 5.5, ja: 7.5, ko: 6.5 };
export const normalRate = (lang: string) => NORMAL_RATE[lang.split("-")[0].toLowerCase()] ?? 14;

const characterScript = (lang: string) => ["zh", "ja"].includes(lang.split("-")[0].toLowerCase());
const LETTER = /[\p{L}\p{N}]/u;
const BOUND_END = /[,.;:!?،؛؟、。，；：！？…।]["'”’»)\]）」』]*\s*$/u;

export function splitReadingUnits(text: string, lang: string): string[] {
  if (characterScript(lang)) {
    const units: string[] = [];
    for (const ch of text) {
      if (!LETTER.test(ch) && units.length) units[units.length - 1] += ch;
      else units.push(ch);
    }
    return units;
  }
  const words = text.match(/\S+\s*/g);
  if (!words) return [text];
  const lead = /^\s+/.exec(text)?.[0] ?? "";
  if (lead) words[0] = lead + words[0];
  return words;
}

const letterCount = (s: string) => [...s].filter((c) => LETTER.test(c)).length;

export class ReadingFollower {
  readonly units: string[];
  readonly starts: number[];
  readonly total: number;
  readonly bounds: number[];
  readonly normal: number;
  rate: number;
  estimate: number;
  shown: number;
  private floorNow = Infinity;
  private floorBefore = Infinity;
  private bucketMs = 0;
  private hang = 0;
  private quiet = 0;
  private landed = true;
  private lastBound: number;
  private passed: number;
  private held = 0;
  private voiced = 0;

  constructor(script: string, lang: string, startFraction = 0) {
    this.units = splitReadingUnits(script, lang);
    this.starts = [];
    const bounds: number[] = [];
    let at = 0;
    for (const unit of this.units) {
      this.starts.push(at);
      at += letterCount(unit);
      if (BOUND_END.test(unit) && at > 0 && bounds[bounds.length - 1] !== at) bounds.push(at);
    }
    this.total = at;
    this.bounds = bounds;
    this.normal = normalRate(lang);
    this.rate = FOLLOWER.startRate * this.normal;
    const start = Math.round(this.total * startFraction);
    this.estimate = this.shown = this.lastBound = this.passed = start;
  }

  get done(): boolean {
    return this.shown >= this.total;
  }

  // The number of units that start before the shown position.
  get lit(): number {
    if (this.done) return this.units.length;
    if (this.shown <= 0) return 0;
    return this.starts.filter((s) => s < this.shown).length;
  }

  feed(levelDb: number, elapsedMs: number) {
    const n = Math.max(0, Math.min(elapsedMs, 250));
    this.bucketMs += n;
    if (this.bucketMs > FOLLOWER.floorBucketMs) {
      this.floorBefore = this.floorNow;
      this.floorNow = Infinity;
      this.bucketMs = 0;
    }
    this.floorNow = Math.min(this.floorNow, levelDb);
    const floor = Math.min(this.floorNow, this.floorBefore);
    if (levelDb >= Math.max(FOLLOWER.silenceDb, floor + FOLLOWER.floorGapDb)) {
      this.hang = FOLLOWER.hangMs;
      this.quiet = 0;
      this.landed = false;
    } else {
      this.hang -= n;
      this.quiet += n;
    }
    if (this.hang > 0) this.advance(n);
    if (!this.landed && this.quiet >= FOLLOWER.pauseMs) this.land();
    const rest = (this.total - this.estimate) / this.rate;
    if (this.quiet >= FOLLOWER.endQuietMs && rest <= FOLLOWER.endDistanceS) this.estimate = this.total;
    const step = (this.rate * FOLLOWER.glide * n) / 1000;
    this.shown =
      this.shown < this.estimate
        ? Math.min(this.estimate, this.shown + step)
        : Math.max(this.estimate, this.shown - step);
  }

  private advance(n: number) {
    const beyond = Math.max(this.lastBound, this.passed);
    const target = this.bounds.find((b) => b > beyond) ?? this.total;
    this.estimate = Math.min(target, this.estimate + (this.rate * n) / 1000);
    this.voiced += n;
    if (this.estimate < target || target >= this.total) return;
    this.held += n;
    if (this.held < FOLLOWER.holdMs) return;
    this.passed = target;
    this.estimate = Math.min(this.total, target + (this.rate * this.held * FOLLOWER.recovery) / 1000);
    this.held = 0;
  }

  // The end of a spoken turn: the estimate settles on the clause bound that best fits it.
  private land() {
    this.landed = true;
    if (this.voiced < FOLLOWER.minTurnMs) return;
    const seconds = this.voiced / 1000;
    const expected = this.lastBound + this.rate * seconds;
    const reach = this.lastBound + seconds * this.rate * FOLLOWER.reach;
    const candidates = this.bounds.filter((b) => b > this.lastBound && b <= reach).slice(0, FOLLOWER.maxSkipped + 1);
    if (!candidates.length) return;
    const cost = (b: number) => (b > expected ? FOLLOWER.aheadCost * (b - expected) : expected - b);
    let best = candidates[0];
    for (const b of candidates) if (cost(b) < cost(best)) best = b;
    const observed = (best - this.lastBound) / Math.max(seconds, 0.1);
    const clamped = Math.min(FOLLOWER.rateMax * this.normal, Math.max(FOLLOWER.rateMin * this.normal, observed));
    this.rate += (clamped - this.rate) * FOLLOWER.rateLearn;
    this.voiced = 0;
    this.passed = 0;
    this.held = 0;
    this.estimate = best;
    this.lastBound = best;
  }
}
