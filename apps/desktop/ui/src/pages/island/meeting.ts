// The island follows what happens around it: the meeting window, docking, a calling program
// the user could translate, and what the web application learns about the user's presence.

export type MeetingInfo = { room: string; since: number; people: number; muted: boolean; title: string; open: boolean };
export const emptyMeeting: MeetingInfo = { room: "", since: 0, people: 0, muted: false, title: "", open: false };

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : "");

export function meetingInfoOf(v: unknown): MeetingInfo {
  if (!v || typeof v !== "object") return emptyMeeting;
  const o = v as Record<string, unknown>;
  return {
    room: str(o.room, 64),
    since: num(o.since),
    people: Math.max(0, Math.floor(num(o.people))),
    muted: o.muted === true,
    title: str(o.title, 120),
    open: o.open === true,
  };
}

// The meeting window counts as a room once it is past its "new" placeholder.
export const meetingRoom = (m: MeetingInfo) => (m.open && m.room && m.room !== "new" ? m.room : "");

export type DockState = { target: string | null; candidate: string | null; released: boolean };
export const noDock: DockState = { target: null, candidate: null, released: false };

export function dockStateOf(v: unknown): DockState {
  if (!v || typeof v !== "object") return noDock;
  const o = v as Record<string, unknown>;
  const label = (x: unknown) => (typeof x === "string" && x ? x.slice(0, 64) : null);
  return { target: label(o.target), candidate: label(o.candidate), released: o.released === true };
}

// Which dock action the island offers, if any.
export function dockAction(d: DockState): "release" | "attach" | null {
  if (d.target) return "release";
  if (d.released && d.candidate) return "attach";
  return null;
}

// "1:02:03" or "2:03".
export function elapsedLabel(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const CALL_POLL_MS = 3_000;
export const CALL_OFFER_AFTER_MS = 20_000;

export type CallAnswer = { key: string; speakerWrong: boolean; micWrong: boolean } | null;

export function callAnswerOf(v: unknown): CallAnswer {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.key !== "string" || !o.key) return null;
  return { key: o.key.slice(0, 128), speakerWrong: o.speakerWrong === true, micWrong: o.micWrong === true };
}

// Call detection: a calling program seen long enough, not dismissed and not while the user is
// already in a meeting or room, is offered as a translated call.
export class CallDetect {
  key: string | null = null;
  since = 0;
  dismissed: string | null = null;
  device: "speaker" | "mic" | null = null;

  observe(answer: CallAnswer, now: number, inMeeting: boolean): void {
    const key = answer?.key ?? null;
    if (key !== this.key) {
      this.key = key;
      this.since = now;
      this.dismissed = null;
    }
    this.device = answer?.speakerWrong ? "speaker" : answer?.micWrong ? "mic" : null;
    this.meeting(inMeeting);
  }

  // While in a meeting or room the call in progress is that one: leaving must not offer it again.
  meeting(inMeeting: boolean): void {
    if (inMeeting && this.key) this.dismissed = this.key;
  }

  offer(now: number, inMeeting: boolean): boolean {
    return this.key !== null && now - this.since >= CALL_OFFER_AFTER_MS && !inMeeting && this.dismissed !== this.key;
  }

  dismiss(): void {
    if (this.key) this.dismissed = this.key;
  }
}

export const PRESENCE_MS = 60_000;
export const BROWSER_ROOM_MS = 15_000;

// What the presence report says; the web application accepts only well-formed rooms.
export function presenceReport(x: { version: string; sessionRoom: string; meeting: MeetingInfo }): {
  version: string;
  room: string | null;
} {
  const version = (x.version || "0.0.0").slice(0, 32);
  const room = x.sessionRoom || meetingRoom(x.meeting);
  return { version, room: /^[A-Za-z0-9_-]{4,64}$/.test(room) ? room : null };
}

export const renewsSession = (e: unknown) => String(e instanceof Error ? e.message : e).includes("presence 401");
