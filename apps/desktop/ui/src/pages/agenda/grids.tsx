// The agenda's grids: hours by day columns for the day and week views, six weeks for the month.
import { useLayoutEffect, useRef } from "react";
import type { Meeting } from "../../api/records";
import { translate as t } from "../../i18n/translate";
import { cx } from "../../kit/cx";
import {
  blockGeometry,
  GRID_PX,
  HOUR_PX,
  initialScroll,
  isPast,
  isRunning,
  layoutDay,
  meetingsOn,
  midnight,
  nowLineTop,
  timeText,
  type DayBlock,
} from "./agenda";

const weekday = (d: Date, locale: string) => d.toLocaleDateString(locale, { weekday: "short" }).toLocaleUpperCase();

type TimeGridProps = {
  days: Date[];
  meetings: Meeting[];
  now: number;
  locale: string;
  onSelect: (m: Meeting) => void;
};

export function AgendaTimeGrid({ days, meetings, now, locale, onSelect }: TimeGridProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const today = midnight(now).getTime();
  const firstDay = days[0].getTime();
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = initialScroll(days, meetings, Date.now());
  }, [firstDay, days.length]); // eslint-disable-line react-hooks/exhaustive-deps
  const hour = (h: number) => new Date(2000, 0, 1, h).toLocaleTimeString(locale, { hour: "numeric" });
  return (
    <div data-time-grid className="flex h-full flex-col">
      <div className="flex border-b border-line ps-14">
        {days.map((d) => (
          <div key={d.getTime()} className="flex flex-1 flex-col items-center py-1">
            <span className="text-micro text-muted">{weekday(d, locale)}</span>
            <span
              className={cx(
                "inline-flex h-8 w-8 items-center justify-center rounded-pill text-h3",
                d.getTime() === today ? "bg-accent text-on-accent" : "text-ink",
              )}
            >
              {d.getDate()}
            </span>
          </div>
        ))}
      </div>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto">
        <div className="relative flex" style={{ height: GRID_PX }}>
          <div className="relative w-14 shrink-0">
            {Array.from({ length: 23 }, (_, i) => i + 1).map((h) => (
              <span
                key={h}
                className="absolute end-2 -translate-y-1/2 text-micro text-muted"
                style={{ top: h * HOUR_PX }}
              >
                {hour(h)}
              </span>
            ))}
          </div>
          {days.map((d) => (
            <DayColumn key={d.getTime()} day={d} meetings={meetings} now={now} locale={locale} onSelect={onSelect} />
          ))}
        </div>
      </div>
    </div>
  );
}

function DayColumn({ day, meetings, now, locale, onSelect }: { day: Date } & Omit<TimeGridProps, "days">) {
  const isToday = day.getTime() === midnight(now).getTime();
  const blocks = layoutDay(meetings, day);
  const nowTop = nowLineTop(now);
  return (
    <div
      data-day={day.toDateString()}
      className={cx("relative flex-1 border-s border-line", isToday && "bg-accent-soft/30")}
    >
      {Array.from({ length: 24 }, (_, h) => (
        <div key={h} className="absolute inset-x-0 border-t border-line/60" style={{ top: h * HOUR_PX }} />
      ))}
      {blocks.map((b) => (
        <Block key={b.meeting.id} block={b} now={now} locale={locale} onSelect={onSelect} />
      ))}
      {isToday && (
        <div data-now-line className="absolute inset-x-0 z-20 h-0.5 bg-danger" style={{ top: nowTop }}>
          <span className="absolute -start-1 -top-1 h-2.5 w-2.5 rounded-pill bg-danger" />
        </div>
      )}
    </div>
  );
}

function Block({
  block,
  now,
  locale,
  onSelect,
}: {
  block: DayBlock;
  now: number;
  locale: string;
  onSelect: (m: Meeting) => void;
}) {
  const m = block.meeting;
  const g = blockGeometry(block);
  const running = isRunning(m, now);
  const past = !running && isPast(m, now);
  const start = timeText(m.startsAt, locale);
  const end = timeText(m.startsAt + m.durationMin * 60_000, locale);
  const title = m.title || t("agenda.untitled");
  const time = running ? `${t("cal.now")} · ${start}` : start;
  return (
    <button
      type="button"
      data-block={m.id}
      data-lines={g.twoLines ? 2 : 1}
      title={`${title} · ${start}–${end}`}
      onClick={() => onSelect(m)}
      style={{ top: g.top, height: g.height, left: g.left, width: g.width }}
      className={cx(
        "absolute overflow-hidden rounded-xs px-1.5 text-start text-micro",
        running
          ? "z-10 bg-accent text-on-accent"
          : past
            ? "bg-surface-3 text-muted"
            : "border-s-[3px] border-accent bg-accent-soft text-accent-ink",
        g.twoLines ? "flex flex-col py-0.5" : "flex items-center gap-1",
      )}
    >
      <span className="truncate font-semibold">{title}</span>
      <span className="truncate opacity-80">{time}</span>
    </button>
  );
}

type MonthProps = {
  days: Date[];
  anchor: number;
  meetings: Meeting[];
  now: number;
  locale: string;
  onDay: (d: Date) => void;
  onSelect: (m: Meeting) => void;
};

export function AgendaMonthGrid({ days, anchor, meetings, now, locale, onDay, onSelect }: MonthProps) {
  const month = new Date(anchor).getMonth();
  const today = midnight(now).getTime();
  return (
    <div data-month-grid className="grid h-full grid-cols-7 grid-rows-[auto_repeat(6,minmax(0,1fr))]">
      {days.slice(0, 7).map((d) => (
        <div key={`h${d.getDay()}`} className="py-1 text-center text-micro text-muted">
          {weekday(d, locale)}
        </div>
      ))}
      {days.map((d) => {
        const inMonth = d.getMonth() === month;
        const list = meetingsOn(meetings, d);
        return (
          <div
            key={d.getTime()}
            data-cell
            className={cx("flex min-h-0 flex-col gap-0.5 border-t border-s border-line p-1", !inMonth && "bg-surface")}
          >
            <button
              type="button"
              onClick={() => onDay(d)}
              className={cx(
                "inline-flex h-6 w-6 items-center justify-center rounded-pill text-caption",
                d.getTime() === today ? "bg-accent text-on-accent" : inMonth ? "text-ink" : "text-subtle",
              )}
            >
              {d.getDate()}
            </button>
            {list.slice(0, 2).map((m) => (
              <button
                key={m.id}
                type="button"
                data-pill-meeting={m.id}
                onClick={() => onSelect(m)}
                className="truncate rounded-xs bg-accent-soft px-1 text-start text-micro text-accent-ink"
              >
                {timeText(m.startsAt, locale)} {m.title || t("agenda.untitled")}
              </button>
            ))}
            {list.length > 2 && (
              <button type="button" onClick={() => onDay(d)} className="text-start text-micro text-muted">
                {t("cal.more", { n: list.length - 2 })}
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
