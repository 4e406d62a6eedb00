import { describe, expect, it } from "vitest";
import {
  failView,
  playbackTick,
  prepExpired,
  routeMarks,
  type Playback,
  type TestStatus,
} from "../../../src/pages/onboarding/firstTest";

// Polls every 200 ms with the statuses given (the last one repeats); answers when it ended.
function play(statuses: (t: number) => TestStatus, limitMs = 30_000): number | null {
  let track: Playback = { since: 0, playedAt: null };
  for (let now = 200; now <= limitMs; now += 200) {
    const tick = playbackTick(track, statuses(now), now);
    track = tick.track;
    if (tick.over) return now;
  }
  return null;
}

describe("first-sentence test", () => {
  it("waits 20 s for the engine: 19 s proceeds, 21 s does not", () => {
    expect(prepExpired(0, 19_000)).toBe(false);
    expect(prepExpired(0, 20_000)).toBe(false);
    expect(prepExpired(0, 21_000)).toBe(true);
  });

  it("ends half a second after a 3 s translation stops playing, not before", () => {
    const status = (t: number) => ({ active: true, playing: t <= 3_000, voiceS: 3 });
    expect(play(status)).toBe(3_800);
  });

  it("a translation that plays again starts the half second afresh", () => {
    const status = (t: number) => ({ active: true, playing: t <= 1_000 || (t >= 1_400 && t <= 2_000), voiceS: 2 });
    expect(play(status)).toBe(2_800);
  });

  it("ends when no voice came within 8 s, or when the run is over", () => {
    expect(play(() => ({ active: true, playing: false, voiceS: 0 }))).toBe(8_000);
    expect(play((t) => ({ active: t < 1_000, playing: true, voiceS: 1 }))).toBe(1_000);
  });

  it.each([
    ["no_minutes", false, { kind: "minutes", title: "onb.test.noMinutes" }],
    ["no_minutes", true, { kind: "minutes", title: "onb.test.noMinutes.never" }],
    ["legal_required", false, { kind: "legal" }],
    ["engine: connection refused", false, { kind: "other" }],
  ] as const)("failure %s (never had minutes: %s)", (error, never, view) => {
    expect(failView(error, never)).toEqual(view);
  });

  it("shows the routes: unknown virtual microphone counts as working", () => {
    expect(routeMarks("play", null)).toEqual({ phones: "playing", vmic: "receiving" });
    expect(routeMarks("play", false)).toEqual({ phones: "playing", vmic: "waiting" });
    expect(routeMarks("heard", null)).toEqual({ phones: "worked", vmic: "worked" });
    expect(routeMarks("heard", false)).toEqual({ phones: "worked", vmic: "waiting" });
    expect(routeMarks("ready", true)).toEqual({ phones: "waiting", vmic: "waiting" });
  });
});
