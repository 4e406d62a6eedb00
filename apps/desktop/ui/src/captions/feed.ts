// The caption feed of the overlay and the meeting view, and the live lines and voice windows
// of the overlay, both fed from native events.
import type { CaptionFeedEntry } from "./pairs";
import { FEED_MAX } from "./pairs";

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const firstWord = (name: string) => name.trim().split(/\s+/)[0] ?? "";

// Adds an entry first, replacing one with the same key, keeping at most FEED_MAX.
export function pushFeed(feed: readonly CaptionFeedEntry[], entry: CaptionFeedEntry): CaptionFeedEntry[] {
  if (entry.text.trim() === "" && entry.src.trim() === "") return feed as CaptionFeedEntry[];
  return [entry, ...feed.filter((e) => e.key !== entry.key)].slice(0, FEED_MAX);
}

// The server event inside a "vq://event" payload {direction, event}.
function unwrap(payload: unknown): { dir: string; e: Rec } | null {
  if (!payload || typeof payload !== "object") return null;
  const { direction, event } = payload as Rec;
  if (!event || typeof event !== "object") return null;
  return { dir: str(direction), e: event as Rec };
}

// A "vq://event" payload as a feed entry, or null when it is not a final caption.
export function feedEntryOfEvent(payload: unknown, now: number): CaptionFeedEntry | null {
  const got = unwrap(payload);
  if (!got) return null;
  const { e } = got;
  const direction = got.dir;
  const type = str(e.type);
  if (type === "caption" && e.final === true) {
    const seq = num(e.seq) ?? num(e.sequence);
    const lang = str(e.lang);
    if (seq === null) return null;
    const text = str(e.text);
    return {
      key: `s-${seq}-${lang}`,
      source: "sala",
      name: str(e.display_name),
      self: e.self === true,
      srcLang: str(e.src_lang),
      src: str(e.source) || text,
      text,
      at: now,
    };
  }
  if (type === "sentence" && (direction === "out" || direction === "in")) {
    const seq = num(e.seq);
    if (seq === null) return null;
    return {
      key: `t-${direction}-${seq}`,
      source: "translate",
      name: "",
      self: direction === "out",
      srcLang: str(e.src_lang),
      src: str(e.src),
      text: str(e.dst),
      at: now,
    };
  }
  return null;
}

// A "vq://meeting-caption" payload as a feed entry.
export function feedEntryOfMeeting(ev: unknown, now: number): CaptionFeedEntry | null {
  if (!ev || typeof ev !== "object") return null;
  const e = ev as Rec;
  const seq = num(e.seq);
  if (seq === null) return null;
  const self = e.self === true;
  return {
    key: `m-${seq}-${self ? 1 : 0}-${str(e.lang)}`,
    source: "meeting",
    name: str(e.name),
    self,
    srcLang: str(e.srcLang),
    src: str(e.src),
    text: str(e.text),
    at: now,
  };
}

export type OverlayLine = { key: string; self: boolean; name: string; srcLang: string; text: string; changedAt: number };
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

// Follows one "vq://event" payload: partials, sentences, room captions and voice windows.
export function liveOnEvent(state: LiveState, payload: unknown, now: number): LiveState {
  const got = unwrap(payload);
  if (!got) return state;
  const { e } = got;
  const type = str(e.type);
  const dir = got.dir === "out" || got.dir === "in" ? got.dir : null;
  if (type === "partial" && dir) {
    const key = `live-${dir}`;
    const text = str(e.text);
    if (text.trim() === "") return withLine(state, key, null);
    const old = state.lines[key];
    if (old && old.text === text) return state;
    return withLine(state, key, { key, self: dir === "out", name: "", srcLang: state.sessionLang[dir], text, changedAt: now });
  }
  if (type === "sentence" && dir) return withLine(state, `live-${dir}`, null);
  if (type === "caption" && str(e.speaker)) {
    const key = `room-${str(e.speaker)}`;
    const text = str(e.text);
    if (e.final === true || text.trim() === "") return withLine(state, key, null);
    const old = state.lines[key];
    if (old && old.text === text) return state;
    const name = firstWord(str(e.display_name));
    return withLine(state, key, { key, self: e.self === true, name, srcLang: str(e.src_lang), text, changedAt: now });
  }
  if ((type === "audio_start" || type === "audio_end") && dir) {
    const key = `t-${dir}-${num(e.seq) ?? ""}`;
    const voices = { ...state.voices };
    if (type === "audio_start") voices[key] = { start: now, until: now + 8_000 };
    else {
      const start = voices[key]?.start ?? now;
      voices[key] = { start, until: Math.max(now, start + (num(e.duration_s) ?? 0) * 1_000) };
    }
    return { ...state, voices };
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
