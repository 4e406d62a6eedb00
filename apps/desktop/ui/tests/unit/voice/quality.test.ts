// The recording analysis over generated readings: syllables of a voiced tone with pauses, over
// a steady noise floor. Loudness is checked against ffmpeg's own BS.1770 meter.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import {
  analyseRecording,
  loudnessLufs,
  parseServerQuality,
  recordingGrade,
  type QualityMetrics,
} from "../../../src/voice/quality";

// A seeded generator, so every run reads the same recording.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Syllables of 120-300 ms with short gaps and a longer pause now and then, each a harmonic
// tone with a smooth envelope; noise `snrDb` below the loudest frames.
function reading(seconds: number, rate: number, snrDb = 30, seed = 7): Float32Array {
  const rnd = random(seed);
  const out = new Float32Array(Math.round(seconds * rate));
  let at = Math.round(0.3 * rate);
  let n = 0;
  while (at < out.length) {
    const len = Math.round((0.12 + 0.18 * rnd()) * rate);
    const f0 = 110 + 60 * rnd();
    const ramp = Math.round(0.02 * rate);
    for (let i = 0; i < len && at + i < out.length; i++) {
      const env = Math.min(1, i / ramp, (len - i) / ramp);
      const t = i / rate;
      let v = 0;
      for (let h = 1; h <= 8; h++) v += Math.sin(2 * Math.PI * f0 * h * t) / h;
      out[at + i] = 0.25 * env * v;
    }
    n++;
    at += len + Math.round((n % 6 === 0 ? 0.6 : 0.08 + 0.1 * rnd()) * rate);
  }
  // The loudest 20-ms frames of the tone sit near 0.25 * 1.2 RMS; the noise goes under them.
  const noise = (0.25 * 1.2 * Math.pow(10, -snrDb / 20)) / Math.sqrt(1 / 3);
  for (let i = 0; i < out.length; i++) out[i] += noise * (2 * rnd() - 1);
  return out;
}

const scaled = (x: Float32Array, gain: number) => x.map((v) => v * gain);

// Brings a recording to the given loudness by our own meter.
function atLoudness(x: Float32Array, rate: number, lufs: number): Float32Array {
  const now = loudnessLufs(x, rate)!;
  return scaled(x, Math.pow(10, (lufs - now) / 20));
}

// The loudest samples flattened at full scale, as an overdriven input clips speech peaks.
function clipped(x: Float32Array, share: number): Float32Array {
  const out = x.slice();
  let count = Math.round(out.length * share);
  const threshold = Float32Array.from(out, Math.abs).sort()[out.length - count];
  for (let i = 0; i < out.length && count > 0; i++) {
    if (Math.abs(out[i]) < threshold) continue;
    out[i] = Math.sign(out[i]) * 0.995;
    count--;
  }
  return out;
}

describe("recording analysis", () => {
  const rate = 48_000;

  it("gives 0.4 s only the short verdict", () => {
    const q = analyseRecording(reading(0.4, rate), rate);
    expect(q).toMatchObject({ grade: "poor", issues: ["too_short"], lufs: null, speechS: 0, snrDb: 0 });
    expect(q.durationS).toBeCloseTo(0.4, 2);
  });

  it("hears nothing in digital silence", () => {
    const q = analyseRecording(new Float32Array(5 * rate), rate);
    expect(q.lufs).toBeNull();
    expect(q.speechS).toBe(0);
    expect(q.issues).toEqual(expect.arrayContaining(["too_quiet", "too_short"]));
    expect(q.grade).toBe("poor");
  });

  it("grades a clean 40-s reading at -20 LUFS with 30 dB SNR good", () => {
    const x = atLoudness(reading(40, rate), rate, -20);
    const q = analyseRecording(x, rate);
    expect(q.issues).toEqual([]);
    expect(q.grade).toBe("good");
    expect(q.snrDb).toBeGreaterThanOrEqual(20);
    expect(q.speechS).toBeGreaterThanOrEqual(20);
    expect(q.echo).toBeLessThan(0.45);
  });

  it.each([
    [0.001, "fair"],
    [0.006, "poor"],
  ])("grades %s of the samples at full scale %s with clipping", (share, grade) => {
    const x = clipped(atLoudness(reading(40, rate), rate, -20), share);
    const q = analyseRecording(x, rate);
    expect(q.issues).toEqual(["clipping"]);
    expect(q.grade).toBe(grade);
    expect(q.clippingPct).toBeCloseTo(share * 100, 2);
  });

  it("hears a noisy room and a quiet speaker", () => {
    const noisy = analyseRecording(atLoudness(reading(40, rate, 10), rate, -20), rate);
    expect(noisy.issues).toContain("noisy");
    expect(noisy.grade).toBe("poor");
    const quiet = analyseRecording(atLoudness(reading(40, rate), rate, -45), rate);
    expect(quiet.issues).toEqual(["too_quiet"]);
    expect(quiet.grade).toBe("fair");
  });

  it("hears room echo as a slow decay after speech", () => {
    // A reverberant tail of about 100 dB/s: each sample rings on through a feedback delay line.
    const dry = reading(40, rate);
    const wet = dry.slice();
    const delay = Math.round(0.03 * rate);
    for (let i = delay; i < wet.length; i++) wet[i] += 0.7 * wet[i - delay];
    const q = analyseRecording(atLoudness(wet, rate, -20), rate);
    expect(q.echoMs).toBeGreaterThan(analyseRecording(atLoudness(dry, rate, -20), rate).echoMs + 100);
    expect(q.issues).toContain("echo");
  });
});

describe("grade rules", () => {
  const clean: QualityMetrics = { snrDb: 30, echo: 0.1, clippingPct: 0, lufs: -20, speechS: 30 };
  it.each<[Partial<QualityMetrics>, string, string[]]>([
    [{}, "good", []],
    [{ snrDb: 15 }, "fair", ["noisy"]],
    [{ snrDb: 11.9 }, "poor", ["noisy"]],
    [{ echo: 0.5 }, "fair", ["echo"]],
    [{ echo: 0.71 }, "poor", ["echo"]],
    [{ lufs: null, speechS: 5 }, "fair", ["too_quiet", "too_short"]],
    [{ snrDb: 15, echo: 0.8, clippingPct: 0.1 }, "poor", ["noisy", "echo", "clipping"]],
  ])("%o is %s", (change, grade, issues) => {
    expect(recordingGrade({ ...clean, ...change })).toEqual({ grade, issues });
  });
});

describe("the server's verdict", () => {
  it("reads an unknown grade as fair and drops unknown issues", () => {
    const q = parseServerQuality({ grade: "excellent", snr_db: 31.5, issues: ["noisy", "hum", "echo"], lufs: "x" });
    expect(q).toMatchObject({ grade: "fair", snrDb: 31.5, echo: 0, lufs: null, issues: ["noisy", "echo"] });
  });
  it.each([null, "good", [1], 3])("gives nothing for %o", (value) => {
    expect(parseServerQuality(value)).toBeNull();
  });
});

// ffmpeg's ebur128 filter, an independent BS.1770 meter, on the same samples.
const ffmpeg = spawnSync("ffmpeg", ["-version"]).status === 0;
const scratch = mkdtempSync(join(tmpdir(), "tolvera-lufs-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

function floatWav(x: Float32Array, rate: number): Buffer {
  const data = Buffer.from(x.buffer, x.byteOffset, x.byteLength);
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(3, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(32, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// ffmpeg reports on stderr; the summary's integrated loudness is the "I:" line.
function ebur128(x: Float32Array, rate: number): number {
  const file = join(scratch, `r${rate}.wav`);
  writeFileSync(file, floatWav(x, rate));
  const run = spawnSync("ffmpeg", ["-nostats", "-hide_banner", "-i", file, "-af", "ebur128", "-f", "null", "-"], {
    encoding: "utf8",
  });
  const found = [...run.stderr.matchAll(/I:\s+(-?[\d.]+) LUFS/g)].pop();
  return Number(found?.[1] ?? NaN);
}

describe.skipIf(!ffmpeg && !process.env.CI)("loudness against ffmpeg's ebur128", () => {
  it.each([
    [48_000, -20, 30],
    [48_000, -31, 15],
    [44_100, -16, 40],
    [16_000, -24, 25],
  ])("agrees within 0.5 LU at %i Hz near %i LUFS", (rate, lufs, snr) => {
    const x = atLoudness(reading(20, rate, snr, rate + lufs), rate, lufs);
    expect(Math.abs(loudnessLufs(x, rate)! - ebur128(x, rate))).toBeLessThanOrEqual(0.5);
  });
});
