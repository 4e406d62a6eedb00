// The server's messages, read by `messages`, applied to the engine view. Pure: the store feeds
// it the view, the time and the languages already suggested, and logs the lines it answers.
import { isSupportedSpeechLang } from "../i18n/speechLangs";
import type { MessageOf, ReadinessChange, ServerMessage } from "./messages";
import type { Direction, EngineView, Readiness, Sentence, SessionDirection } from "./types";

export const MAX_SENTENCES = 60;
const VOICE_START_GUESS_MS = 8_000;

export function applyReadiness(current: Readiness, change: ReadinessChange): Readiness {
  const next = { ...current, ...change.engines };
  if (change.stage) {
    next.stage = change.stage;
    next.known = true;
  }
  return next;
}

export type EventUpdate = { view: Partial<EngineView>; logs: string[] };

// Rules that hold for every direction, rooms included.
function common(
  view: EngineView,
  dir: SessionDirection,
  m: ServerMessage,
  suggested: Set<string>,
  out: Partial<EngineView>,
) {
  if (m.voice) out.voice = m.voice;
  switch (m.type) {
    case "ticket":
      if (m.voiceState === "preparing") out.voicePrep = true;
      else if (m.voiceState === "ready" || m.voiceState === "none") out.voicePrep = false;
      if (dir !== "in" && m.speakerFilter) out.speakerFilter = m.speakerFilter;
      break;
    case "voice_state":
      if (
        dir === "out" ||
        (dir === "room" && m.participant !== null && m.participant === view.state.sala?.participantId)
      ) {
        out.voicePrep = m.state === "preparing";
      }
      break;
    case "speaker_filter":
      if (dir !== "in") out.voiceUnrecognized = m.state === "unrecognized";
      break;
    case "status":
      out.readiness = applyReadiness(view.readiness, m.readiness);
      break;
    case "lang_suggest":
      if (isSupportedSpeechLang(m.speaks) && !suggested.has(m.speaks)) {
        suggested.add(m.speaks);
        out.langSuggest = m.speaks;
      }
      break;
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

const sentenceKey = (dir: Direction, m: { seq: number | null }) => `${dir}-${m.seq}`;

function sentenceOf(dir: Direction, m: MessageOf<"sentence">, seq: number, now: number): Sentence {
  return {
    key: sentenceKey(dir, m),
    direction: dir,
    seq,
    src: m.src,
    dst: m.dst,
    reason: m.reason,
    latency: m.latency,
    spoken: false,
    at: now,
    mtPending: m.mtPending,
    ...(m.srcLang ? { srcLang: m.srcLang } : {}),
  };
}

// Sentences, partials and the text log: the two speech directions only.
function speech(
  view: EngineView,
  dir: Direction,
  m: ServerMessage,
  now: number,
  out: Partial<EngineView>,
  logs: string[],
) {
  switch (m.type) {
    case "partial": {
      const old = view.partials[dir];
      out.partials = {
        ...view.partials,
        [dir]: { text: m.text, changedAt: m.text === old.text ? old.changedAt : now },
      };
      break;
    }
    case "sentence": {
      if (m.seq === null) break;
      out.partials = { ...view.partials, [dir]: { text: "", changedAt: now } };
      out.sentences = putSentence(view.sentences, sentenceOf(dir, m, m.seq, now));
      break;
    }
    case "audio_start": {
      const next = updateSentence(view.sentences, sentenceKey(dir, m), (s) => ({
        ...s,
        voiceAt: now,
        voiceUntil: now + VOICE_START_GUESS_MS,
      }));
      if (next) out.sentences = next;
      break;
    }
    case "audio_end": {
      const next = updateSentence(view.sentences, sentenceKey(dir, m), (s) => ({
        ...s,
        spoken: true,
        voiceUntil: Math.max(now, (s.voiceAt ?? now) + m.durationS * 1000),
        latency: { ...s.latency, ...m.latency },
      }));
      if (next) out.sentences = next;
      break;
    }
    case "stats":
      if (m.ttsChars !== null) out.ttsChars = { ...view.ttsChars, [dir]: m.ttsChars };
      break;
    case "error": {
      const line = `[${dir}] erro${m.stage ? ` (${m.stage})` : ""}: ${m.message ?? ""}`;
      logs.push(line);
      if (m.seq === null) out.lastError = line;
      break;
    }
    case "room":
      out.room = m.roster;
      break;
    case "flushed":
    case "bye":
      logs.push(`[${dir}] ${m.type}`);
      break;
  }
}

export function applyServerEvent(
  view: EngineView,
  dir: SessionDirection,
  message: ServerMessage,
  now: number,
  suggested: Set<string>,
): EventUpdate {
  const out: Partial<EngineView> = {};
  const logs: string[] = [];
  common(view, dir, message, suggested, out);
  if (dir !== "room") speech(view, dir, message, now, out, logs);
  return { view: out, logs };
}
