// The island's language card rules: who speaks what, the hearing mode and the speaker-filter
// enrolment take.
import { MAX_OTHER_LANGS } from "../../settings/languagePair";

export { MAX_OTHER_LANGS, mineOf, otherLangsOf, targetOf } from "../../settings/languagePair";
export const OTHER_MAX_NOTE_MS = 2_500;

// Primary subtags equal: "pt" and "pt-PT" are the same language for the warning.
export const sameLanguage = (a: string, b: string) => a.split("-")[0].toLowerCase() === b.split("-")[0].toLowerCase();

export type LangPatch = { myLang?: string; targetLang?: string; otherLangs?: string[] };

// Swapping, or choosing as mine a language the other side speaks, trades places.
export function swapTo(lang: string, mine: string, others: readonly string[]): LangPatch {
  const rest = others.filter((l) => l !== lang && l !== mine);
  return { myLang: lang, targetLang: mine, otherLangs: [mine, ...rest].slice(0, MAX_OTHER_LANGS) };
}

export function pickMine(lang: string, mine: string, others: readonly string[]): LangPatch {
  return others.includes(lang) ? swapTo(lang, mine, others) : { myLang: lang };
}

export type OtherPick =
  | { kind: "patch"; patch: LangPatch; voiceMode?: "translated" }
  | { kind: "original" }
  | { kind: "max" }
  | { kind: "none"; voiceMode?: "translated" };

// A pick on the "other" page; "none" means the other side is not translated.
export function pickOther(lang: string | "none", others: readonly string[], original: boolean): OtherPick {
  if (lang === "none") return { kind: "original" };
  const back = original ? ({ voiceMode: "translated" } as const) : {};
  if (original && others.includes(lang)) return { kind: "none", ...back };
  let next: string[];
  if (others.includes(lang)) next = others.filter((l) => l !== lang);
  else if (others.length < MAX_OTHER_LANGS) next = [...others, lang];
  else return { kind: "max" };
  if (!next.length) return { kind: "none", ...back };
  return { kind: "patch", patch: { otherLangs: next, targetLang: next[0] }, ...back };
}

export type HearingMode = "voice" | "caption" | "off";
export type OriginalMode = {
  hearOriginal: boolean;
  originalBed: boolean;
  originalBedLevel: number;
  captionLevel: number;
};
export const defaultOriginalMode: OriginalMode = {
  hearOriginal: false,
  originalBed: false,
  originalBedLevel: 0.25,
  captionLevel: 1,
};

export function originalModeOf(v: unknown): OriginalMode {
  if (!v || typeof v !== "object") return defaultOriginalMode;
  const o = v as Record<string, unknown>;
  const level = (x: unknown, d: number) =>
    typeof x === "number" && Number.isFinite(x) ? Math.min(1, Math.max(0, x)) : d;
  return {
    hearOriginal: o.hearOriginal === true,
    originalBed: o.originalBed === true,
    originalBedLevel: level(o.originalBedLevel, 0.25),
    captionLevel: level(o.captionLevel, 1),
  };
}

export const hearingModeOf = (translateIn: boolean, mode: OriginalMode): HearingMode =>
  !translateIn ? "off" : mode.hearOriginal ? "caption" : "voice";

// What a change of hearing mode sends: the original-audio mode unless turning translation of
// the other side off, and `translateIn` only when "off" was entered or left.
export function hearingChange(
  from: HearingMode,
  to: HearingMode,
  mode: OriginalMode,
): { original?: OriginalMode; translateIn?: boolean } {
  if (from === to) return {};
  const out: { original?: OriginalMode; translateIn?: boolean } = {};
  if (to !== "off") out.original = { ...mode, hearOriginal: to === "caption" };
  if ((from === "off") !== (to === "off")) out.translateIn = to !== "off";
  return out;
}

export function hearingLevel(mode: HearingMode, o: OriginalMode): number {
  if (mode === "caption") return Math.round(o.captionLevel * 100);
  if (mode === "voice") return o.originalBed ? Math.round(o.originalBedLevel * 100) : 0;
  return 0;
}

export function withHearingLevel(mode: HearingMode, o: OriginalMode, percent: number): OriginalMode {
  const v = Math.min(100, Math.max(0, percent)) / 100;
  if (mode === "caption") return { ...o, captionLevel: v };
  return { ...o, originalBed: true, originalBedLevel: v };
}

export function hearingLevelHint(mode: HearingMode, percent: number): string {
  if (mode === "caption") return percent === 0 ? "hear.caption.zero" : "hear.caption.level";
  return percent === 0 ? "hear.volume.zero" : percent === 100 ? "hear.volume.full" : "hear.volume.mid";
}

export const ENROLL_MAX_S = 12;
export const ENROLL_MIN_S = 3;
export const ENROLL_MIN_VOICE_MS = 4_000;
export const ENROLL_TICK_MS = 100;
const EARLY_AFTER_VOICE_MS = 1_500;
const EARLY_SILENCE_MS = 1_200;

// One enrolment take, fed by the recorder status every 100 ms.
export class EnrollTake {
  voiceMs = 0;
  silenceMs = 0;
  elapsedS = 0;

  // "save" once the take is long enough and the speaker paused, or at the limit.
  tick(status: { elapsedS: number; voice: boolean }): "record" | "save" {
    this.elapsedS = status.elapsedS;
    if (status.voice) {
      this.voiceMs += ENROLL_TICK_MS;
      this.silenceMs = 0;
    } else if (this.voiceMs >= EARLY_AFTER_VOICE_MS) {
      this.silenceMs += ENROLL_TICK_MS;
    }
    if (this.elapsedS >= ENROLL_MAX_S) return "save";
    const enough = this.elapsedS >= ENROLL_MIN_S && this.voiceMs >= ENROLL_MIN_VOICE_MS;
    return enough && this.silenceMs >= EARLY_SILENCE_MS ? "save" : "record";
  }
}

export const takeIsShort = (durationS: number, voiceMs: number) =>
  durationS < ENROLL_MIN_S || voiceMs < ENROLL_MIN_VOICE_MS;

export function enrollVerdict(answer: unknown): "done" | "short" | "error" {
  return answer === "ok" ? "done" : answer === "too_little_voice" ? "short" : "error";
}
