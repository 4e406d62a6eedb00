import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Meeting } from "../../../src/api/records";
import {
  agendaRange,
  agendaStep,
  blockGeometry,
  GRID_PX,
  inviteText,
  HOUR_PX,
  initialScroll,
  layoutDay,
  meetingsOn,
  nowLineTop,
  readView,
  weekStartsOn,
} from "../../../src/pages/agenda/agenda";

const day = new Date(2026, 4, 13); // a Wednesday
const at = (h: number, m = 0, d = day) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m).getTime();
const meeting = (id: string, startsAt: number, durationMin: number, extra: Partial<Meeting> = {}): Meeting => ({
  id,
  title: id,
  startsAt,
  durationMin,
  visibility: "private",
  status: "scheduled",
  url: `https://rooms.test/${id}`,
  ...extra,
});

describe("agenda range", () => {
  it("starts the week by locale and always shows 42 days in a month", () => {
    const locales = ["de", "pt-BR", "ja", "en-GB", "ar", "fr"];
    expect(locales.map(weekStartsOn)).toEqual([1, 0, 0, 1, 0, 1]);
    expect(agendaRange("week", day.getTime(), 1).from.getDay()).toBe(1);
    expect(agendaRange("week", day.getTime(), 0).from.getDay()).toBe(0);
    for (const month of [0, 1, 5, 8]) {
      const m = agendaRange("month", new Date(2026, month, 20).getTime(), 1);
      expect(m.days).toHaveLength(42);
      expect(m.days[0].getTime()).toBeLessThanOrEqual(new Date(2026, month, 1).getTime());
      expect(m.days[0].getDay()).toBe(1);
    }
    const d = agendaRange("day", at(15, 30), 1);
    expect([d.from.getTime(), d.to.getTime()]).toEqual([at(0), new Date(2026, 4, 14).getTime()]);
  });

  it("steps a month from 31 January to 1 February, and days and weeks by their length", () => {
    const next = agendaStep("month", new Date(2026, 0, 31, 9).getTime(), 1);
    expect(new Date(next)).toEqual(new Date(2026, 1, 1));
    expect(agendaRange("month", next, 1).days[15].getMonth()).toBe(1);
    expect(new Date(agendaStep("week", at(9), -1)).getDate()).toBe(6);
    expect(new Date(agendaStep("day", at(9), 1)).getDate()).toBe(14);
  });

  it("reads the stored view, week for anything else", () => {
    const store = (v: string | null) => ({ getItem: () => v });
    expect([readView(store("day")), readView(store("month")), readView(store("year")), readView(store(null))]).toEqual([
      "day",
      "month",
      "week",
      "week",
    ]);
    expect(
      readView({
        getItem: () => {
          throw new Error("denied");
        },
      }),
    ).toBe("week");
  });
});

describe("day layout", () => {
  it("puts overlapping meetings side by side and starts a new cluster after them", () => {
    const blocks = layoutDay(
      [
        meeting("c", at(11, 30), 30),
        meeting("a", at(10), 60),
        meeting("b", at(10, 30), 60),
        meeting("x", at(9, 0, new Date(2026, 4, 14)), 60),
      ],
      day,
    );
    expect(blocks.map((b) => [b.meeting.id, b.column, b.columns])).toEqual([
      ["a", 0, 2],
      ["b", 1, 2],
      ["c", 0, 1],
    ]);
    const [a, , c] = blocks.map(blockGeometry);
    expect([a.width, c.width]).toEqual(["calc(50% - 4px)", "calc(100% - 4px)"]);
  });

  it("sizes blocks: a minimum, one or two lines, cut at midnight", () => {
    const geometry = (start: number, minutes: number) =>
      blockGeometry(layoutDay([meeting("m", start, minutes)], day)[0]);
    const rows: [number, number, number, number][] = [
      // start, minutes, height, lines
      [at(9), 5, 22, 1],
      [at(9), 44, (44 / 60) * 52 - 2, 2],
      [at(9), 43, (43 / 60) * 52 - 2, 1],
    ];
    for (const [start, minutes, height, lines] of rows) {
      const g = geometry(start, minutes);
      expect([g.height, g.twoLines ? 2 : 1]).toEqual([height, lines]);
    }
    const late = geometry(at(23, 50), 60);
    expect(late.height).toBe(22);
    expect(late.top).toBe(GRID_PX - 22 - 1);
  });
});

describe("clock-change days", () => {
  let zone: string | undefined;
  beforeEach(() => {
    zone = process.env.TZ;
    process.env.TZ = "Europe/Berlin";
  });
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
  const march = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m).getTime();
  const october = (d: number, h: number, m = 0) => new Date(2026, 9, d, h, m).getTime();

  it("lays meetings and the now line out by the wall clock", () => {
    const spring = new Date(2026, 2, 29);
    const autumn = new Date(2026, 9, 25);
    const rows: [Date, number, number][] = [
      // day, start, wall minute
      [spring, march(29, 10), 600],
      [spring, march(29, 1, 30), 90],
      [spring, march(29, 23, 30), 1410],
      [autumn, october(25, 10), 600],
      [autumn, october(25, 23, 30), 1410],
    ];
    for (const [d, start, top] of rows) {
      expect(layoutDay([meeting("m", start, 30)], d).map((b) => [b.top, b.height])).toEqual([[top, 30]]);
      expect(nowLineTop(start)).toBe((top / 60) * HOUR_PX);
    }
    expect(initialScroll([spring], [], march(29, 10))).toBe(8.5 * HOUR_PX);
  });

  it("counts a meeting on the one day between its midnight and the next", () => {
    const late = meeting("late", october(25, 23, 30), 30);
    const early = meeting("early", october(26, 0, 30), 30);
    const spring = meeting("spring", march(30, 0, 30), 30);
    const rows: [Date, string[]][] = [
      [new Date(2026, 9, 25), ["late"]],
      [new Date(2026, 9, 26), ["early"]],
      [new Date(2026, 2, 29), []],
      [new Date(2026, 2, 30), ["spring"]],
    ];
    for (const [d, ids] of rows)
      expect([d.toDateString(), meetingsOn([late, early, spring], d).map((m) => m.id)]).toEqual([
        d.toDateString(),
        ids,
      ]);
    const month = agendaRange("month", october(25, 12), 1).days;
    expect(month.flatMap((d) => meetingsOn([late, early], d).map((m) => m.id))).toEqual(["late", "early"]);
    expect(month.flatMap((d) => layoutDay([late, early], d).map((b) => b.meeting.id))).toEqual(["late", "early"]);
  });
});

it("an untitled invitation takes the untitled text, each placeholder once", () => {
  const text = inviteText(
    "{title} · {when} · {url} {title}",
    meeting("abc", at(10), 30, { title: "" }),
    "Untitled",
    "en-US",
  );
  expect(text).toBe("Untitled · Wednesday, May 13 · 10:00 AM · https://rooms.test/abc {title}");
});
