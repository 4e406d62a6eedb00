// The server's events, as native code passes them through on "vq://event", applied to the
// engine view. Pure: the store feeds it the view, the time and the languages already
// suggested, and logs the lines it answers.
import { isSupportedSpeechLang } from "../i18n/speechLangs";
import type { Direction, EngineView, Readiness, RoomRoster, Sentence, SessionDirection, SpeakerFilter } from "./types";

export const MAX_SENTENCES = 60;
const VOICE_START_GUESS_MS = 8_000;

type Json = Record<string, unknown>;
const obj = (v: unknown): Json | undefined => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : undefined);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function voiceOf(event: Json): "ready" | "warming" | undefined {
  if (event.type === "status" && (event.voice === "warming" || event.voice === "ready")) return event.voice;
  const bool = (v: unknown) => (typeof v === "boolean" ? (v ? "ready" : "warming") : undefined);
  return (
    bool(event.tts_ready) ??
    bool(obj(obj(event.server)?.features)?.tts_ready) ??
    bool(obj(event.features)?.tts_ready)
  );
}

const ENGINE_STATES = new Set(["ready", "starting", "down"]);
const STAGES = new Set(["connecting", "text_ready", "ready"]);

export function readinessFrom(current: Readiness, event: Json): Readiness {
  const next = { ...current };
  if (typeof event.stage === "string" && STAGES.has(event.stage)) {
    next.stage = event.stage as Readiness["stage"];
    next.known = true;
  }
  const engines = obj(event.engines);
  for (const name of ["stt", "mt", "voice"] as const) {
    const state = engines?.[name];
    if (typeof state === "string" && ENGINE_STATES.has(state)) next[name] = state as Readiness["stt"];
  }
  const engine = event.engine;
  if ((engine === "stt" || engine === "mt" || engine === "voice") && typeof event.state === "string" && ENGINE_STATES.has(event.state)) {
    next[engine] = event.state as Readiness["stt"];
  }
  return next;
}

function speakerFilterOf(v: unknown): SpeakerFilter | undefined {
  const f = obj(v);
  if (!f || typeof f.shown !== "boolean" || typeof f.on !== "boolean") return undefined;
  const mode = f.mode === "log" || f.mode === "drop" ? f.mode : "off";
  return { shown: f.shown, on: f.on, enrolled: f.enrolled === true, mode };
}

function rosterOf(event: Json): RoomRoster {
  const names = (Array.isArray(event.names) ? event.names : [])
    .map(obj)
    .filter((n): n is Json => !!n)
    .map((n) => ({ name: str(n.name).slice(0, 80), lang: str(n.lang).toLowerCase() }));
  const langs = Array.isArray(event.langs)
    ? event.langs.filter((l): l is string => typeof l === "string").map((l) => l.toLowerCase())
    : [...new Set(names.map((n) => n.lang).filter(Boolean))];
  const listeners =
    typeof event.listeners === "number" && Number.isFinite(event.listeners) ? Math.max(0, Math.floor(event.listeners)) : names.length;
  const visibility = event.visibility === "private" || event.visibility === "public" ? event.visibility : "";
  return { listeners, langs, names, visibility };
}

function latencyOf(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, n] of Object.entries(obj(v) ?? {})) if (typeof n === "number") out[k] = n;
  return out;
}

export type EventUpdate = { view: Partial<EngineView>; logs: string[] };

// Rules that hold for every direction, rooms included.
function common(view: EngineView, dir: SessionDirection, event: Json, suggested: Set<string>, out: Partial<EngineView>) {
  const type = event.type;
  const voice = voiceOf(event);
  if (voice) out.voice = voice;
  if (type === "ticket") {
    const state = obj(event.voice)?.state;
    if (state === "preparing") out.voicePrep = true;
    else if (state === "ready" || state === "none") out.voicePrep = false;
  }
  if (type === "voice_state" && (dir === "out" || dir === "room")) {
    const own = view.state.sala?.participantId;
    if (dir === "out" || (own !== undefined && event.participant === own)) out.voicePrep = event.state === "preparing";
  }
  if (type === "ticket" && dir !== "in") {
    const filter = speakerFilterOf(event.speaker_filter);
    if (filter) out.speakerFilter = filter;
  }
  if (type === "speaker_filter" && dir !== "in") out.voiceUnrecognized = event.state === "unrecognized";
  if (type === "status") out.readiness = readinessFrom(view.readiness, event);
  if (type === "lang_suggest" && isSupportedSpeechLang(event.speaks) && !suggested.has(event.speaks)) {
    suggested.add(event.speaks);
    out.langSuggest = event.speaks;
  }
}

function putSentence(list: Sentence[], s: Sentence): Sentence[] {
  return [s, ...list.filter((x) => x.key !== s.key)].slice(0, MAX_SENTENCES);
}

function updateSentence(list: Sentence[], key: string, change: (s: Sentence) => Sentence): Sentence[] | undefined {
  const i = list.findIndex((s) => s.key === key);
  if (i < 0) return undefined;
  const copy = [...list];
  copy[i] = change(list[i]);
  return copy;
}

// Sentences, partials and the text log: the two speech directions only.
function speech(view: EngineView, dir: Direction, event: Json, now: number, out: Partial<EngineView>, logs: string[]) {
  const type = event.type;
  const seq = typeof event.seq === "number" ? event.seq : undefined;
  const key = `${dir}-${seq}`;
  switch (type) {
    case "partial": {
      const text = str(event.text);
      const old = view.partials[dir];
      out.partials = { ...view.partials, [dir]: { text, changedAt: text === old.text ? old.changedAt : now } };
      break;
    }
    case "sentence": {
      if (seq === undefined) break;
      out.partials = { ...view.partials, [dir]: { text: "", changedAt: now } };
      const srcLang = str(event.src_lang);
      out.sentences = putSentence(view.sentences, {
        key, direction: dir, seq, src: str(event.src), dst: str(event.dst), reason: str(event.reason),
        latency: latencyOf(event.latency), spoken: false, at: now, mtPending: event.mt_pending === true,
        ...(srcLang ? { srcLang } : {}),
      });
      break;
    }
    case "audio_start": {
      const next = updateSentence(view.sentences, key, (s) => ({ ...s, voiceAt: now, voiceUntil: now + VOICE_START_GUESS_MS }));
      if (next) out.sentences = next;
      break;
    }
    case "audio_end": {
      const duration = typeof event.duration_s === "number" && Number.isFinite(event.duration_s) ? event.duration_s : 0;
      const next = updateSentence(view.sentences, key, (s) => ({
        ...s,
        spoken: true,
        voiceUntil: Math.max(now, (s.voiceAt ?? now) + duration * 1000),
        latency: { ...s.latency, ...latencyOf(event.latency) },
      }));
      if (next) out.sentences = next;
      break;
    }
    case "stats": {
      const chars = event.tts_chars;
      if (typeof chars === "number") out.ttsChars = { ...view.ttsChars, [dir]: chars };
      break;
    }
    case "error": {
      const stage = str(event.stage);
      const line = `[${dir}] erro${stage ? ` (${stage})` : ""}: ${str(event.message)}`;
      logs.push(line);
      if (event.seq === undefined) out.lastError = line;
      break;
    }
    case "room":
      out.room = rosterOf(event);
      break;
    case "flushed":
    case "bye":
      logs.push(`[${dir}] ${type}`);
      break;
  }
}

export function applyServerEvent(
  view: EngineView,
  dir: SessionDirection,
  event: Json,
  now: number,
  suggested: Set<string>,
): EventUpdate {
  const out: Partial<EngineView> = {};
  const logs: string[] = [];
  common(view, dir, event, suggested, out);
  if (dir !== "room") speech(view, dir, event, now, out, logs);
  return { view: out, logs };
}
