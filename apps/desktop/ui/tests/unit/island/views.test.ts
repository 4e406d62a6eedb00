import { describe, expect, it } from "vitest";
import { listeningModel, oneLine, orderPttKeys } from "../../../src/pages/island/listening";
import { PANEL_START, panelMaxHeight, placementOf } from "../../../src/pages/island/panel";
import { barSizeOf } from "../../../src/pages/island/shell";
import {
  UsageClock,
  factorText,
  usageFactor,
  usageMeterOf,
  usageStart,
  usageTick,
  type UsageCount,
} from "../../../src/pages/island/usage";
import { levelOf, waveBars, waveQuiet } from "../../../src/pages/island/wave";

describe("level wave", () => {
  it.each([
    [-90, 0],
    [-60, 0],
    [-30, 0.5],
    [0, 1],
    [6, 1],
    [Number.NaN, 0],
  ])("%s dB is level %s", (db, level) => expect(levelOf(db)).toBeCloseTo(level));

  it.each([
    [{ db: -51, voice: true, partial: true }, true],
    [{ db: -50, voice: true, partial: false }, false],
    [{ db: -20, voice: false, partial: true }, false],
    [{ db: -20, voice: false, partial: false }, true],
    [{ db: Number.NaN, voice: true, partial: true }, true],
  ])("%o quiet: %s", (x, quiet) => expect(waveQuiet(x)).toBe(quiet));

  it("lies flat when quiet and peaks in the middle otherwise", () => {
    expect(new Set(waveBars(1, 4, true)).size).toBe(1);
    const bars = waveBars(1, 5, false);
    expect(bars[2]).toBe(1);
    expect(bars[0]).toBeLessThan(bars[1]);
    expect(bars[0]).toBe(bars[4]);
    expect(Math.min(...waveBars(0, 5, false))).toBeGreaterThan(0);
  });
});

describe("listening view", () => {
  it.each([
    [
      ["Alt", "Ctrl"],
      ["Ctrl", "Alt"],
    ],
    [
      ["K", "Win", "shift", "Ctrl"],
      ["Ctrl", "shift", "Win", "K"],
    ],
    [
      ["F9", "B", "Alt", "A"],
      ["Alt", "A", "B", "F9"],
    ],
    [
      ["Ctrl", "", 3, " Space "],
      ["Ctrl", "Space"],
    ],
  ])("%o in order %o", (keys, want) => expect(orderPttKeys(keys)).toEqual(want));

  it("cuts the partial to one line", () => {
    expect(oneLine("hello\n  there ")).toBe("hello there");
    const cut = oneLine("x".repeat(10_000));
    expect(cut).toHaveLength(140);
    expect(cut.endsWith("…")).toBe(true);
    expect(oneLine("a".repeat(140))).toBe("a".repeat(140));
  });

  it("says finishing only while the release tail runs", () => {
    const at = (latched: boolean, tail: boolean) => listeningModel({ keys: "Ctrl", partial: "oi", latched, tail });
    expect(at(true, false).finishing).toBe(false);
    expect(at(false, true).finishing).toBe(true);
    expect(at(false, true).keys).toEqual([]);
  });
});

describe("usage meter", () => {
  // Runs a script of [time in s, on] ticks and answers the whole seconds counted.
  const run = (script: [number, boolean][], from: UsageCount = usageStart) =>
    script.reduce((c, [t, on]) => usageTick(c, t * 1000, on), from);

  it.each<[string, [number, boolean][], number]>([
    [
      "counts one second per tick",
      [
        [0, true],
        [1, true],
        [2, true],
        [3, true],
      ],
      3,
    ],
    [
      "caps a late tick at 10 s",
      [
        [0, true],
        [1, true],
        [100, true],
      ],
      11,
    ],
    [
      "keeps the count over a short pause",
      [
        [0, true],
        [5, true],
        [6, false],
        [66, true],
        [67, true],
      ],
      7,
    ],
    [
      "restarts after more than a minute off",
      [
        [0, true],
        [5, true],
        [6, false],
        [67, true],
        [68, true],
      ],
      1,
    ],
    [
      "does not count while off",
      [
        [0, false],
        [50, false],
      ],
      0,
    ],
  ])("%s", (_name, script, seconds) => expect(Math.floor(run(script).seconds)).toBe(seconds));

  it.each([
    [{ cameraOnAir: false, videoFactor: 3 }, 1],
    [{ cameraOnAir: true, videoFactor: 0.5 }, 1.5],
    [{ cameraOnAir: true, videoFactor: 9 }, 5],
    [{ cameraOnAir: true, videoFactor: -2 }, 1],
    [{ cameraOnAir: true, videoFactor: 0.333 }, 1.33],
  ])("factor of %o is %s", (x, f) => expect(usageFactor(x)).toBe(f));

  it.each([
    [1, "pt-BR", ""],
    [0, "en-US", ""],
    [-1, "en-US", ""],
    [1.5, "pt-BR", "1,5×"],
    [1.25, "en-US", "1.25×"],
    [2, "xx-not-a-locale-@@", "2×"],
  ])("factor %s in %s reads %s", (f, locale, text) => expect(factorText(f, locale)).toBe(text));

  it("ticks only while on and tells its views on each tick", () => {
    let now = 0;
    const ticks = new Map<number, () => void>();
    let next = 1;
    const clock = new UsageClock(() => now, {
      setInterval: (fn) => (ticks.set(next, fn), next++),
      clearInterval: (h) => void ticks.delete(h as number),
    });
    let seen = 0;
    clock.subscribe(() => seen++);
    const second = () => ((now += 1_000), [...ticks.values()].forEach((fn) => fn()));
    clock.set(true);
    second();
    second();
    expect(clock.snapshot().seconds).toBe(2);
    clock.set(true);
    expect(ticks.size).toBe(1);
    clock.set(false);
    expect(ticks.size).toBe(0);
    second();
    expect(clock.snapshot().seconds).toBe(2);
    expect(seen).toBe(4);
    clock.dispose();
  });

  it("labels the count as a long duration", () => {
    expect(usageMeterOf({ seconds: 3_900.7, lastAt: 0, offAt: null }, true, 1, "en-US")).toEqual({
      on: true,
      seconds: 3_900,
      label: "1 h 05 min",
      factor: "",
    });
  });
});

describe("panel height", () => {
  const monitor = (y: number, height: number, scaleFactor: number) => ({
    workArea: { position: { x: 0, y }, size: { width: 1920, height } },
    scaleFactor,
  });

  it.each([
    ["a plain monitor", monitor(0, 1040, 1), { y: 100 }, { workBottom: 1040, windowTop: 100, avail: 972 }],
    [
      "a doubled monitor below another",
      monitor(1080, 2000, 2),
      { y: 1200 },
      { workBottom: 1540, windowTop: 600, avail: 972 },
    ],
    ["no monitor", null, { y: 0 }, null],
    ["a zero scale", monitor(0, 1040, 0), { y: 0 }, null],
    ["no position", monitor(0, 1040, 1), "nope", null],
  ])("placement on %s", (_n, m, outer, want) => expect(placementOf(m, outer)).toEqual(want));

  it.each([
    // (1040 - 100 - (32 + 45) - 32 - 8) = 823, capped by 900 - 77 - 32 = 791
    [{ pillHeight: 37, scale: 1, workBottom: 1040, windowTop: 100 }, 791],
    [{ pillHeight: 37, scale: 1, workBottom: 700, windowTop: 100 }, 483],
    [{ pillHeight: 37, scale: 2, workBottom: 1040, windowTop: 100 }, 373],
    [{ pillHeight: 37, scale: 1, workBottom: 400, windowTop: 300 }, 220],
    [{ pillHeight: 37, scale: 1, workBottom: Number.NaN, windowTop: 0 }, PANEL_START],
  ])("%o gives %s", (x, h) => expect(panelMaxHeight(x)).toBe(h));

  it("clips the window to the free height only when a useful panel still fits", () => {
    expect(barSizeOf(400, 900, 1, { avail: 700, pillHeight: 37 })).toEqual({
      width: 464,
      height: 634 + 64,
      clipped: true,
    });
    expect(barSizeOf(400, 900, 1, { avail: 300, pillHeight: 37 }).clipped).toBe(false);
  });
});
