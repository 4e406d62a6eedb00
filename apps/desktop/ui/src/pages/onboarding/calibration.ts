// The calibration recorder's rules, apart from its view: the prompts it reads, when a take
// ends by itself, and what the takes add up to.
import { isSupportedSpeechLang } from "../../i18n/speechLangs";
import type { TakeVerdictName } from "../../kit";
import { CALIB_PAIRS, PT_READING } from "./phrases";

export const CALIB = {
  pollMs: 100,
  voicedMs: 450,
  silenceMs: 900,
  takeCutMs: 25_000,
  minVoiceS: 30,
  maxVoiceS: 120,
  extraPrompts: 3,
} as const;

export type PromptKind = "statement" | "question" | "read";
export type Prompt = { kind: PromptKind; text: string };
// One reading text per speech language, the voice recorder's; the calibration reads its
// sentences after the pairs.
export type ReadingTexts = Readonly<Partial<Record<string, string>>>;

// Statements and questions alternate so that no pair is heard twice in a row.
const PAIR_ORDER: readonly [number, "statement" | "question"][] = [
  [0, "statement"],
  [1, "statement"],
  [2, "question"],
  [3, "statement"],
  [1, "question"],
  [4, "question"],
  [2, "statement"],
  [5, "statement"],
  [3, "question"],
  [4, "statement"],
  [5, "question"],
  [0, "question"],
];

export function calibrationLanguage(lang: unknown): string {
  return isSupportedSpeechLang(lang) ? lang : "pt";
}

const SENTENCE = /[^.!?。！？।؟]+[.!?。！？।؟]+["»”]?/g;
const ENDS = /[.!?。！？।؟]/;

export function splitSentences(text: string): string[] {
  if (!ENDS.test(text)) return text.trim() ? [text.trim()] : [];
  return (text.match(SENTENCE) ?? []).map((s) => s.trim()).filter((s) => s.length >= 8);
}

const readingOf = (lang: string, texts: ReadingTexts) => splitSentences(texts[lang] ?? texts.en ?? "");

export function calibrationScript(lang: string, texts: ReadingTexts): Prompt[] {
  const pairs = CALIB_PAIRS[lang];
  const prompts: Prompt[] = pairs
    ? PAIR_ORDER.map(([pair, form]) => ({ kind: form, text: pairs[pair][form === "statement" ? 0 : 1] }))
    : [];
  const reading = lang === "pt" ? PT_READING : readingOf(lang, texts).slice(0, pairs ? 6 : 10);
  return [...prompts, ...reading.map((text) => ({ kind: "read" as const, text }))];
}

// More to read when the script ran out before enough voice was heard: sentences not read yet.
export function extraReadingSentences(lang: string, n: number, script: Prompt[], texts: ReadingTexts): Prompt[] {
  const pool = lang === "pt" ? [...PT_READING, ...splitSentences(texts.pt ?? "")] : readingOf(lang, texts);
  const seen = new Set(script.map((p) => p.text));
  return pool
    .filter((text) => !seen.has(text))
    .slice(0, Math.max(CALIB.extraPrompts, n))
    .map((text) => ({ kind: "read" as const, text }));
}

// More to read past the script: sentences not read yet or, once every one was read, those read
// fewest times, reading sentences first (they give the most voice); what is missing is voice,
// not new words.
export function moreToRead(lang: string, script: Prompt[], texts: ReadingTexts): Prompt[] {
  const fresh = extraReadingSentences(lang, CALIB.extraPrompts, script, texts);
  if (fresh.length > 0) return fresh;
  const read = new Map<string, { prompt: Prompt; times: number }>();
  for (const p of script) {
    const seen = read.get(p.text);
    if (seen) seen.times++;
    else read.set(p.text, { prompt: p, times: 1 });
  }
  const rank = (r: { prompt: Prompt; times: number }) => r.times * 2 + (r.prompt.kind === "read" ? 0 : 1);
  return [...read.values()]
    .sort((a, b) => rank(a) - rank(b))
    .slice(0, CALIB.extraPrompts)
    .map((r) => ({ ...r.prompt }));
}

export type CalibTake = {
  idx: number;
  durationS: number;
  speechS: number;
  voiceDb: number;
  noiseDb: number;
  verdict: TakeVerdictName;
  blocksDb: number[];
};

export function goodSpeechS(takes: ReadonlyMap<number, CalibTake>): number {
  let sum = 0;
  for (const take of takes.values()) if (take.verdict === "good") sum += take.speechS;
  return sum;
}

// A take listening: how long voice was heard, how long silence followed it, when it began.
export type TakeClock = { voicedMs: number; silenceMs: number; startedAt: number };
export type TakeEnd = "silence" | "cut" | null;

// One poll of a take: silence counts only once enough voice was heard, so a cough does not
// end the take; a take that never ends by silence is cut.
export function takeTick(clock: TakeClock, voice: boolean, now: number): { clock: TakeClock; end: TakeEnd } {
  let { voicedMs, silenceMs } = clock;
  if (voice) {
    voicedMs += CALIB.pollMs;
    silenceMs = 0;
  } else if (voicedMs >= CALIB.voicedMs) {
    silenceMs += CALIB.pollMs;
  }
  const next = { ...clock, voicedMs, silenceMs };
  if (now - clock.startedAt >= CALIB.takeCutMs) return { clock: next, end: "cut" };
  return { clock: next, end: silenceMs >= CALIB.silenceMs ? "silence" : null };
}

// Next past the last prompt: more to read while the voice is short, else the end.
export function pastScript(good: number): "extend" | "finish" {
  return good < CALIB.minVoiceS ? "extend" : "finish";
}

export function canSave(durationS: number): boolean {
  return durationS >= CALIB.minVoiceS;
}

// Finishing is offered once the good takes can be saved as a voice (their joined recording is
// at least as long as their speech); before that, the seconds of good speech still missing.
export function finishOffer(good: number): { ready: boolean; left: number } {
  const left = Math.max(0, Math.ceil(CALIB.minVoiceS - good));
  return { ready: left === 0, left };
}

export type CalibSummary = { device: string; durationS: number; speechS: number };

export function summaryOf(value: unknown): CalibSummary {
  const v = (value ?? {}) as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return { device: typeof v.device === "string" ? v.device : "", durationS: num(v.durationS), speechS: num(v.speechS) };
}

const VERDICTS = new Set(["good", "low", "hot", "noise", "cutEnd", "none"]);

export function takeOf(value: unknown, idx: number): CalibTake {
  const v = (value ?? {}) as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  const verdict = typeof v.verdict === "string" && VERDICTS.has(v.verdict) ? (v.verdict as TakeVerdictName) : "none";
  const blocks = Array.isArray(v.blocksDb) ? v.blocksDb.map(num) : [];
  return {
    idx,
    durationS: num(v.durationS),
    speechS: num(v.speechS),
    voiceDb: num(v.voiceDb),
    noiseDb: num(v.noiseDb),
    verdict,
    blocksDb: blocks,
  };
}
