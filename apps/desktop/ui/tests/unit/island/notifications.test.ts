import { describe, expect, it } from "vitest";
import {
  BalanceWatch,
  applyNotificationOp,
  cableEntry,
  cableNoticeStep,
  creditedEntry,
  dueReminders,
  mayNotify,
  minutesUntil,
  notificationText,
  plainText,
  pushNotification,
  reminderOutput,
  soonMeeting,
  unreadCount,
  type UpcomingMeeting,
} from "../../../src/pages/island/notifications";
import type { AppNotification } from "../../../src/settings/types";

const item = (id: string, at: number): AppNotification => ({ id, kind: "server", at, read: false, params: {} });
const t = (key: string, params?: Record<string, unknown>) => (params ? `${key} ${JSON.stringify(params)}` : key);
const MIN = 60_000;
const long = (s: number) => `${Math.round(s / 60)} min`;

describe("notification list", () => {
  it("keeps 50, newest first, dropping the oldest", () => {
    let list: AppNotification[] = [];
    for (let i = 1; i <= 51; i++) list = pushNotification(list, item(`n${i}`, i * 1000));
    expect(list).toHaveLength(50);
    expect(list[0].id).toBe("n51");
    expect(list.map((n) => n.id)).not.toContain("n1");
  });

  it("pushes an id only once and sorts by time", () => {
    let list = pushNotification([], item("a", 2));
    list = pushNotification(list, item("b", 1));
    list = pushNotification(list, { ...item("a", 5), read: true });
    expect(list.map((n) => [n.id, n.at])).toEqual([
      ["a", 2],
      ["b", 1],
    ]);
  });

  it("reads one, reads all, clears", () => {
    const list = [item("a", 2), item("b", 1)];
    const one = applyNotificationOp(list, { op: "read", id: "b" });
    expect(unreadCount(one)).toBe(1);
    expect(one[1].read).toBe(true);
    expect(unreadCount(applyNotificationOp(list, { op: "read" }))).toBe(0);
    expect(applyNotificationOp(list, { op: "clear" })).toEqual([]);
    expect(applyNotificationOp(list, { op: "withdraw", id: "a" }).map((n) => n.id)).toEqual(["b"]);
  });

  it("tells of a missing virtual microphone only on a machine that had it, and withdraws it once back", () => {
    const today = cableEntry(Date.parse("2026-03-02T10:00:00Z"));
    const older = { ...cableEntry(Date.parse("2026-03-01T10:00:00Z")), read: true };
    const list = [today, item("x", 1), older];
    const rows: [boolean | null, boolean, boolean, boolean, string[]][] = [
      // present, had it before, speech goes out, raised, withdrawn
      [false, false, true, false, []], // a new user before the install
      [false, true, true, true, []],
      [false, true, false, false, []],
      [null, true, true, false, []], // not known yet
      [true, true, true, false, [today.id, older.id]],
    ];
    for (const [present, seen, out, raise, withdraw] of rows)
      expect(cableNoticeStep(present, seen, out, list), `${present} ${seen} ${out}`).toEqual({ raise, withdraw });
  });

  it("adds only once the settings are loaded and only new ids", () => {
    expect(mayNotify(false, [], "x")).toBe(false);
    expect(mayNotify(true, [item("x", 1)], "x")).toBe(false);
    expect(mayNotify(true, [], "x")).toBe(true);
  });
});

describe("entries", () => {
  it("the same credit twice within ten minutes is one entry", () => {
    const at = 1_700_000_000_000 - (1_700_000_000_000 % 600_000);
    const first = creditedEntry(1800.4, at + 1000, "30 min");
    const again = creditedEntry(1800, at + 9 * MIN, "30 min");
    expect(again.id).toBe(first.id);
    expect(pushNotification([first], again)).toHaveLength(1);
    expect(creditedEntry(1800, at + 10 * MIN, "30 min").id).not.toBe(first.id);
  });

  it("minutes_low only on a change from another known level, once an hour", () => {
    const w = new BalanceWatch();
    const hour = Date.UTC(2026, 0, 1, 10);
    expect(w.next("low", hour, 600, long)).toBeNull();
    expect(w.next(null, hour + 1, 600, long)).toBeNull();
    expect(w.next("ok", hour + 2, 6000, long)).toBeNull();
    const low = w.next("low", hour + 3, 600, long)!;
    expect(low).toMatchObject({ id: "minutes_low:2026-01-01T10", kind: "minutes_low", params: { min: "10 min" } });
    w.next("ok", hour + 4, 6000, long);
    const again = w.next("low", hour + 5, 600, long)!;
    expect(again.id).toBe(low.id);
    expect(mayNotify(true, [low], again.id)).toBe(false);
    w.next("ok", hour + 60 * MIN, 6000, long);
    expect(w.next("low", hour + 61 * MIN, 600, long)!.id).toBe("minutes_low:2026-01-01T11");
    expect(w.next("empty", hour + 62 * MIN, 0, long)!.id).toBe("minutes_empty:2026-01-01T11");
  });

  it("server texts become capped plain text", () => {
    expect(plainText("<b>Hi</b>\n<script>x</script> there")).toBe("Hi x there");
    expect(plainText("a".repeat(500))).toHaveLength(120);
    const n = {
      id: "m",
      kind: "meeting",
      at: 0,
      read: false,
      params: { title: `<img src=x onerror=alert(1)>${"z".repeat(300)}`, time: "10:00" },
    };
    const text = notificationText(n, t);
    expect(text).not.toContain("<img");
    expect(text.length).toBeLessThan(220);
  });

  it.each([
    [{ kind: "device", params: { what: "reopened", name: "M8" } }, "mic.reopened"],
    [{ kind: "device", params: { what: "cable" } }, "notif.device.cable"],
    [{ kind: "device", params: { what: "mic", name: "M8" } }, 'notif.device.mic {"name":"M8"}'],
    [
      { kind: "meeting", params: { title: "", time: "09:00" } },
      'notif.meeting {"title":"agenda.untitled","time":"09:00"}',
    ],
    [{ kind: "minutes_empty", params: {} }, "notif.minutesEmpty"],
  ])("text of %j", (n, text) => {
    expect(notificationText({ id: "x", at: 0, read: false, ...n }, t)).toBe(text);
  });
});

const meeting = (id: string, startsAt: number, extra: Partial<UpcomingMeeting> = {}): UpcomingMeeting => ({
  id,
  title: `T ${id}`,
  startsAt,
  durationMin: 60,
  visibility: "private",
  status: "scheduled",
  url: "",
  ...extra,
});

describe("reminders", () => {
  const now = Date.UTC(2026, 0, 1, 10, 0);

  it("a meeting in 5 min with the reminder at 5 raises one; one started 3 min ago none", () => {
    const meetings = [meeting("a", now + 5 * MIN), meeting("b", now - 3 * MIN), meeting("c", now + 6 * MIN)];
    const seen = new Set<string>();
    const due = dueReminders({ meetings, now, minutes: 5, seen, ids: [] });
    expect(due.map((m) => m.id)).toEqual(["a"]);
    due.forEach((m) => seen.add(`meeting:${m.id}:${m.startsAt}`));
    expect(dueReminders({ meetings, now: now + 15_000, minutes: 5, seen, ids: [] })).toEqual([]);
    expect(dueReminders({ meetings, now, minutes: 5, seen: new Set(), ids: [`meeting:a:${now + 5 * MIN}`] })).toEqual(
      [],
    );
  });

  it("0 minutes disables reminders but not the soon card", () => {
    const meetings = [meeting("a", now + 5 * MIN)];
    expect(
      dueReminders({ meetings: [...meetings, meeting("b", now - MIN)], now, minutes: 0, seen: new Set(), ids: [] }),
    ).toEqual([]);
    expect(soonMeeting(meetings, now)?.id).toBe("a");
  });

  it("soon is the first unended meeting within 10 min", () => {
    const meetings = [
      meeting("late", now + 11 * MIN),
      meeting("over", now - 61 * MIN),
      meeting("live", now - 30 * MIN),
    ];
    expect(soonMeeting(meetings, now)?.id).toBe("live");
    expect(soonMeeting([meetings[0], meetings[1]], now)).toBeNull();
  });

  it("the system notification is plain text with minutes rounded up", () => {
    expect(minutesUntil(now + 4 * MIN + 1, now)).toBe(5);
    const out = reminderOutput(meeting("a", now + 4 * MIN + 1, { title: "<i>Board</i>" }), now, "en-US", t);
    expect(out.item).toMatchObject({
      id: `meeting:a:${now + 4 * MIN + 1}`,
      kind: "meeting",
      params: { title: "Board", room: "a" },
    });
    expect(out.os.title).toBe('agenda.reminder.title {"min":5}');
    expect(out.os.body).not.toMatch(/[<>]/);
    expect(reminderOutput(meeting("a", now), now, "en-US", t).os.title).toBe("agenda.reminder.now");
  });
});
