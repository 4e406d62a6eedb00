import { describe, expect, it } from "vitest";
import { browserRoomOf } from "../../../src/api/records";
import {
  CallDetect,
  dockAction,
  elapsedLabel,
  emptyMeeting,
  meetingInfoOf,
  presenceReport,
  renewsSession,
} from "../../../src/pages/island/meeting";

const zoom = { key: "zoom", speakerWrong: false, micWrong: false };
const teams = { key: "teams", speakerWrong: false, micWrong: true };

describe("call detection", () => {
  it("offers a call application only after it has been seen for 20 s", () => {
    const d = new CallDetect();
    d.observe(zoom, 0, false);
    d.observe(zoom, 19_000, false);
    expect(d.offer(19_000, false)).toBe(false);
    d.observe(zoom, 20_000, false);
    expect(d.offer(20_000, false)).toBe(true);
  });

  it("keeps a dismissal until a different application shows up", () => {
    const d = new CallDetect();
    d.observe(zoom, 0, false);
    d.dismiss();
    d.observe(zoom, 60_000, false);
    expect(d.offer(60_000, false)).toBe(false);
    d.observe(teams, 61_000, false);
    expect(d.device).toBe("mic");
    expect(d.offer(80_000, false)).toBe(false);
    expect(d.offer(81_000, false)).toBe(true);
    d.observe(zoom, 82_000, false);
    expect(d.offer(102_000, false)).toBe(true);
  });

  it("a null answer forgets the key and a return restarts the 20 s", () => {
    const d = new CallDetect();
    d.observe(zoom, 0, false);
    d.observe(null, 30_000, false);
    expect(d.offer(30_000, false)).toBe(false);
    d.observe(zoom, 31_000, false);
    expect(d.offer(50_000, false)).toBe(false);
    expect(d.offer(51_000, false)).toBe(true);
  });

  it("a call seen while in a room is not offered after leaving it", () => {
    const d = new CallDetect();
    d.observe(zoom, 0, true);
    expect(d.offer(30_000, true)).toBe(false);
    d.observe(zoom, 40_000, false);
    expect(d.offer(40_000, false)).toBe(false);
  });

  it("names the wrong device, speaker first", () => {
    const d = new CallDetect();
    d.observe({ key: "x", speakerWrong: true, micWrong: true }, 0, false);
    expect(d.device).toBe("speaker");
    d.observe({ key: "x", speakerWrong: false, micWrong: false }, 1, false);
    expect(d.device).toBeNull();
  });
});

describe("presence and browser room", () => {
  it.each([
    ["ab", "", null],
    ["abcd", "", "abcd"],
    ["", "room_1", "room_1"],
    ["", "new", null],
    ["bad room!", "", null],
  ])("session room %j, meeting room %j → %j", (sessionRoom, meetingRoom, room) => {
    const meeting = { ...emptyMeeting, open: meetingRoom !== "", room: meetingRoom };
    expect(presenceReport({ version: "", sessionRoom, meeting })).toEqual({ version: "0.0.0", room });
  });

  it("a closed meeting window is no room", () => {
    expect(
      presenceReport({ version: "1.2.3", sessionRoom: "", meeting: { ...emptyMeeting, room: "room_1" } }).room,
    ).toBeNull();
  });

  it("renews the session on a refused presence", () => {
    expect(renewsSession(new Error("presence 401"))).toBe(true);
    expect(renewsSession(new Error("presence 500"))).toBe(false);
  });

  it.each([
    [
      { in_room: true, room: "abc-defg-hij", title: "  Daily  " },
      { inRoom: true, room: "abc-defg-hij", title: "Daily" },
    ],
    [
      { in_room: true, room: "abc-defg-hi" },
      { inRoom: false, room: null, title: null },
    ],
    [
      { in_room: false, room: "abc-defg-hij" },
      { inRoom: false, room: null, title: null },
    ],
    [
      { in_room: true, room: "abc-defg-hij", title: "   " },
      { inRoom: true, room: "abc-defg-hij", title: null },
    ],
  ])("browser room %j", (body, expected) => {
    expect(browserRoomOf(body)).toEqual(expected);
  });
});

describe("meeting and dock", () => {
  it("reads a meeting record defensively", () => {
    expect(meetingInfoOf(null)).toEqual(emptyMeeting);
    expect(meetingInfoOf({ room: "r1", open: true, people: 2.7, since: "x" })).toMatchObject({
      room: "r1",
      open: true,
      people: 2,
      since: 0,
    });
  });

  it.each([
    [{ target: "Meet", candidate: "Meet", released: false }, "release"],
    [{ target: null, candidate: "Meet", released: true }, "attach"],
    [{ target: null, candidate: "Meet", released: false }, null],
    [{ target: null, candidate: null, released: true }, null],
  ] as const)("dock %j → %j", (d, action) => {
    expect(dockAction(d)).toBe(action);
  });

  it.each([
    [0, "0:00"],
    [65_000, "1:05"],
    [3_723_000, "1:02:03"],
  ])("elapsed %d ms → %s", (ms, text) => {
    expect(elapsedLabel(ms)).toBe(text);
  });
});
