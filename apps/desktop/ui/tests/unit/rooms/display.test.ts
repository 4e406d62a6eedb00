import { describe, expect, it } from "vitest";
import {
  agentIntervalLabel,
  formatMeetingElapsed,
  formatRoomTimer,
  meetEntryView,
  minutesText,
  orderPeople,
  peopleChips,
  personRoleKey,
  readAgentInterval,
  showLongWait,
  upcomingRows,
  type UpcomingMeeting,
} from "../../../src/rooms/display";
import type { RosterPerson } from "../../../src/rooms/model";

const t = (key: string) => ({ "unit.min": "min", "unit.s": "s" })[key] ?? key;
const person = (id: string, extra: Partial<RosterPerson> = {}): RosterPerson => ({
  id,
  name: `${id} Person`,
  role: "participant",
  speaks: "pt",
  hears: "en",
  owner: false,
  speaking: false,
  muted: false,
  agent: false,
  voice: null,
  ...extra,
});

describe("people chips", () => {
  it.each([
    [3, 3, 0],
    [4, 2, 2],
    [12, 2, 10],
  ])("%i people: %i chips and +%i", (n, chips, more) => {
    const people = Array.from({ length: n }, (_, i) => person(`p${i}`));
    const shown = peopleChips(orderPeople(people, "p0"));
    expect(shown.chips).toHaveLength(chips);
    expect(shown.more).toBe(more);
  });

  it("orders me first, then speakers, and titles the rest", () => {
    const people = [person("a"), person("b", { speaking: true }), person("me"), person("c")];
    const ordered = orderPeople(people, "me");
    expect(ordered.map((p) => p.id)).toEqual(["me", "b", "a", "c"]);
    expect(peopleChips(ordered).moreTitle).toBe("a Person, c Person");
  });

  it.each<[string, Partial<RosterPerson>, string]>([
    ["me", {}, "sala.you"],
    ["x", { agent: true, owner: true }, "sala.person.agent"],
    ["x", { role: "listener" }, "sala.person.listener"],
    ["g_host", { owner: true }, "sala.host"],
    ["g_7", {}, "sala.person.guest"],
    ["u_7", {}, "sala.person.account"],
  ])("role of %s %j", (id, extra, key) => {
    expect(personRoleKey(person(id, extra), "me")).toBe(key);
  });
});

describe("formats", () => {
  it.each([
    [0, "00:00"],
    [59_999, "00:59"],
    [61_000, "01:01"],
    [3_600_000, "1:00:00"],
    [-5, "00:00"],
  ])("room timer %i", (ms, text) => expect(formatRoomTimer(ms)).toBe(text));

  it.each([
    [0, "0:00"],
    [65_000, "1:05"],
    [3_725_000, "1:02:05"],
  ])("meeting elapsed %i", (ms, text) => expect(formatMeetingElapsed(1_000, 1_000 + ms)).toBe(text));

  it.each([
    [-10, "0 min"],
    [59 * 60, "59 min"],
    [7200, "2 h"],
    [3900, "1 h 05 min"],
  ])("minutes of %i s", (s, text) => expect(minutesText(s)).toBe(text));

  it.each([
    [5, "5 s"],
    [90, "1 min 30 s"],
    [500, "8 min 20 s"],
    [900, "15 min"],
  ])("agent interval %i", (s, text) => expect(agentIntervalLabel(s, t)).toBe(text));

  it.each([
    ["30", 20],
    ["500", 500],
    [null, 20],
    ["abc", 20],
    ["5", 5],
  ])("stored interval %s reads %i", (stored, value) =>
    expect(readAgentInterval({ getItem: () => stored as string | null })).toBe(value),
  );

  it("the long-wait question shows from 10 minutes unless the user keeps waiting", () => {
    expect(showLongWait(599_999, false)).toBe(false);
    expect(showLongWait(600_000, false)).toBe(true);
    expect(showLongWait(900_000, true)).toBe(false);
  });
});

describe("upcoming meetings", () => {
  const now = new Date(2026, 4, 12, 10, 0, 0).getTime();
  const meeting = (id: string, startMin: number, extra: Partial<UpcomingMeeting> = {}): UpcomingMeeting => ({
    id,
    title: `Meeting ${id}`,
    startsAt: now + startMin * 60_000,
    durationMin: 60,
    status: "scheduled",
    ...extra,
  });
  const label = (startMin: number, extra: Partial<UpcomingMeeting> = {}) =>
    upcomingRows([meeting("m", startMin, extra)], now)[0];

  it.each<[string, number, Partial<UpcomingMeeting>, unknown, boolean]>([
    ["started 5 min ago", -5, {}, { key: "meet.now" }, true],
    ["live ahead of time", 30, { status: "live" }, { key: "meet.now" }, true],
    ["in 10 min", 10, {}, { key: "meet.inMin", params: { n: 10 } }, true],
    ["in 11 min", 11, {}, { key: "meet.today" }, false],
    ["tomorrow", 24 * 60, {}, { text: "13/05" }, false],
  ])("%s", (_, start, extra, expected, join) => {
    const row = label(start, extra);
    expect(row.label).toEqual(expected);
    expect(row.join).toBe(join);
  });

  it("lists the first two meetings not over; an untitled one shows its id", () => {
    const rows = upcomingRows(
      [
        meeting("over", -61),
        meeting("ended", 5, { status: "ended" }),
        meeting("a", 1, { title: "" }),
        meeting("b", 2),
        meeting("c", 3),
      ],
      now,
    );
    expect(rows.map((r) => r.title)).toEqual(["a", "Meeting b"]);
    expect(rows[0].time).toBe("10:01");
  });
});

describe("the entry card", () => {
  const idle = {
    code: "",
    entryMode: null,
    entryInvalid: false,
    signedOut: false,
    salaBusy: false,
    salaError: false,
    venueBusy: false,
  } as const;
  const ready = {
    room: null,
    invalid: false,
    busy: false,
    startKey: "meet.start",
    startSpinner: false,
    joinSpinner: false,
    errorKey: null,
  };
  it.each<[string, Partial<Parameters<typeof meetEntryView>[0]>, Partial<ReturnType<typeof meetEntryView>>]>([
    ["an empty code: nothing to join, nothing wrong", {}, {}],
    ["a code naming a room", { code: " tolvera://sala/abc-defg-hij " }, { room: "abc-defg-hij" }],
    ["a code naming none", { code: "no" }, { invalid: true }],
    ["an entry that came invalid, before anything is typed", { entryInvalid: true }, { invalid: true }],
    [
      "signed out: the start button signs in",
      { signedOut: true, salaBusy: true },
      { startKey: "sala.signIn", busy: true, startSpinner: true },
    ],
    ["creating a room", { salaBusy: true }, { busy: true, startKey: "sala.busy", startSpinner: true }],
    [
      "asking where a room meets: the join button spins, not the start",
      { salaBusy: true, venueBusy: true },
      { busy: true, joinSpinner: true },
    ],
    ["a failed create", { salaError: true, entryMode: "create" }, { errorKey: "sala.error.create" }],
    ["a failed join", { salaError: true, entryMode: "join" }, { errorKey: "start.error.generic" }],
  ])("%s", (_name, input, expected) => {
    expect(meetEntryView({ ...idle, ...input })).toEqual({ ...ready, ...expected });
  });
});
