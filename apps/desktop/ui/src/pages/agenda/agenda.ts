// The agenda's rules: the view kept between runs, the visible range and its steps, the first
// weekday of a locale, the day columns' layout and block geometry, and the invitation text.
import type { Meeting } from "../../api/records";

export type AgendaView = "day" | "week" | "month";
export const VIEW_KEY = "vq-agenda-view";
export const HOUR_PX = 52;
export const GRID_PX = 24 * HOUR_PX;
const DAY_MIN = 24 * 60;

export function readView(storage: Pick<Storage, "getItem"> | undefined): AgendaView {
  try {
    const v = storage?.getItem(VIEW_KEY);
    return v === "day" || v === "month" ? v : "week";
  } catch {
    return "week";
  }
}

export function storeView(storage: Pick<Storage, "setItem"> | undefined, view: AgendaView) {
  try {
    storage?.setItem(VIEW_KEY, view);
  } catch {
    // the view is kept for this run only
  }
}

const SUNDAY_LOCALES = ["en-US", "ja", "ko", "zh", "hi", "pt-BR", "ar"];
export const weekStartsOn = (locale: string): 0 | 1 => (SUNDAY_LOCALES.some((p) => locale.startsWith(p)) ? 0 : 1);

export function midnight(at: number | Date): Date {
  const d = new Date(at);
  d.setHours(0, 0, 0, 0);
  return d;
}

const addDays = (d: Date, n: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);

function weekStart(d: Date, first: number): Date {
  return addDays(d, -((d.getDay() - first + 7) % 7));
}

export function agendaRange(view: AgendaView, anchor: number, first: number): { from: Date; to: Date; days: Date[] } {
  const day = midnight(anchor);
  const from =
    view === "day"
      ? day
      : view === "week"
        ? weekStart(day, first)
        : weekStart(new Date(day.getFullYear(), day.getMonth(), 1), first);
  const count = view === "day" ? 1 : view === "week" ? 7 : 42;
  const days = Array.from({ length: count }, (_, i) => addDays(from, i));
  return { from, to: addDays(from, count), days };
}

export function agendaStep(view: AgendaView, anchor: number, by: -1 | 1): number {
  const d = new Date(anchor);
  if (view === "month") return new Date(d.getFullYear(), d.getMonth() + by, 1).getTime();
  d.setDate(d.getDate() + by * (view === "week" ? 7 : 1));
  return d.getTime();
}

// Minutes on the wall clock since midnight: on a clock-change day a 10:00 meeting still sits on
// the 10:00 line, however many minutes have really passed since midnight.
export function wallMinutes(at: number): number {
  const d = new Date(at);
  return d.getHours() * 60 + d.getMinutes() + d.getSeconds() / 60;
}

// A day runs from its midnight to the next one, 23 or 25 hours on a clock-change day.
export const dayBounds = (day: Date) => ({ start: day.getTime(), end: addDays(day, 1).getTime() });

export type DayBlock = { meeting: Meeting; top: number; height: number; column: number; columns: number };

// The meetings that start on the day, at their wall-clock minute, side by side where they overlap.
export function layoutDay(meetings: Meeting[], day: Date): DayBlock[] {
  // By wall-clock minute: the hour that repeats when clocks go back is drawn once.
  const todays = meetingsOn(meetings, day).sort((a, b) => wallMinutes(a.startsAt) - wallMinutes(b.startsAt));
  const blocks: DayBlock[] = [];
  let cluster: DayBlock[] = [];
  let clusterEnd = -1;
  const close = () => {
    const columns = Math.max(0, ...cluster.map((b) => b.column)) + 1;
    for (const b of cluster) b.columns = columns;
    cluster = [];
  };
  for (const meeting of todays) {
    const top = Math.floor(wallMinutes(meeting.startsAt));
    const height = Math.min(Math.max(15, meeting.durationMin), DAY_MIN - top);
    if (cluster.length && top >= clusterEnd) close();
    const busy = new Set(cluster.filter((b) => b.top + b.height > top).map((b) => b.column));
    let column = 0;
    while (busy.has(column)) column++;
    const block = { meeting, top, height, column, columns: 1 };
    cluster.push(block);
    blocks.push(block);
    clusterEnd = Math.max(clusterEnd, top + height);
  }
  if (cluster.length) close();
  return blocks;
}

export function blockGeometry(block: Pick<DayBlock, "top" | "height" | "column" | "columns">) {
  const height = Math.max(22, (block.height / 60) * HOUR_PX - 2);
  const top = Math.min(Math.max(0, (block.top / 60) * HOUR_PX + 1), GRID_PX - height - 1);
  return {
    top,
    height,
    twoLines: height >= 36,
    left: `calc(${(block.column / block.columns) * 100}% + 2px)`,
    width: `calc(${100 / block.columns}% - 4px)`,
  };
}

export const isRunning = (m: Meeting, now: number) =>
  m.status !== "ended" && now >= m.startsAt && now < m.startsAt + Math.max(1, m.durationMin) * 60_000;

export const isPast = (m: Meeting, now: number) => m.status === "ended" || m.startsAt + m.durationMin * 60_000 < now;

export function meetingsOn(meetings: Meeting[], day: Date): Meeting[] {
  const { start, end } = dayBounds(day);
  return meetings.filter((m) => m.startsAt >= start && m.startsAt < end).sort((a, b) => a.startsAt - b.startsAt);
}

export const timeText = (at: number, locale: string) =>
  new Date(at).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });

const upperFirst = (s: string) => s.charAt(0).toLocaleUpperCase() + s.slice(1);

export function periodLabel(view: AgendaView, days: Date[], locale: string): string {
  const first = days[0];
  if (view === "day")
    return upperFirst(
      first.toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "long", year: "numeric" }),
    );
  if (view === "month") {
    const mid = days[15];
    return upperFirst(mid.toLocaleDateString(locale, { month: "long", year: "numeric" }));
  }
  const last = days[days.length - 1];
  const a = first.toLocaleDateString(locale, { day: "numeric", month: "short" });
  const b = last.toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric" });
  return upperFirst(`${a} – ${b}`);
}

export function inviteText(template: string, m: Meeting, untitled: string, locale: string): string {
  const date = new Date(m.startsAt).toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "long" });
  const when = `${date} · ${timeText(m.startsAt, locale)}`;
  return template
    .replace("{title}", () => m.title || untitled)
    .replace("{when}", () => when)
    .replace("{url}", () => m.url);
}

// The hour the time grid first shows: now, on a shown today; else the earliest meeting.
export function initialScroll(days: Date[], meetings: Meeting[], now: number): number {
  const today = midnight(now).getTime();
  if (days.some((d) => d.getTime() === today)) return Math.max(0, (wallMinutes(now) / 60 - 1.5) * HOUR_PX);
  const shown = days.flatMap((d) => meetingsOn(meetings, d));
  if (!shown.length) return 8 * HOUR_PX;
  const earliest = Math.min(...shown.map((m) => new Date(m.startsAt).getHours()));
  return Math.min(17, Math.max(0, earliest - 1)) * HOUR_PX;
}

// The now line's offset in the day's column, by the wall clock.
export const nowLineTop = (now: number) => (wallMinutes(now) / 60) * HOUR_PX;
