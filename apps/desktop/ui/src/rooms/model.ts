// Translated rooms as the pages hold them: codes and links, the roster, room captions, usage
// and the automatic choice of the voice that goes into the video call. Pure functions only;
// the session store and the views build on them.
import { SUPPORTED_LANGS } from "../i18n/speechLangs";
import { readServerMessage, type MessageOf, type ServerMessage } from "../state/messages";

export type SalaKind = "call" | "meeting";
export type SalaEntry = {
  kind: SalaKind;
  mode: "create" | "join";
  room: string;
  hear: string;
  speak: string;
  invalid: boolean;
};

export type SalaLink = { room: string; hear: string; speak: string; go: boolean; invalid: boolean };
export type LinkAction = "ignore" | "meeting" | "ask" | "open";

export type VoiceState = "generic" | "capturing" | "cloning" | "ready" | "preparing";
export type VoiceProgress = { state: VoiceState; progressS: number; needS: number };

export type RosterPerson = {
  id: string;
  name: string;
  role: "participant" | "listener";
  speaks: string | null;
  hears: string;
  owner: boolean;
  speaking: boolean;
  muted: boolean;
  agent: boolean;
  voice: VoiceProgress | null;
};
export type Roster = { participants: RosterPerson[]; langs: string[]; listeners: number };

export type CaptionLine = {
  key: string;
  seq: number | null;
  speaker: string;
  name: string;
  srcLang: string;
  lang: string;
  text: string;
  src: string;
  final: boolean;
  self: boolean;
  at: number;
  tr: Record<string, string>;
};
export type CaptionBook = { finals: CaptionLine[]; partials: Record<string, CaptionLine> };

export type CallVoiceMode = "translated" | "original";
export type CallVoiceAuto = {
  mode: CallVoiceMode;
  reason: "default" | "unowned";
  cleanSince: number | null;
  unownedSince: number | null;
  lastOwnedAt: number;
};

type Obj = Record<string, unknown>;
const obj = (value: unknown): Obj => (value && typeof value === "object" ? (value as Obj) : {});
const str = (value: unknown): string => (typeof value === "string" ? value : "");

// Names and titles come from other people: plain text, no control characters, bounded.
export const NAME_MAX = 60;
export const TITLE_MAX = 120;
// Control characters and the marks that reorder text.
// eslint-disable-next-line no-control-regex
const UNSAFE_CHARS = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g;
export function capText(value: unknown, max = NAME_MAX): string {
  const clean = str(value).replace(UNSAFE_CHARS, " ").trim();
  const chars = Array.from(clean);
  return chars.length > max ? `${chars.slice(0, max - 1).join("")}…` : clean;
}

const ROOM_ID = /^[A-Za-z0-9_-]{4,64}$/;
export const isRoomId = (value: unknown): boolean => typeof value === "string" && ROOM_ID.test(value);

// --- codes and links ---

export function parseRoomCode(text: string): { room: string; hear: string } | null {
  let rest = (text ?? "").trim();
  if (!rest) return null;
  let hear = "";
  const q = rest.indexOf("?");
  if (q >= 0) {
    const found = /hear=([A-Za-z-]+)/.exec(rest.slice(q + 1));
    const code = found ? found[1].toLowerCase() : "";
    if (SUPPORTED_LANGS.includes(code)) hear = code;
    rest = rest.slice(0, q);
  }
  rest = rest.replace(/\/+$/, "");
  let room = rest;
  const app = /^tolvera:\/\/sala\//i.exec(rest);
  if (app) {
    room = rest.slice(app[0].length);
  } else if (/^[A-Za-z]+:\/\//.test(rest) || rest.includes("/")) {
    const segments = rest.split("/").filter(Boolean);
    const s = segments.lastIndexOf("s");
    room = s >= 0 && s + 1 < segments.length ? segments[s + 1] : (segments[segments.length - 1] ?? "");
  }
  return isRoomId(room) ? { room, hear } : null;
}

// A link whose room is not a valid code counts as invalid, whatever it says of itself.
export function readSalaLink(value: unknown): SalaLink | null {
  if (!value || typeof value !== "object") return null;
  const v = obj(value);
  const room = str(v.room);
  return {
    room,
    hear: SUPPORTED_LANGS.includes(str(v.hear)) ? str(v.hear) : "",
    speak: SUPPORTED_LANGS.includes(str(v.speak)) ? str(v.speak) : "",
    go: v.go === true,
    invalid: v.invalid === true || !isRoomId(room),
  };
}

export function decideSalaLink(
  link: SalaLink,
  now: { running: boolean; currentRoom: string; signedIn: boolean },
): LinkAction {
  if (link.invalid) return "open";
  if (now.running && now.currentRoom === link.room) return "ignore";
  if (now.running) return "ask";
  if (link.go && now.signedIn) return "meeting";
  return "open";
}

export function entryFromLink(link: SalaLink): SalaEntry {
  return {
    kind: "call",
    mode: "join",
    room: link.invalid ? "" : link.room,
    hear: link.hear,
    speak: link.speak,
    invalid: link.invalid,
  };
}

export function entryFromParams(params: unknown): SalaEntry {
  const p = obj(params);
  return {
    kind: p.kind === "call" ? "call" : "meeting",
    mode: p.mode === "join" ? "join" : "create",
    room: str(p.room),
    hear: str(p.hear),
    speak: str(p.speak),
    invalid: p.invalid === true,
  };
}

export function randomRoomId(random: () => number = Math.random): string {
  const letters = (n: number) =>
    Array.from({ length: n }, () => String.fromCharCode(97 + Math.floor(random() * 26))).join("");
  return `${letters(3)}-${letters(4)}-${letters(3)}`;
}

export const PRODUCT_DOMAIN = "tolvera.com";
export const ROOMS_BASE_URL = "https://rooms.tolvera.com";

function ownDomain(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === "https:" && (u.hostname === PRODUCT_DOMAIN || u.hostname.endsWith(`.${PRODUCT_DOMAIN}`));
  } catch {
    return false;
  }
}

export function roomWebLink(webUrl: string, room: string, roomsBase = ROOMS_BASE_URL): string {
  const web = (webUrl ?? "").trim().replace(/\/+$/, "");
  if (!web || ownDomain(web)) return `${roomsBase}/${room}`;
  return `${web}/rooms/${room}`;
}

export function roomInviteText(template: string, webUrl: string, room: string): string {
  return template.replace("{url}", roomWebLink(webUrl, room));
}

const ROOM_ERRORS = new Set([
  "room_not_found",
  "room_ended",
  "room_forbidden",
  "room_full",
  "too_many_languages",
  "replaced",
  "room_busy",
  "invalid_room",
  "invalid_language",
]);
export const salaErrorKey = (code: string): string | null => (ROOM_ERRORS.has(code) ? `sala.error.${code}` : null);
export const canRejoinAfter = (code: string) => code === "replaced" || salaErrorKey(code) === null;
export const isApprovalDetail = (detail: unknown) => typeof detail === "string" && detail.startsWith("approval:");
export const hostOutOfMinutes = (code: string, payer: string) =>
  code === "host_no_minutes" || (code === "no_minutes" && payer === "host");
export const isPhoneRoomId = (room: string) => /^ph_[0-9a-f-]{36}$/i.test(room);

// --- roster ---

const VOICE_STATES: VoiceState[] = ["generic", "capturing", "cloning", "ready", "preparing"];

export const emptyRoster = (): Roster => ({ participants: [], langs: [], listeners: 0 });

function voiceOfState(state: string, progress = 0, need = 0): VoiceProgress | null {
  if (!VOICE_STATES.includes(state as VoiceState)) return null;
  const s = state as VoiceState;
  return { state: s, progressS: progress, needS: s === "capturing" && need === 0 ? 30 : need };
}

export function rosterOf(m: ServerMessage): Roster {
  if (m.type !== "roster") return emptyRoster();
  const participants = m.participants.map((p): RosterPerson => ({
    id: p.id,
    name: capText(p.displayName),
    role: p.role,
    speaks: p.speaks,
    hears: p.hears,
    owner: p.owner,
    speaking: p.speaking,
    muted: p.muted,
    agent: p.agent,
    voice: voiceOfState(p.voiceState),
  }));
  return { participants, langs: m.langs, listeners: m.listeners };
}

// A roster the native status holds, as the room sent it.
export const parseRoster = (message: unknown): Roster => rosterOf(readServerMessage(message));

function updatePerson(roster: Roster, id: string | null, change: (p: RosterPerson) => RosterPerson): Roster {
  if (id === null || !roster.participants.some((p) => p.id === id)) return roster;
  return { ...roster, participants: roster.participants.map((p) => (p.id === id ? change(p) : p)) };
}

export function applySpeaking(roster: Roster, m: ServerMessage): Roster {
  if (m.type !== "speaking") return roster;
  return updatePerson(roster, m.participantId, (p) => ({ ...p, speaking: m.speaking }));
}

export function applyVoiceState(roster: Roster, m: ServerMessage): Roster {
  if (m.type !== "voice_state") return roster;
  const voice = voiceOfState(m.state, m.progressS, m.needS);
  if (!voice) return roster;
  return updatePerson(roster, m.participant, (p) => ({ ...p, voice }));
}

export function voiceProgress(voice: VoiceProgress | null): number {
  if (!voice || voice.state !== "capturing" || voice.needS <= 0) return 0;
  return Math.min(1, Math.max(0, voice.progressS / voice.needS));
}

export function initialsOf(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const first = Array.from(words[0])[0] ?? "";
  const last = words.length > 1 ? (Array.from(words[words.length - 1])[0] ?? "") : "";
  return (first + last).toUpperCase();
}

// --- captions ---

export const CAPTIONS_MAX = 60;
export const PARTIAL_MAX_AGE_MS = 6_000;
export const PARTIAL_SWEEP_MS = 2_000;
export const emptyBook = (): CaptionBook => ({ finals: [], partials: {} });

function withoutPartial(partials: Record<string, CaptionLine>, speaker: string) {
  if (!(speaker in partials)) return partials;
  const rest = { ...partials };
  delete rest[speaker];
  return rest;
}

function reduceTranslation(book: CaptionBook, m: MessageOf<"caption_tr">, now: number): CaptionBook {
  const { seq, translations: tr } = m;
  if (seq === null || Object.keys(tr).length === 0) return book;
  const own = book.finals.find((l) => l.self && l.seq === seq);
  if (own) {
    return { ...book, finals: book.finals.map((l) => (l === own ? { ...l, tr: { ...l.tr, ...tr } } : l)) };
  }
  const line: CaptionLine = {
    key: `${seq}-${m.srcLang}`,
    seq,
    speaker: m.speaker,
    name: "",
    srcLang: m.srcLang,
    lang: m.srcLang,
    text: m.src,
    src: m.src,
    final: true,
    self: true,
    at: now,
    tr,
  };
  return { ...book, finals: [line, ...book.finals].slice(0, CAPTIONS_MAX) };
}

export function reduceCaptions(book: CaptionBook, m: ServerMessage, now: number): CaptionBook {
  if (m.type === "caption_tr") return reduceTranslation(book, m, now);
  if (m.type !== "caption" || m.speaker === null) return book;
  const { final, seq, text, speaker } = m;
  const line: CaptionLine = {
    key: final ? `${seq}-${m.lang}` : `p-${speaker}`,
    seq,
    speaker,
    name: capText(m.displayName),
    srcLang: m.srcLang,
    lang: final ? m.lang : m.srcLang,
    text,
    src: m.src || text,
    final,
    self: m.self,
    at: now,
    tr: {},
  };
  if (!final) {
    if (!text.trim()) return book;
    return { ...book, partials: { ...book.partials, [line.speaker]: line } };
  }
  let finals = book.finals;
  if (line.self && seq !== null) {
    const earlier = finals.find((l) => l.self && l.final && l.seq === seq);
    if (earlier) {
      line.tr = { ...earlier.tr };
      finals = finals.filter((l) => l !== earlier);
    }
  }
  finals = [line, ...finals.filter((l) => l.key !== line.key)].slice(0, CAPTIONS_MAX);
  return { finals, partials: withoutPartial(book.partials, line.speaker) };
}

export function expirePartials(book: CaptionBook, now: number): CaptionBook {
  const kept = Object.entries(book.partials).filter(([, l]) => now - l.at <= PARTIAL_MAX_AGE_MS);
  if (kept.length === Object.keys(book.partials).length) return book;
  return { ...book, partials: Object.fromEntries(kept) };
}

// --- usage and minutes ---

export type RoomStats = { chargedS: number };

export function roomUsage(stats: RoomStats | null, roster: Roster): { usedS: number; rate: number } {
  const usedS = stats?.chargedS ?? 0;
  const people = roster.participants.length + roster.listeners;
  if (people < 2) return { usedS, rate: 0 };
  const langs = new Set<string>(roster.langs.filter(Boolean));
  for (const p of roster.participants) {
    if (p.hears) langs.add(p.hears);
    if (p.role === "participant" && p.speaks && p.speaks !== "auto") langs.add(p.speaks);
  }
  return { usedS, rate: Math.max(0, langs.size - 1) };
}

export type Ahead = { level: "ok" | "low" | "empty"; minutes: number | null };
export const LOW_MINUTES = 15;

export function minutesAhead(secondsLeft: number | null | undefined, rate: number): Ahead {
  if (secondsLeft === null || secondsLeft === undefined || !Number.isFinite(secondsLeft))
    return { level: "ok", minutes: null };
  if (secondsLeft <= 0) return { level: "empty", minutes: 0 };
  if (rate <= 0) return { level: "ok", minutes: null };
  const minutes = secondsLeft / 60 / rate;
  return { level: minutes < LOW_MINUTES ? "low" : "ok", minutes: Math.floor(minutes) };
}

// --- automatic call voice ---

export const OWNED_GRACE_MS = 1_500;
export const UNOWNED_AFTER_MS = 2_000;
export const ORIGINAL_AFTER_MS = 120_000;

export const initialCallVoice = (now: number): CallVoiceAuto => ({
  mode: "translated",
  reason: "default",
  cleanSince: null,
  unownedSince: null,
  lastOwnedAt: now - OWNED_GRACE_MS - 1,
});

export function callVoiceStep(
  state: CallVoiceAuto,
  input: { now: number; callSpeech: boolean; someoneSpeaking: boolean; roomVoicePlaying: boolean },
): CallVoiceAuto {
  const { now } = input;
  const ownedNow = input.someoneSpeaking || input.roomVoicePlaying;
  const lastOwnedAt = ownedNow ? now : state.lastOwnedAt;
  const owned = ownedNow || now - lastOwnedAt <= OWNED_GRACE_MS;
  if (input.callSpeech && !owned) {
    const unownedSince = state.unownedSince ?? now;
    if (now - unownedSince >= UNOWNED_AFTER_MS) {
      return { mode: "translated", reason: "unowned", cleanSince: null, unownedSince, lastOwnedAt };
    }
    return { ...state, unownedSince, lastOwnedAt };
  }
  const next: CallVoiceAuto = { ...state, unownedSince: null, lastOwnedAt };
  if (input.callSpeech && next.cleanSince === null) next.cleanSince = now;
  if (next.mode === "translated" && next.cleanSince !== null && now - next.cleanSince >= ORIGINAL_AFTER_MS) {
    next.mode = "original";
    next.reason = "default";
  }
  return next;
}
