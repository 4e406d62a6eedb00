// What the room views show, computed apart from them: timers, the people chips, roles, the
// agent-view interval and the upcoming meetings of the entry card.
import type { CaptionPair } from "../captions/pairs";
import type { CaptionLive } from "../captions/views";
import {
  capText,
  initialsOf,
  parseRoomCode,
  TITLE_MAX,
  type CaptionBook,
  type CaptionLine,
  type RosterPerson,
} from "./model";

type T = (key: string, params?: Record<string, unknown>) => string;
const two = (n: number) => String(n).padStart(2, "0");

export function formatRoomTimer(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const mm = two(Math.floor((s % 3600) / 60));
  return h > 0 ? `${h}:${mm}:${two(s % 60)}` : `${mm}:${two(s % 60)}`;
}

export function formatMeetingElapsed(start: number, now: number): string {
  const s = Math.max(0, Math.floor((now - start) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

// Minutes of a balance: "42 min", "2 h", "1 h 05 min".
export function minutesText(secondsLeft: number): string {
  const minutes = Math.max(0, Math.floor(secondsLeft / 60));
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} h` : `${h} h ${two(m)} min`;
}

export const AGENT_VIEW_INTERVALS = [5, 10, 20, 40, 60, 90, 120, 500, 900] as const;
export const AGENT_VIEW_DEFAULT = 20;
export const AGENT_VIEW_KEY = "vq.agentViewEvery";

export function readAgentInterval(storage: Pick<Storage, "getItem"> | undefined): number {
  const raw = Number(storage?.getItem(AGENT_VIEW_KEY));
  return (AGENT_VIEW_INTERVALS as readonly number[]).includes(raw) ? raw : AGENT_VIEW_DEFAULT;
}

export function agentIntervalLabel(seconds: number, t: T): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  const parts: string[] = [];
  if (m >= 1) parts.push(`${m} ${t("unit.min")}`);
  if (s > 0 || m === 0) parts.push(`${s} ${t("unit.s")}`);
  return parts.join(" ");
}

// The user first, then whoever speaks, otherwise as received.
export function orderPeople(people: readonly RosterPerson[], me: string): RosterPerson[] {
  const rank = (p: RosterPerson) => (p.id === me ? 0 : p.speaking ? 1 : 2);
  return people
    .map((p, i) => ({ p, i }))
    .sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i)
    .map((x) => x.p);
}

export const CHIPS_MAX = 3;
export function peopleChips(ordered: readonly RosterPerson[]): {
  chips: RosterPerson[];
  more: number;
  moreTitle: string;
} {
  if (ordered.length <= CHIPS_MAX) return { chips: [...ordered], more: 0, moreTitle: "" };
  const rest = ordered.slice(2);
  return { chips: ordered.slice(0, 2), more: rest.length, moreTitle: rest.map((p) => p.name).join(", ") };
}

export function personRoleKey(p: RosterPerson, me: string): string {
  if (p.id === me) return "sala.you";
  if (p.agent) return "sala.person.agent";
  if (p.role === "listener") return "sala.person.listener";
  if (p.owner) return "sala.host";
  if (p.id.startsWith("g_")) return "sala.person.guest";
  return "sala.person.account";
}

// The language shown for a person: what they hear when they only listen, else what they speak.
export function personLang(p: RosterPerson): string {
  return p.role === "listener" || !p.speaks || p.speaks === "auto" ? p.hears : p.speaks;
}

export const firstWord = (name: string) => name.trim().split(/\s+/)[0] ?? "";

export const LONG_WAIT_MS = 600_000;
export const showLongWait = (waitedMs: number, keepWaiting: boolean) => waitedMs >= LONG_WAIT_MS && !keepWaiting;

// --- upcoming meetings ---

export type UpcomingMeeting = {
  id: string;
  title: string;
  startsAt: number;
  durationMin: number;
  status: "scheduled" | "live" | "ended";
  venue?: "app" | "video" | "phone";
};

export type UpcomingRow = {
  meeting: UpcomingMeeting;
  time: string;
  title: string;
  label: { key: string; params?: Record<string, unknown> } | { text: string };
  join: boolean;
};

const MINUTE = 60_000;
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function upcomingRows(meetings: readonly UpcomingMeeting[], now: number): UpcomingRow[] {
  return meetings
    .filter((m) => m.status !== "ended" && m.startsAt + m.durationMin * MINUTE > now)
    .slice(0, 2)
    .map((m) => {
      const start = new Date(m.startsAt);
      const time = `${two(start.getHours())}:${two(start.getMinutes())}`;
      const title = capText(m.title, TITLE_MAX) || m.id;
      const untilMin = Math.ceil((m.startsAt - now) / MINUTE);
      let label: UpcomingRow["label"];
      if (m.status === "live" || m.startsAt <= now) label = { key: "meet.now" };
      else if (untilMin <= 10) label = { key: "meet.inMin", params: { n: untilMin } };
      else if (sameDay(start, new Date(now))) label = { key: "meet.today" };
      else label = { text: `${two(start.getDate())}/${two(start.getMonth() + 1)}` };
      const join = "key" in label && (label.key === "meet.now" || label.key === "meet.inMin");
      return { meeting: m, time, title, label, join };
    });
}

// --- room captions as caption pairs ---

export function pairFromRoomLine(line: CaptionLine, mine: string): CaptionPair {
  const base = {
    key: line.key,
    self: line.self,
    name: line.self ? "" : firstWord(line.name),
    initials: line.self ? "" : initialsOf(line.name),
    srcLang: line.srcLang,
    mtPending: false,
    at: line.at,
  };
  if (line.self) {
    const dst = line.tr[mine] ?? Object.values(line.tr)[0] ?? "";
    return { ...base, src: line.src || line.text, dst, same: dst === "" };
  }
  const same = !line.src.trim() || line.src === line.text || line.lang === line.srcLang;
  return { ...base, src: same ? line.text : line.src, dst: same ? "" : line.text, same };
}

export function roomPairs(
  book: CaptionBook,
  mine: string,
): { pairs: CaptionPair[]; live: CaptionLive | null; now: number } {
  const pairs = [...book.finals].reverse().map((l) => pairFromRoomLine(l, mine));
  const partial = Object.values(book.partials).sort((a, b) => b.at - a.at)[0];
  const live: CaptionLive | null = partial
    ? {
        key: partial.key,
        self: partial.self,
        name: partial.self ? "" : firstWord(partial.name),
        initials: partial.self ? "" : initialsOf(partial.name),
        srcLang: partial.srcLang,
        text: partial.text,
        closing: false,
      }
    : null;
  return { pairs, live, now: book.finals[0]?.at ?? 0 };
}

// --- the entry card ---

export type MeetEntryInput = {
  code: string;
  entryMode: "create" | "join" | null;
  entryInvalid: boolean;
  signedOut: boolean;
  salaBusy: boolean;
  salaError: boolean;
  venueBusy: boolean;
};

export type MeetEntryView = {
  // The room the code names, when it names one.
  room: string | null;
  invalid: boolean;
  busy: boolean;
  startKey: "sala.signIn" | "sala.busy" | "meet.start";
  startSpinner: boolean;
  joinSpinner: boolean;
  errorKey: "start.error.generic" | "sala.error.create" | null;
};

// What the entry card shows for its fields and the room store's state.
export function meetEntryView(i: MeetEntryInput): MeetEntryView {
  const room = parseRoomCode(i.code)?.room ?? null;
  const creating = i.salaBusy && !i.venueBusy;
  return {
    room,
    invalid: i.entryInvalid || (i.code.trim() !== "" && room === null),
    busy: i.salaBusy || i.venueBusy,
    startKey: i.signedOut ? "sala.signIn" : creating ? "sala.busy" : "meet.start",
    startSpinner: creating,
    joinSpinner: i.venueBusy,
    errorKey: !i.salaError ? null : i.entryMode === "join" ? "start.error.generic" : "sala.error.create",
  };
}
