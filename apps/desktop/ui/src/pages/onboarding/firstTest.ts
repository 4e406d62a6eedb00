// The first-sentence test's rules, apart from its view: how long preparing may take, when a
// translated sentence counts as heard, and what a failure offers.
export const FIRST_TEST = {
  prepMs: 20_000,
  statusMs: 200,
  afterPlayMs: 500,
  noVoiceMs: 8_000,
} as const;

export type TestState = "ready" | "prep" | "speak" | "play" | "heard" | "miss" | "fail";

export function prepExpired(startedAt: number, now: number): boolean {
  return now - startedAt > FIRST_TEST.prepMs;
}

export type TestStatus = { active: boolean; playing: boolean; voiceS: number };

export function testStatusOf(value: unknown): TestStatus {
  const v = (value ?? {}) as Record<string, unknown>;
  const voice = typeof v.voiceS === "number" && Number.isFinite(v.voiceS) ? v.voiceS : 0;
  return { active: v.active === true, playing: v.playing === true, voiceS: voice };
}

// While the translation plays: when it began, and the moment playback stopped with voice.
export type Playback = { since: number; playedAt: number | null };

// One status poll: the test is over half a second after the translated voice stopped, when
// the run ended, or when no voice came at all.
export function playbackTick(track: Playback, status: TestStatus, now: number): { track: Playback; over: boolean } {
  const stopped = status.voiceS > 0 && !status.playing;
  const playedAt = stopped ? (track.playedAt ?? now) : null;
  const next = { ...track, playedAt };
  const over =
    (playedAt !== null && now - playedAt > FIRST_TEST.afterPlayMs) ||
    !status.active ||
    (status.voiceS <= 0 && now - track.since >= FIRST_TEST.noVoiceMs);
  return { track: next, over };
}

export type FailView =
  { kind: "minutes"; title: "onb.test.noMinutes" | "onb.test.noMinutes.never" } | { kind: "legal" } | { kind: "other" };

export function failView(error: string, neverHadMinutes: boolean): FailView {
  if (error === "no_minutes")
    return { kind: "minutes", title: neverHadMinutes ? "onb.test.noMinutes.never" : "onb.test.noMinutes" };
  if (error === "legal_required") return { kind: "legal" };
  return { kind: "other" };
}

export type RouteMark = "waiting" | "playing" | "receiving" | "worked";

// The routes picture: the headphones and the virtual microphone. An unknown virtual
// microphone counts as working; only a probe that heard nothing says otherwise.
export function routeMarks(state: TestState, vmic: boolean | null): { phones: RouteMark; vmic: RouteMark } {
  if (state === "play") return { phones: "playing", vmic: vmic === false ? "waiting" : "receiving" };
  if (state === "heard") return { phones: "worked", vmic: vmic === false ? "waiting" : "worked" };
  return { phones: "waiting", vmic: "waiting" };
}
