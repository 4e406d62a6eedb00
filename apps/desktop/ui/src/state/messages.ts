// The translation server's messages, as native code passes them through on "vq://event"
// ({direction, event}), read once into a typed union, and the meeting window's captions
// ("vq://meeting-caption"). Every field is guarded here and
// nowhere else: the engine, the caption feed and the rooms switch on `type` and use the
// fields as typed. Whatever arrives reads; a field that is missing or of the wrong kind
// reads as its stated default.
import type { EngineReadiness, EngineStage, RoomRoster, SpeakerFilter } from "./types";

type Json = Record<string, unknown>;
const obj = (v: unknown): Json | undefined =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : undefined;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
// Durations and progress in seconds: never negative.
const seconds = (v: unknown): number => Math.max(0, num(v) ?? 0);
// Error fields are shown as they came; absent is not the same as empty.
const shown = (v: unknown): string | null => (v === undefined || v === null ? null : String(v));

export type VoiceReady = "ready" | "warming";
export type ReadinessChange = {
  stage?: EngineStage;
  engines: Partial<Record<"stt" | "mt" | "voice", EngineReadiness>>;
};
export type Latency = Record<string, number>;

export type RosterEntry = {
  id: string;
  displayName: string;
  role: "participant" | "listener";
  speaks: string | null;
  hears: string;
  owner: boolean;
  speaking: boolean;
  muted: boolean;
  agent: boolean;
  voiceState: string;
};

export type CaptionMessage = {
  type: "caption";
  seq: number | null;
  speaker: string | null;
  displayName: string;
  srcLang: string;
  lang: string;
  text: string;
  src: string;
  final: boolean;
  self: boolean;
};

type Kinds =
  | { type: "partial"; text: string }
  | {
      type: "sentence";
      seq: number | null;
      src: string;
      dst: string;
      srcLang: string;
      reason: string;
      latency: Latency;
      mtPending: boolean;
    }
  | { type: "audio_start"; seq: number | null }
  | { type: "audio_end"; seq: number | null; durationS: number; latency: Latency }
  | { type: "stats"; ttsChars: number | null; chargedS: number }
  | { type: "error"; seq: number | null; stage: string | null; message: string | null; code: string | null }
  | { type: "room"; roster: RoomRoster }
  | { type: "flushed" | "bye" }
  | { type: "status"; readiness: ReadinessChange }
  | { type: "ticket"; voiceState: string; speakerFilter: SpeakerFilter | null }
  | { type: "voice_state"; participant: string | null; state: string; progressS: number; needS: number }
  | { type: "speaker_filter"; state: string }
  | { type: "lang_suggest"; speaks: string }
  | CaptionMessage
  | {
      type: "caption_tr";
      seq: number | null;
      speaker: string;
      srcLang: string;
      src: string;
      translations: Record<string, string>;
    }
  | { type: "roster"; participants: RosterEntry[]; langs: string[]; listeners: number }
  | { type: "speaking"; participantId: string | null; speaking: boolean }
  | { type: "ready"; payer: "host" | "self" }
  | { type: "other"; name: string };

// Any message may say whether the voice is ready.
export type ServerMessage = Kinds & { voice?: VoiceReady };
export type MessageOf<T extends ServerMessage["type"]> = Extract<ServerMessage, { type: T }>;

// Whether the voice is ready, as a status says it or a "tts_ready" flag anywhere it is put;
// session records carry the same fields.
export function voiceReadyOf(record: unknown): VoiceReady | undefined {
  const e = obj(record) ?? {};
  if (e.type === "status" && (e.voice === "warming" || e.voice === "ready")) return e.voice;
  const flag = (v: unknown): VoiceReady | undefined => (typeof v === "boolean" ? (v ? "ready" : "warming") : undefined);
  return flag(e.tts_ready) ?? flag(obj(obj(e.server)?.features)?.tts_ready) ?? flag(obj(e.features)?.tts_ready);
}

const STAGES = new Set(["connecting", "text_ready", "ready"]);
const ENGINE_STATES = new Set(["ready", "starting", "down"]);
const ENGINES = ["stt", "mt", "voice"] as const;

// The readiness a status (or a ready session record) reports: a stage, every engine of
// "engines", and a single "engine" with its "state".
export function readinessChangeOf(record: unknown): ReadinessChange {
  const e = obj(record) ?? {};
  const change: ReadinessChange = { engines: {} };
  if (typeof e.stage === "string" && STAGES.has(e.stage)) change.stage = e.stage as EngineStage;
  const engines = obj(e.engines);
  for (const name of ENGINES) {
    const state = engines?.[name];
    if (typeof state === "string" && ENGINE_STATES.has(state)) change.engines[name] = state as EngineReadiness;
  }
  const engine = ENGINES.find((name) => name === e.engine);
  if (engine && typeof e.state === "string" && ENGINE_STATES.has(e.state))
    change.engines[engine] = e.state as EngineReadiness;
  return change;
}

function speakerFilterOf(v: unknown): SpeakerFilter | null {
  const f = obj(v);
  if (!f || typeof f.shown !== "boolean" || typeof f.on !== "boolean") return null;
  const mode = f.mode === "log" || f.mode === "drop" ? f.mode : "off";
  return { shown: f.shown, on: f.on, enrolled: f.enrolled === true, mode };
}

function roomRosterOf(e: Json): RoomRoster {
  const names = (Array.isArray(e.names) ? e.names : [])
    .map(obj)
    .filter((n): n is Json => !!n)
    .map((n) => ({ name: str(n.name).slice(0, 80), lang: str(n.lang).toLowerCase() }));
  const langs = Array.isArray(e.langs)
    ? strings(e.langs).map((l) => l.toLowerCase())
    : [...new Set(names.map((n) => n.lang).filter(Boolean))];
  const listeners = num(e.listeners);
  const visibility = e.visibility === "private" || e.visibility === "public" ? e.visibility : "";
  return {
    listeners: listeners === null ? names.length : Math.max(0, Math.floor(listeners)),
    langs,
    names,
    visibility,
  };
}

function latencyOf(v: unknown): Latency {
  const out: Latency = {};
  for (const [k, n] of Object.entries(obj(v) ?? {})) if (typeof n === "number") out[k] = n;
  return out;
}

function rosterEntriesOf(v: unknown): RosterEntry[] {
  const entries: RosterEntry[] = [];
  for (const raw of Array.isArray(v) ? v : []) {
    const p = obj(raw) ?? {};
    if (typeof p.participant_id !== "string") continue;
    entries.push({
      id: p.participant_id,
      displayName: str(p.display_name),
      role: p.role === "listener" ? "listener" : "participant",
      speaks: typeof p.speaks === "string" ? p.speaks : null,
      hears: str(p.hears),
      owner: p.owner === true,
      speaking: p.speaking === true,
      muted: p.muted === true,
      agent: p.agent === true,
      voiceState: str(p.voice_state),
    });
  }
  return entries;
}

function translationsOf(e: Json): Record<string, string> {
  const out: Record<string, string> = {};
  if (typeof e.lang === "string" && typeof e.text === "string" && e.text.trim()) out[e.lang] = e.text;
  for (const [lang, text] of Object.entries(obj(e.translations) ?? {})) {
    if (typeof text === "string" && text.trim()) out[lang] = text;
  }
  return out;
}

function chargedSecondsOf(e: Json): number {
  const charged = obj(obj(e.billing)?.charged_s) ?? {};
  return Object.values(charged).reduce<number>((sum, v) => sum + (num(v) ?? 0), 0);
}

// One reader per kind; a kind not listed reads as "other".
const READERS: Record<string, (e: Json, seq: number | null) => Kinds> = {
  partial: (e) => ({ type: "partial", text: str(e.text) }),
  sentence: (e, seq) => ({
    type: "sentence",
    seq,
    src: str(e.src),
    dst: str(e.dst),
    srcLang: str(e.src_lang),
    reason: str(e.reason),
    latency: latencyOf(e.latency),
    mtPending: e.mt_pending === true,
  }),
  audio_start: (_e, seq) => ({ type: "audio_start", seq }),
  audio_end: (e, seq) => ({ type: "audio_end", seq, durationS: num(e.duration_s) ?? 0, latency: latencyOf(e.latency) }),
  stats: (e) => ({ type: "stats", ttsChars: num(e.tts_chars), chargedS: chargedSecondsOf(e) }),
  error: (e, seq) => ({ type: "error", seq, stage: shown(e.stage), message: shown(e.message), code: shown(e.code) }),
  room: (e) => ({ type: "room", roster: roomRosterOf(e) }),
  flushed: () => ({ type: "flushed" }),
  bye: () => ({ type: "bye" }),
  status: (e) => ({ type: "status", readiness: readinessChangeOf(e) }),
  ticket: (e) => ({
    type: "ticket",
    voiceState: str(obj(e.voice)?.state),
    speakerFilter: speakerFilterOf(e.speaker_filter),
  }),
  voice_state: (e) => ({
    type: "voice_state",
    participant: typeof e.participant === "string" ? e.participant : null,
    state: str(e.state),
    progressS: seconds(e.progress_s),
    needS: seconds(e.need_s),
  }),
  speaker_filter: (e) => ({ type: "speaker_filter", state: str(e.state) }),
  lang_suggest: (e) => ({ type: "lang_suggest", speaks: str(e.speaks) }),
  caption: (e, seq) => ({
    type: "caption",
    seq,
    speaker: typeof e.speaker === "string" ? e.speaker : null,
    displayName: str(e.display_name),
    srcLang: str(e.src_lang),
    lang: str(e.lang),
    text: str(e.text),
    src: str(e.src) || str(e.source),
    final: e.final === true,
    self: e.self === true,
  }),
  caption_tr: (e, seq) => ({
    type: "caption_tr",
    seq,
    speaker: str(e.speaker),
    srcLang: str(e.src_lang),
    src: str(e.src),
    translations: translationsOf(e),
  }),
  roster: (e) => ({
    type: "roster",
    participants: rosterEntriesOf(e.participants),
    langs: strings(e.langs),
    listeners: Math.floor(Math.max(0, num(e.listeners) ?? 0)),
  }),
  speaking: (e) => ({
    type: "speaking",
    participantId: typeof e.participant_id === "string" ? e.participant_id : null,
    speaking: e.speaking === true,
  }),
  ready: (e) => ({ type: "ready", payer: obj(e.billing)?.payer === "host" ? "host" : "self" }),
};

export function readServerMessage(event: unknown): ServerMessage {
  const e = obj(event) ?? {};
  const type = str(e.type);
  // Servers number their messages "seq"; some say "sequence".
  const seq = num(e.seq) ?? num(e.sequence);
  const reader = Object.prototype.hasOwnProperty.call(READERS, type) ? READERS[type] : null;
  const read: Kinds = reader ? reader(e, seq) : { type: "other", name: type };
  const voice = voiceReadyOf(e);
  return voice ? { ...read, voice } : read;
}

export type EventPayload = { direction: string; message: ServerMessage };

// A "vq://event" payload, or null when it carries no message object.
export function readEventPayload(payload: unknown): EventPayload | null {
  const p = obj(payload);
  if (!p || !obj(p.event)) return null;
  return { direction: str(p.direction), message: readServerMessage(p.event) };
}

export type MeetingCaption = {
  seq: number;
  self: boolean;
  lang: string;
  name: string;
  srcLang: string;
  src: string;
  text: string;
};

// A caption of the meeting window, or null without a number to key it by.
export function readMeetingCaption(payload: unknown): MeetingCaption | null {
  const e = obj(payload);
  const seq = num(e?.seq);
  if (!e || seq === null) return null;
  return {
    seq,
    self: e.self === true,
    lang: str(e.lang),
    name: str(e.name),
    srcLang: str(e.srcLang),
    src: str(e.src),
    text: str(e.text),
  };
}
