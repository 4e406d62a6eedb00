// How fit a voice recording is for cloning: noise, room echo, clipping, loudness and the
// amount of speech, measured here so the recorder has a verdict even when the server gives none.
import type { RecordingIssue } from "../kit/media";
import { translate } from "../i18n/translate";

export type { RecordingIssue };
export type RecordingGrade = "good" | "fair" | "poor";

export type RecordingQuality = {
  grade: RecordingGrade;
  snrDb: number;
  echo: number;
  echoMs: number;
  clippingPct: number;
  speechS: number;
  durationS: number;
  lufs: number | null;
  issues: RecordingIssue[];
};

export const qualityThresholds = {
  snrFair: 20,
  snrPoor: 12,
  echoFair: 0.45,
  echoPoor: 0.7,
  clipFair: 0.05,
  clipPoor: 0.5,
  quietLufs: -38,
  minSpeechS: 20,
  digitalSilenceDb: -90,
} as const;

const ISSUES: readonly RecordingIssue[] = ["noisy", "echo", "clipping", "too_quiet", "too_short"];
const round = (x: number, step: number) => Math.round(x / step) * step;
const fixed = (x: number, digits: number) => Number(x.toFixed(digits));
const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export type QualityMetrics = Pick<RecordingQuality, "snrDb" | "echo" | "clippingPct" | "lufs" | "speechS">;

export function recordingGrade(m: QualityMetrics): { grade: RecordingGrade; issues: RecordingIssue[] } {
  const t = qualityThresholds;
  const issues: RecordingIssue[] = [];
  let poor = false;
  const check = (fair: boolean, isPoor: boolean, issue: RecordingIssue) => {
    if (!fair) return;
    issues.push(issue);
    poor ||= isPoor;
  };
  check(m.snrDb < t.snrFair, m.snrDb < t.snrPoor, "noisy");
  check(m.echo > t.echoFair, m.echo > t.echoPoor, "echo");
  check(m.clippingPct > t.clipFair, m.clippingPct > t.clipPoor, "clipping");
  if (m.lufs === null || m.lufs < t.quietLufs) issues.push("too_quiet");
  if (m.speechS < t.minSpeechS) issues.push("too_short");
  return { grade: poor ? "poor" : issues.length ? "fair" : "good", issues };
}

// Levels of 20-ms windows every 10 ms, in dB.
export function frameLevelsDb(samples: Float32Array, rate: number): number[] {
  const win = Math.max(1, Math.round(0.02 * rate));
  const hop = Math.max(1, Math.round(0.01 * rate));
  if (samples.length < win) return [-120];
  const levels: number[] = [];
  for (let start = 0; start + win <= samples.length; start += hop) {
    let sum = 0;
    for (let i = start; i < start + win; i++) sum += samples[i] * samples[i];
    levels.push(20 * Math.log10(Math.sqrt(sum / win + 1e-12) + 1e-9));
  }
  return levels;
}

function percentile(sorted: readonly number[], p: number): number {
  if (!sorted.length) return -120;
  const at = ((sorted.length - 1) * p) / 100;
  const lo = Math.floor(at);
  const hi = Math.min(sorted.length - 1, lo + 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (at - lo);
}

export function noiseAndSpeechDb(levels: readonly number[]): { noise: number; speech: number } {
  const audible = levels.filter((l) => l > qualityThresholds.digitalSilenceDb);
  const kept = audible.length < Math.max(10, levels.length / 10) ? [...levels] : audible;
  kept.sort((a, b) => a - b);
  return { noise: percentile(kept, 10), speech: percentile(kept, 95) };
}

export function speechMask(levels: readonly number[], noise: number, speech: number): boolean[] {
  const threshold = noise + Math.max(6, 0.3 * (speech - noise));
  const mask = new Array<boolean>(levels.length).fill(false);
  levels.forEach((level, i) => {
    if (level <= threshold) return;
    for (let j = i; j <= i + 9 && j < levels.length; j++) mask[j] = true;
  });
  return mask;
}

// Median time the level takes to fall 20 dB after the ends of speech, from 10-ms frames.
export function echoDecay(levels: readonly number[], noise: number, speech: number): { score: number; echoMs: number } {
  const line = speech - 12;
  const decays: number[] = [];
  let i = 8;
  while (i + 20 < levels.length) {
    const offset = levels[i] < line && levels[i - 1] >= line && levels.slice(i + 1, i + 21).every((l) => l < line);
    if (!offset) {
      i += 1;
      continue;
    }
    let peakAt = i - 8;
    for (let j = i - 8; j < i; j++) if (levels[j] > levels[peakAt]) peakAt = j;
    const peak = levels[peakAt];
    const floor = Math.max(peak - 20, noise + 3);
    if (peak - floor >= 10) {
      let end = peakAt;
      let silent = false;
      while (end < levels.length && levels[end] > floor) {
        if (levels[end] <= qualityThresholds.digitalSilenceDb) silent = true;
        end++;
      }
      if (!silent) decays.push(((end - peakAt) * 10 * 20) / (peak - floor));
    }
    i += 20;
  }
  if (!decays.length) return { score: 0, echoMs: 0 };
  decays.sort((a, b) => a - b);
  const mid = decays.length >> 1;
  const median = decays.length % 2 ? decays[mid] : (decays[mid - 1] + decays[mid]) / 2;
  return { score: fixed(clamp((median - 90) / 210, 0, 1), 3), echoMs: fixed(round(median, 0.1), 1) };
}

type Biquad = { b0: number; b1: number; b2: number; a1: number; a2: number };

// The two K-weighting stages for a sample rate: a +4 dB shelf at 1500 Hz, then a 38 Hz high-pass.
function kWeighting(rate: number): Biquad[] {
  const norm = (b0: number, b1: number, b2: number, a0: number, a1: number, a2: number): Biquad => ({
    b0: b0 / a0,
    b1: b1 / a0,
    b2: b2 / a0,
    a1: a1 / a0,
    a2: a2 / a0,
  });
  const A = Math.pow(10, 4 / 40);
  let w = (2 * Math.PI * 1500) / rate;
  let alpha = Math.sin(w) / (2 * Math.SQRT1_2);
  const cos = Math.cos(w);
  const sq = 2 * Math.sqrt(A) * alpha;
  const shelf = norm(
    A * (A + 1 + (A - 1) * cos + sq),
    -2 * A * (A - 1 + (A + 1) * cos),
    A * (A + 1 + (A - 1) * cos - sq),
    A + 1 - (A - 1) * cos + sq,
    2 * (A - 1 - (A + 1) * cos),
    A + 1 - (A - 1) * cos - sq,
  );
  w = (2 * Math.PI * 38) / rate;
  alpha = Math.sin(w) / (2 * 0.5);
  const c = Math.cos(w);
  const highPass = norm((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
  return [shelf, highPass];
}

function filtered(samples: Float32Array, f: Biquad): Float64Array {
  const out = new Float64Array(samples.length);
  let x1 = 0;
  let x2 = 0;
  let y1 = 0;
  let y2 = 0;
  for (let i = 0; i < samples.length; i++) {
    const x = samples[i];
    const y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    out[i] = y;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  return out;
}

// Integrated loudness (BS.1770 gating) in LUFS; null when too short or gated to nothing.
export function loudnessLufs(samples: Float32Array, rate: number): number | null {
  const block = Math.round(0.4 * rate);
  const step = Math.round(0.1 * rate);
  if (samples.length < block || block < 1) return null;
  let weighted: Float32Array | Float64Array = samples;
  for (const stage of kWeighting(rate)) weighted = filtered(weighted as Float32Array, stage);
  const powers: number[] = [];
  for (let start = 0; start + block <= weighted.length; start += step) {
    let sum = 0;
    for (let i = start; i < start + block; i++) sum += weighted[i] * weighted[i];
    powers.push(sum / block);
  }
  const loud = (p: number) => -0.691 + 10 * Math.log10(p + 1e-12);
  const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const absolute = powers.filter((p) => loud(p) > -70);
  if (!absolute.length) return null;
  const gate = loud(mean(absolute)) - 10;
  const relative = absolute.filter((p) => loud(p) > gate);
  if (!relative.length) return null;
  return fixed(round(loud(mean(relative)), 0.01), 2);
}

export function analyseRecording(samples: Float32Array, rate: number): RecordingQuality {
  const durationS = samples.length / rate;
  if (durationS < 0.5) {
    const zero = { snrDb: 0, echo: 0, echoMs: 0, clippingPct: 0, speechS: 0, lufs: null };
    return { grade: "poor", ...zero, durationS: fixed(round(durationS, 0.01), 2), issues: ["too_short"] };
  }
  const levels = frameLevelsDb(samples, rate);
  const { noise, speech } = noiseAndSpeechDb(levels);
  const speechFrames = speechMask(levels, noise, speech).filter(Boolean).length;
  const { score, echoMs } = echoDecay(levels, noise, speech);
  let clipped = 0;
  for (let i = 0; i < samples.length; i++) if (Math.abs(samples[i]) >= 0.995) clipped++;
  const metrics = {
    snrDb: fixed(round(clamp(speech - noise, 0, 80), 0.1), 1),
    echo: score,
    echoMs,
    clippingPct: fixed(round((clipped / samples.length) * 100, 0.001), 3),
    speechS: fixed(round(speechFrames * 0.01, 0.1), 1),
    durationS: fixed(round(durationS, 0.01), 2),
    lufs: loudnessLufs(samples, rate),
  };
  return { ...metrics, ...recordingGrade(metrics) };
}

type Decoder = { decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer>; close(): Promise<void> };

// Decodes a recording with the page's own decoder, channels averaged; none without one.
export async function analyseBlob(
  blob: Blob,
  makeDecoder: () => Decoder | null = defaultDecoder,
): Promise<RecordingQuality | null> {
  let decoder: Decoder | null = null;
  try {
    decoder = makeDecoder();
    if (!decoder) return null;
    const audio = await decoder.decodeAudioData(await blob.arrayBuffer());
    const mono = new Float32Array(audio.length);
    for (let ch = 0; ch < audio.numberOfChannels; ch++) {
      const data = audio.getChannelData(ch);
      for (let i = 0; i < mono.length; i++) mono[i] += data[i] / audio.numberOfChannels;
    }
    return analyseRecording(mono, audio.sampleRate);
  } catch {
    return null;
  } finally {
    await decoder?.close().catch(() => undefined);
  }
}

function defaultDecoder(): Decoder | null {
  const Context =
    globalThis.AudioContext ?? (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  return Context ? new Context() : null;
}

const numberOr0 = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// The server's verdict in the same shape; nothing when it sent no object.
export function parseServerQuality(value: unknown): RecordingQuality | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const grade = v.grade === "good" || v.grade === "fair" || v.grade === "poor" ? v.grade : "fair";
  const issues = Array.isArray(v.issues)
    ? v.issues.filter((i): i is RecordingIssue => ISSUES.includes(i as RecordingIssue))
    : [];
  return {
    grade,
    snrDb: numberOr0(v.snr_db),
    echo: numberOr0(v.echo),
    echoMs: numberOr0(v.echo_ms),
    clippingPct: numberOr0(v.clipping_pct),
    speechS: numberOr0(v.speech_s),
    durationS: numberOr0(v.duration_s),
    lufs: typeof v.lufs === "number" && Number.isFinite(v.lufs) ? v.lufs : null,
    issues,
  };
}

// The quality panel's texts.
export function qualityTexts() {
  const issues = Object.fromEntries(ISSUES.map((i) => [i, translate(`recorder.issue.${i}`)])) as Record<
    RecordingIssue,
    string
  >;
  return {
    good: translate("recorder.quality.good"),
    fair: translate("recorder.quality.fair"),
    poor: translate("recorder.quality.poor"),
    canContinue: translate("recorder.quality.canContinue"),
    rerecord: translate("recorder.rerecord"),
    issues,
  };
}
