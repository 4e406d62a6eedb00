import { describe, expect, it } from "vitest";
import type { Meeting } from "../../../src/api/records";
import {
  agendaRange,
  agendaStep,
  blockGeometry,
  GRID_PX,
  inviteText,
  layoutDay,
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
    expect([weekStartsOn("de"), weekStartsOn("pt-BR"), weekStartsOn("ja"), weekStartsOn("en-GB")]).toEqual([
      1, 0, 0, 1,
    ]);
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

it("an untitled invitation takes the untitled text, each placeholder once", () => {
  const text = inviteText(
    "{title} · {when} · {url} {title}",
    meeting("abc", at(10), 30, { title: "" }),
    "Untitled",
    "en-US",
  );
  expect(text).toBe("Untitled · Wednesday, May 13 · 10:00 AM · https://rooms.test/abc {title}");
});
