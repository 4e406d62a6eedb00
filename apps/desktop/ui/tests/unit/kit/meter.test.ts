import { describe, expect, it } from "vitest";
import { levelSample, meterFraction, meterZone, MeterState, type LevelSample } from "../../../src/kit/meter";

const voice = (db: number): LevelSample => ({ levelDb: db, peakDb: db, clip: false, voice: db >= -50 });

// Feeds one sample every 50 ms from `from` to `to` (inclusive) and answers the state seen at
// each time.
function run(meter: MeterState, from: number, to: number, sample: (t: number) => Partial<LevelSample>) {
  const seen = new Map<number, string>();
  for (let t = from; t <= to; t += 50) seen.set(t, meter.push(sample(t), t).state);
  return seen;
}

describe("level meter", () => {
  it("turns hot at the third clip within a second, and cools 2 s after the last one", () => {
    const m = new MeterState();
    run(m, 0, 1_000, () => voice(-20));
    const clip = { ...voice(-3), clip: true };
    expect(m.push(clip, 1_050).state).toBe("ok");
    expect(m.push(clip, 1_400).state).toBe("ok");
    expect(m.push(clip, 1_900).state).toBe("hot");
    const after = run(m, 1_950, 5_000, () => voice(-20));
    expect(after.get(3_850)).toBe("hot");
    // 2 s after the last clip, then the ok hold of 600 ms.
    expect(after.get(4_400)).toBe("hot");
    expect(after.get(4_450)).toBe("ok");
  });

  it("three clips spread over more than a second are not hot", () => {
    const m = new MeterState();
    run(m, 0, 1_000, () => voice(-20));
    const clip = { ...voice(-3), clip: true };
    for (const t of [1_050, 1_600, 2_100]) expect(m.push(clip, t).state).not.toBe("hot");
  });

  it("judges a steady quiet voice low after 300 ms voiced and the hold", () => {
    const m = new MeterState();
    const seen = run(m, 0, 1_500, () => voice(-45));
    expect(seen.get(1_000)).not.toBe("low");
    expect(seen.get(1_100)).toBe("low");
  });

  it("holds low 1,500 ms when coming from ok, and leaves only at the 80th percentile of -40 dB", () => {
    const m = new MeterState();
    expect(run(m, 0, 3_000, () => voice(-30)).get(3_000)).toBe("ok");
    const quiet = run(m, 3_050, 7_000, () => voice(-45));
    const firstLow = [...quiet].find(([, s]) => s === "low")?.[0];
    // The 80th percentile of the 3 s window drops below -42 dB after 2.4 s of quiet voice
    // (48 of 60 samples); from "ok" the hold is then 1,500 ms, not 800.
    expect(firstLow).toBeGreaterThan(3_050 + 2_400 + 1_200);
    expect(firstLow).toBeLessThanOrEqual(3_050 + 2_400 + 1_500);
    expect(run(m, 7_050, 12_000, () => voice(-41)).get(12_000)).toBe("low");
    expect(run(m, 12_050, 17_000, () => voice(-39)).get(17_000)).toBe("ok");
  });

  it("shows dead after 3 s below -80 dB, keeps it at -75 and leaves at -65", () => {
    const m = new MeterState();
    const silent = run(m, 0, 3_100, () => ({ levelDb: -85, voice: false }));
    expect(silent.get(2_950)).not.toBe("dead");
    expect(silent.get(3_000)).toBe("dead");
    expect(run(m, 3_150, 6_000, () => ({ levelDb: -75, voice: false })).get(6_000)).toBe("dead");
    expect(run(m, 6_050, 9_000, () => ({ levelDb: -65, voice: false })).get(9_000)).toBe("wait");
  });

  it("counts missing numbers as silence", () => {
    const m = new MeterState();
    const r = m.push({ levelDb: Number.NaN }, 0);
    expect(r.fillDb).toBe(-90);
    expect(m.push(null, 3_000).state).toBe("wait");
  });

  it("lets the bar fall 24 dB per second and keeps a clip in the history as 1", () => {
    const m = new MeterState();
    m.push(voice(-10), 0);
    expect(m.push(voice(-60), 500).fillDb).toBeCloseTo(-22);
    const r = m.push({ ...voice(-2), clip: true }, 600);
    expect(r.history.at(-1)).toBe(1);
    expect(r.peakClip).toBe(true);
    expect(r.history).toHaveLength(60);
  });
});

describe("level helpers", () => {
  it.each([
    [0, 0, -90, false, false],
    [1, 0.99, 0, true, true],
    [0.01, undefined, -40, false, true],
    [0.003, undefined, 20 * Math.log10(0.003), false, false],
  ])("rms %f peak %j", (rms, peak, db, clip, voiced) => {
    const s = levelSample(rms, peak);
    expect(s.levelDb).toBeCloseTo(db);
    expect(s.clip).toBe(clip);
    expect(s.voice).toBe(voiced);
  });

  it.each([
    [-70, 0, "sil"],
    [-50, 1 / 6, "low"],
    [-42, 0.3, "ok"],
    [-10, 5 / 6, "hot"],
    [3, 1, "hot"],
  ])("%i dB is fraction %f in zone %s", (db, fraction, zone) => {
    expect(meterFraction(db)).toBeCloseTo(fraction);
    expect(meterZone(db)).toBe(zone);
  });
});
