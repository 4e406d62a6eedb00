// The caption feed of the overlay and the meeting view, and the live lines and voice windows
// of the overlay, both fed from native events.
import { readEventPayload, readMeetingCaption, type CaptionMessage } from "../state/messages";
import type { CaptionFeedEntry } from "./pairs";
import { FEED_MAX } from "./pairs";

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");
const firstWord = (name: string) => name.trim().split(/\s+/)[0] ?? "";

// Adds an entry first, replacing one with the same key, keeping at most FEED_MAX.
export function pushFeed(feed: readonly CaptionFeedEntry[], entry: CaptionFeedEntry): CaptionFeedEntry[] {
  if (entry.text.trim() === "" && entry.src.trim() === "") return feed as CaptionFeedEntry[];
  return [entry, ...feed.filter((e) => e.key !== entry.key)].slice(0, FEED_MAX);
}

// A "vq://event" payload as a feed entry, or null when it is not a final caption.
export function feedEntryOfEvent(payload: unknown, now: number): CaptionFeedEntry | null {
  const read = readEventPayload(payload);
  const m = read?.message;
  if (m?.type === "caption" && m.final) {
    if (m.seq === null) return null;
    return {
      key: `s-${m.seq}-${m.lang}`,
      source: "sala",
      name: m.displayName,
      self: m.self,
      srcLang: m.srcLang,
      src: m.src || m.text,
      text: m.text,
      at: now,
    };
  }
  const direction = read?.direction;
  if (m?.type === "sentence" && (direction === "out" || direction === "in")) {
    if (m.seq === null) return null;
    return {
      key: `t-${direction}-${m.seq}`,
      source: "translate",
      name: "",
      self: direction === "out",
      srcLang: m.srcLang,
      src: m.src,
      text: m.dst,
      at: now,
    };
  }
  return null;
}

// A "vq://meeting-caption" payload as a feed entry.
export function feedEntryOfMeeting(payload: unknown, now: number): CaptionFeedEntry | null {
  const c = readMeetingCaption(payload);
  if (!c) return null;
  return {
    key: `m-${c.seq}-${c.self ? 1 : 0}-${c.lang}`,
    source: "meeting",
    name: c.name,
    self: c.self,
    srcLang: c.srcLang,
    src: c.src,
    text: c.text,
    at: now,
  };
}

export type OverlayLine = {
  key: string;
  self: boolean;
  name: string;
  srcLang: string;
  text: string;
  changedAt: number;
};
export type VoiceWindow = { start: number; until: number };

export type LiveState = {
  lines: Record<string, OverlayLine>;
  sessionLang: { out: string; in: string };
  voices: Record<string, VoiceWindow>;
};

export const emptyLive = (): LiveState => ({ lines: {}, sessionLang: { out: "", in: "" }, voices: {} });

function withLine(state: LiveState, key: string, line: OverlayLine | null): LiveState {
  const lines = { ...state.lines };
  if (line) lines[key] = line;
  else delete lines[key];
  return { ...state, lines };
}

function liveOnCaption(state: LiveState, m: CaptionMessage, now: number): LiveState {
  const key = `room-${m.speaker}`;
  if (m.final || m.text.trim() === "") return withLine(state, key, null);
  const old = state.lines[key];
  if (old && old.text === m.text) return state;
  return withLine(state, key, {
    key,
    self: m.self,
    name: firstWord(m.displayName),
    srcLang: m.srcLang,
    text: m.text,
    changedAt: now,
  });
}

// Follows one "vq://event" payload: partials, sentences, room captions and voice windows.
export function liveOnEvent(state: LiveState, payload: unknown, now: number): LiveState {
  const read = readEventPayload(payload);
  if (!read) return state;
  const m = read.message;
  const dir = read.direction === "out" || read.direction === "in" ? read.direction : null;
  if (m.type === "caption" && m.speaker) return liveOnCaption(state, m, now);
  if (!dir) return state;
  switch (m.type) {
    case "partial": {
      const key = `live-${dir}`;
      if (m.text.trim() === "") return withLine(state, key, null);
      const old = state.lines[key];
      if (old && old.text === m.text) return state;
      return withLine(state, key, {
        key,
        self: dir === "out",
        name: "",
        srcLang: state.sessionLang[dir],
        text: m.text,
        changedAt: now,
      });
    }
    case "sentence":
      return withLine(state, `live-${dir}`, null);
    case "audio_start":
    case "audio_end": {
      const key = `t-${dir}-${m.seq ?? ""}`;
      const voices = { ...state.voices };
      if (m.type === "audio_start") voices[key] = { start: now, until: now + 8_000 };
      else {
        const start = voices[key]?.start ?? now;
        voices[key] = { start, until: Math.max(now, start + m.durationS * 1_000) };
      }
      return { ...state, voices };
    }
  }
  return state;
}

export function liveOnSession(state: LiveState, ev: unknown): LiveState {
  const e = (ev ?? {}) as Rec;
  if ((e.direction === "out" || e.direction === "in") && str(e.src)) {
    return { ...state, sessionLang: { ...state.sessionLang, [e.direction]: str(e.src) } };
  }
  return state;
}

// The newest live line, closing once it stood still 1,200 ms.
export function newestLive(state: LiveState, now: number) {
  let best: OverlayLine | null = null;
  for (const line of Object.values(state.lines)) if (!best || line.changedAt > best.changedAt) best = line;
  if (!best) return null;
  return {
    key: best.key,
    self: best.self,
    name: best.name,
    initials: "",
    srcLang: best.srcLang,
    text: best.text,
    closing: now - best.changedAt >= 1_200,
  };
}
