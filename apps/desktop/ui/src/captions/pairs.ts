// Caption pairs: what was said and its translation, shared by every caption display.
import type { Sentence } from "../state/types";

export type CaptionPair = {
  key: string;
  self: boolean;
  name: string;
  initials: string;
  srcLang: string;
  src: string;
  dst: string;
  same: boolean;
  mtPending: boolean;
  at: number;
  voiceUntil?: number;
};

export type CaptionFeedEntry = {
  key: string;
  source: "translate" | "sala" | "meeting";
  name: string;
  self: boolean;
  srcLang: string;
  src: string;
  text: string;
  at: number;
};

export type CaptionMode = "island" | "left" | "below" | "free";
export type CaptionSize = "island" | "panel" | "strip";

export const FADE_START_MS = 26_000;
export const FADE_END_MS = 30_000;
export const FEED_MAX = 40;
export const HISTORY_OPACITY = 0.45;
const CAPTION_MODES: CaptionMode[] = ["island", "left", "below", "free"];

// "rooms" is the older name of "below"; anything unknown keeps the captions in the island.
export function readCaptionMode(value: unknown): CaptionMode {
  if (value === "rooms") return "below";
  return CAPTION_MODES.includes(value as CaptionMode) ? (value as CaptionMode) : "island";
}

export function nextCaptionMode(mode: CaptionMode): CaptionMode {
  return CAPTION_MODES[(CAPTION_MODES.indexOf(mode) + 1) % CAPTION_MODES.length];
}

// 1 until 26 s, linear down to 0 at 30 s; an unknown or future age counts as fresh.
export function fadeOf(ageMs: number): number {
  if (!Number.isFinite(ageMs) || ageMs < FADE_START_MS) return 1;
  if (ageMs >= FADE_END_MS) return 0;
  return 1 - (ageMs - FADE_START_MS) / (FADE_END_MS - FADE_START_MS);
}

export function rankOpacity(rank: number): number {
  return rank <= 0 ? 1 : rank === 1 ? 0.6 : 0.45;
}

export function initialsOf(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "";
  const first = words[0].charAt(0);
  const last = words.length > 1 ? words[words.length - 1].charAt(0) : "";
  return (first + last).toUpperCase();
}

const firstWord = (name: string) => name.trim().split(/\s+/)[0] ?? "";

export function pairFromSentence(s: Sentence, langs: { mine: string; target: string }): CaptionPair {
  const self = s.direction === "out";
  const hasSrc = s.src.trim() !== "";
  return {
    key: s.key,
    self,
    name: "",
    initials: "",
    srcLang: s.srcLang || (self ? langs.mine : langs.target),
    src: hasSrc ? s.src : s.dst,
    dst: s.mtPending ? "" : hasSrc ? s.dst : "",
    same: !hasSrc && !s.mtPending,
    mtPending: s.mtPending,
    at: s.at,
    voiceUntil: s.voiceUntil,
  };
}

export function pairFromFeed(e: CaptionFeedEntry): CaptionPair {
  const same = e.src.trim() === "" || e.src === e.text;
  return {
    key: e.key,
    self: e.self,
    name: e.self ? "" : firstWord(e.name),
    initials: e.self ? "" : initialsOf(e.name),
    srcLang: e.srcLang,
    src: same ? e.text || e.src : e.src,
    dst: same ? "" : e.text,
    same,
    mtPending: false,
    at: e.at,
  };
}

// Pairs a view shows: the newest `max` (prev + 1 without one), one fewer while a live line is
// closing (it is about to become a pair itself), oldest first with rank 0 for the newest.
export function shownPairs(
  pairs: readonly CaptionPair[],
  opts: { max?: number; prev?: number; liveClosing: boolean },
): { pair: CaptionPair; rank: number }[] {
  const limit = Math.max(0, (opts.max ?? (opts.prev ?? 0) + 1) - (opts.liveClosing ? 1 : 0));
  const newestFirst = [...pairs].sort((a, b) => b.at - a.at).slice(0, limit);
  const bump = opts.liveClosing ? 1 : 0;
  return newestFirst.map((pair, i) => ({ pair, rank: i + bump })).reverse();
}

// When the clock must tick next so that fades advance: the start of the next fade, or at most
// 250 ms while one runs; never sooner than 16 ms. Null when nothing is fading any more.
export function nextFadeTickMs(ats: readonly number[], now: number): number | null {
  let wait: number | null = null;
  for (const at of ats) {
    const age = now - at;
    if (age >= FADE_END_MS) continue;
    const w = age < FADE_START_MS ? FADE_START_MS - age : 250;
    wait = wait === null ? w : Math.min(wait, w);
  }
  return wait === null ? null : Math.max(16, wait);
}
