// The microphone level as the island draws it: a few bars that follow the level and lie flat
// when nobody is speaking.

export const WAVE_FLOOR_DB = -60;
export const WAVE_QUIET_DB = -50;
const MIN_BAR = 0.15;

// dB mapped to 0..1 between -60 dB and 0 dB; anything not a number is silence.
export function levelOf(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.max(0, Math.min(1, (db - WAVE_FLOOR_DB) / -WAVE_FLOOR_DB));
}

// Quiet below the silence threshold, or when neither the voice detector nor a partial says
// someone is talking: noise alone must not look like speech.
export function waveQuiet(x: { db: number; voice: boolean; partial: boolean }): boolean {
  return !(x.db >= WAVE_QUIET_DB) || (!x.voice && !x.partial);
}

// Heights (0..1) of `count` bars, tallest in the middle, all at the floor when quiet.
export function waveBars(level: number, count: number, quiet: boolean): number[] {
  const bars: number[] = [];
  const mid = (count - 1) / 2;
  for (let i = 0; i < count; i++) {
    const weight = mid > 0 ? 1 - 0.45 * (Math.abs(i - mid) / mid) : 1;
    bars.push(quiet ? MIN_BAR : Math.max(MIN_BAR, Math.round(level * weight * 100) / 100));
  }
  return bars;
}
