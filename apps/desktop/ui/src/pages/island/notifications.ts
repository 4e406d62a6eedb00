// The bell's list and the rules that add to it, and the meeting reminders.
import type { AppNotification } from "../../settings/types";

export const MAX_NOTIFICATIONS = 50;
export const TEXT_CAP = 120;

export const hourKey = (now: number) => new Date(now).toISOString().slice(0, 13);
export const dayKey = (now: number) => new Date(now).toISOString().slice(0, 10);

// eslint-disable-next-line no-control-regex
const CONTROL_RUNS = /[\u0000-\u001f\u007f]+/g;

// Texts that come from the server end up in the list and in system notifications: one line of
// plain text, no markup, bounded.
export function plainText(v: unknown, max = TEXT_CAP): string {
  const s = typeof v === "string" ? v : "";
  const flat = s
    .replace(/<[^>]*>/g, "")
    .replace(CONTROL_RUNS, " ")
    .replace(/\s+/g, " ")
    .trim();
  return flat.length > max ? `${flat.slice(0, max - 1)}…` : flat;
}

const newestFirst = (a: AppNotification, b: AppNotification) => b.at - a.at;

export function pushNotification(list: readonly AppNotification[], item: AppNotification): AppNotification[] {
  if (list.some((n) => n.id === item.id)) return [...list];
  return [item, ...list].sort(newestFirst).slice(0, MAX_NOTIFICATIONS);
}

export function readNotifications(list: readonly AppNotification[], id?: string): AppNotification[] {
  return list.map((n) => (id === undefined || n.id === id ? { ...n, read: true } : n));
}

export const unreadCount = (list: readonly AppNotification[]) => list.filter((n) => !n.read).length;

export type NotificationOp =
  | { op: "push"; item: AppNotification }
  | { op: "read"; id?: string }
  | { op: "withdraw"; id: string }
  | { op: "clear" };

export function applyNotificationOp(list: readonly AppNotification[], o: NotificationOp): AppNotification[] {
  if (o.op === "push") return pushNotification(list, o.item);
  if (o.op === "read") return readNotifications(list, o.id);
  if (o.op === "withdraw") return list.filter((n) => n.id !== o.id);
  return [];
}

const entry = (id: string, kind: string, at: number, params: Record<string, string> = {}): AppNotification => ({
  id,
  kind,
  at,
  read: false,
  params,
});

export const updateEntry = (version: string, at: number) =>
  entry(`update:${version}`, "update", at, { version: plainText(version, 32) });

// One credit seen twice within the same ten minutes is one entry.
export const creditedEntry = (seconds: number, at: number, minutes: string) =>
  entry(`credited:${Math.round(seconds)}:${Math.floor(at / 600_000)}`, "credited", at, { minutes });

export const serverEntry = (at: number) => entry(`server:${hourKey(at)}`, "server", at);
export const errorEntry = (code: string, at: number) =>
  entry(`error:${hourKey(at)}`, "error", at, { code: plainText(code, 64) });
export const micEntry = (name: string, at: number) =>
  entry(`device:mic:${hourKey(at)}`, "device", at, { what: "mic", name: plainText(name) });
export const reopenedEntry = (name: string, at: number) =>
  entry(`device:reopened:${at}`, "device", at, { what: "reopened", name: plainText(name) });
export const cableEntry = (at: number) => entry(`device:cable:${dayKey(at)}`, "device", at, { what: "cable" });

// The virtual microphone's notice: raised when it is missing on a machine that has had it (and
// the user's speech goes out through it); every one withdrawn once it is back.
export function cableNoticeStep(
  present: boolean | null,
  seenBefore: boolean,
  translateOut: boolean,
  list: readonly AppNotification[],
): { raise: boolean; withdraw: string[] } {
  const withdraw = present ? list.filter((n) => n.kind === "device" && n.params.what === "cable").map((n) => n.id) : [];
  return { raise: present === false && seenBefore && translateOut, withdraw };
}

export type BalanceLevel = "ok" | "low" | "empty";

// Balance changes: an entry only on a change from another known level, so a balance that is
// already low at sign-in says nothing. The hour in the id keeps it to once an hour.
export class BalanceWatch {
  private last: BalanceLevel | null = null;

  next(
    level: BalanceLevel | null,
    at: number,
    secondsLeft: number,
    longForm: (s: number) => string,
  ): AppNotification | null {
    const prev = this.last;
    if (level !== null) this.last = level;
    if (prev === null || level === null || prev === level) return null;
    if (level === "low") return entry(`minutes_low:${hourKey(at)}`, "minutes_low", at, { min: longForm(secondsLeft) });
    if (level === "empty") return entry(`minutes_empty:${hourKey(at)}`, "minutes_empty", at);
    return null;
  }
}

// Adds only after the settings are loaded and only ids not yet present.
export const mayNotify = (loaded: boolean, list: readonly AppNotification[], id: string) =>
  loaded && !list.some((n) => n.id === id);

export type TextFn = (key: string, params?: Record<string, unknown>) => string;

export function notificationText(n: AppNotification, t: TextFn): string {
  const p = n.params ?? {};
  switch (n.kind) {
    case "update":
      return t("notif.update", { version: p.version ?? "" });
    case "credited":
      return t("notif.credited", { minutes: p.minutes ?? "" });
    case "minutes_low":
      return t("notif.minutesLow", { min: p.min ?? "" });
    case "minutes_empty":
      return t("notif.minutesEmpty");
    case "server":
      return t("notif.server");
    case "error":
      return t("notif.error");
    case "meeting":
      return t("notif.meeting", { title: plainText(p.title) || t("agenda.untitled"), time: p.time ?? "" });
    case "device":
      if (p.what === "reopened") return t("mic.reopened");
      if (p.what === "cable") return t("notif.device.cable");
      return t("notif.device.mic", { name: plainText(p.name) });
    default:
      return "";
  }
}

const two = (n: number) => String(n).padStart(2, "0");
const hm = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;
const sameDay = (a: Date, b: Date) => a.toDateString() === b.toDateString();

export function notificationTime(at: number, now: number, locale: string): string {
  const ago = now - at;
  const rel = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  if (ago < 60_000) return rel.format(0, "second");
  if (ago < 3_600_000) return rel.format(-Math.floor(ago / 60_000), "minute");
  const d = new Date(at);
  if (sameDay(d, new Date(now))) return hm(d);
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}`;
}

export type UpcomingMeeting = {
  id: string;
  title: string;
  startsAt: number;
  durationMin: number;
  visibility: string;
  status: string;
  url: string;
  venue?: string;
};

export const reminderKey = (m: Pick<UpcomingMeeting, "id" | "startsAt">) => `meeting:${m.id}:${m.startsAt}`;
export const REMINDER_LATE_MS = 2 * 60_000;
export const SOON_MS = 10 * 60_000;

export function reminderTimeLabel(startsAt: number, now: number, locale: string): string {
  const d = new Date(startsAt);
  if (sameDay(d, new Date(now))) return hm(d);
  return `${new Intl.DateTimeFormat(locale, { weekday: "short" }).format(d)} ${hm(d)}`;
}

// Whole minutes until the start, rounded up; 0 once it has started.
export const minutesUntil = (startsAt: number, now: number) => Math.max(0, Math.ceil((startsAt - now) / 60_000));

export const reminderTitle = (startsAt: number, now: number, t: TextFn) => {
  const min = minutesUntil(startsAt, now);
  return min > 0 ? t("agenda.reminder.title", { min }) : t("agenda.reminder.now");
};

// Meetings whose reminder is due now and not yet raised; the caller marks them seen.
export function dueReminders(x: {
  meetings: readonly UpcomingMeeting[];
  now: number;
  minutes: number;
  seen: ReadonlySet<string>;
  ids: readonly string[];
}): UpcomingMeeting[] {
  if (!(x.minutes > 0)) return [];
  return x.meetings.filter((m) => {
    const key = reminderKey(m);
    const until = m.startsAt - x.now;
    return until <= x.minutes * 60_000 && until >= -REMINDER_LATE_MS && !x.seen.has(key) && !x.ids.includes(key);
  });
}

export function soonMeeting(meetings: readonly UpcomingMeeting[], now: number): UpcomingMeeting | null {
  const sorted = [...meetings].sort((a, b) => a.startsAt - b.startsAt);
  return sorted.find((m) => m.startsAt + m.durationMin * 60_000 > now && m.startsAt - now <= SOON_MS) ?? null;
}

// The reminder as it lands in the bell and in the system notification (plain text only).
export function reminderOutput(m: UpcomingMeeting, now: number, locale: string, t: TextFn) {
  const title = plainText(m.title);
  const time = reminderTimeLabel(m.startsAt, now, locale);
  return {
    item: entry(reminderKey(m), "meeting", now, { title, time, room: plainText(m.id, 64) }),
    os: {
      title: plainText(reminderTitle(m.startsAt, now, t)),
      body: plainText(t("agenda.reminder.body", { title: title || t("agenda.untitled"), time }), 240),
    },
  };
}

export function upcomingMeetingsOf(v: unknown): UpcomingMeeting[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((m) => {
    if (!m || typeof m !== "object") return [];
    const o = m as Record<string, unknown>;
    const startsAt = typeof o.startsAt === "number" ? o.startsAt : Date.parse(String(o.startsAt ?? ""));
    if (typeof o.id !== "string" || !o.id || !Number.isFinite(startsAt) || o.status === "ended") return [];
    return [
      {
        id: o.id.slice(0, 64),
        title: plainText(o.title),
        startsAt,
        durationMin: typeof o.durationMin === "number" && o.durationMin > 0 ? o.durationMin : 60,
        visibility: typeof o.visibility === "string" ? o.visibility : "",
        status: o.status === "live" ? "live" : "scheduled",
        url: typeof o.url === "string" ? o.url : "",
        venue: typeof o.venue === "string" ? o.venue : undefined,
      },
    ];
  });
}
