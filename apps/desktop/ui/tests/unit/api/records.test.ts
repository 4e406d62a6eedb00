import { describe, expect, it } from "vitest";
import {
  browserRoomOf,
  catalogVoicesOf,
  faceLoopOf,
  liveRoomsOf,
  meetingsOf,
  orgBrandOf,
  orgContextOf,
  planCatalogOf,
  ROOMS_WEB_URL,
} from "../../../src/api/records";

describe("web application answers", () => {
  it("reads the plan catalogue in sort order, leaving out hidden plans and inactive packs", () => {
    const catalog = planCatalogOf({
      current_plan_id: "pro",
      plans: [
        { id: "pro", sort: 2, priceMonthCents: "900", benefits: { items: ["a", 3, "b"] } },
        { id: "free", sort: 1, name: "Free", is_current: true },
        { id: "secret", sort: 0, is_public: false },
        { id: "old", sort: 0, active: false },
        { name: "no id" },
      ],
      minute_packs: [
        { id: "p2", sort: 2 },
        { id: "p1", sort: 1, valid_days: 30 },
        { id: "off", active: false },
      ],
    });
    expect(catalog.plans.map((p) => [p.id, p.name, p.isCurrent])).toEqual([
      ["free", "Free", false],
      ["pro", "pro", true],
    ]);
    expect(catalog.plans[1]).toMatchObject({ priceMonthCents: 900, benefits: ["a", "b"], currency: "usd" });
    expect(catalog.packs.map((p) => [p.id, p.validDays])).toEqual([
      ["p1", 30],
      ["p2", 365],
    ]);
  });

  it("reads meetings in start order with their defaults", () => {
    const meetings = meetingsOf({
      meetings: [
        { id: "b", starts_at: "2026-05-02T10:00:00Z", duration_min: 0, url: "ftp://x", status: "live", venue: "app" },
        { id: "a", starts_at: "2026-05-01T10:00:00Z", duration_min: 30, url: "https://r.test/a", visibility: "public" },
        { id: "c", starts_at: "not a date" },
      ],
    });
    expect(meetings.map((m) => m.id)).toEqual(["a", "b"]);
    expect(meetings[0]).toMatchObject({
      durationMin: 30,
      url: "https://r.test/a",
      visibility: "public",
      status: "scheduled",
    });
    expect(meetings[1]).toMatchObject({ durationMin: 60, url: `${ROOMS_WEB_URL}/b`, status: "live", venue: "app" });
  });

  it("keeps only live rooms with valid ids and someone in them", () => {
    const rooms = liveRoomsOf({
      rooms: [
        { id: "room-1", participants: "2.7", role: "org" },
        { id: "abc", participants: 3 },
        { id: "room-2", participants: 0 },
        { id: "room 3", participants: 1 },
      ],
    });
    expect(rooms).toEqual([
      {
        id: "room-1",
        title: "",
        ownerName: "",
        visibility: "",
        role: "org",
        participants: 2,
        url: `${ROOMS_WEB_URL}/room-1`,
      },
    ]);
  });

  it.each([
    [
      { name: "  Acme  ", icon: "http://x", accent: "#12ab9F", onAccent: "#fff", hide_tolvera: true },
      { name: "Acme", accent: "#12ab9F", hideTolvera: true },
    ],
    [{ name: " " }, null],
    ["Acme", null],
  ])("brand %j", (brand, expected) => {
    expect(orgBrandOf(brand)).toEqual(expected);
  });

  it.each([
    [{ camera_face: { state: "on" } }, true],
    [{ avatar_bank: true }, true],
    [{ camera_face: { allowed: true, state: "off" } }, false],
    [{ camera_face: {} }, false],
    [undefined, false],
  ])("avatar feature of %j", (features, on) => {
    expect(orgContextOf({ features }).features.aiAvatar).toBe(on);
  });

  it.each([
    [
      { in_room: true, room: "abc-defg-hij", title: "  Weekly " },
      { inRoom: true, room: "abc-defg-hij", title: "Weekly" },
    ],
    [
      { in_room: true, room: "abc-defg-hij", title: "" },
      { inRoom: true, room: "abc-defg-hij", title: null },
    ],
    [
      { in_room: true, room: "ABC-defg-hij" },
      { inRoom: false, room: null, title: null },
    ],
    [
      { in_room: "yes", room: "abc-defg-hij" },
      { inRoom: false, room: null, title: null },
    ],
  ])("browser room %j", (body, expected) => {
    expect(browserRoomOf(body)).toEqual(expected);
  });

  it.each([
    [200, { frames_url: "https://f", fps: 0 }, { ok: true, fps: 25, frames: 0, bytes: null }],
    [200, { frames_url: "https://f", fps: 60.4, bytes: 10 }, { ok: true, fps: 60, bytes: 10 }],
    [200, {}, { ok: false, code: "failed" }],
    [403, {}, { ok: false, code: "face_not_allowed" }],
    [409, {}, { ok: false, code: "loop_missing" }],
    [418, {}, { ok: false, code: "failed" }],
  ])("face loop %i %j", (status, body, expected) => {
    expect(faceLoopOf(status, body)).toMatchObject(expected);
  });

  it("keeps catalogue voices with a valid key and a name", () => {
    const voices = catalogVoicesOf({
      voices: [
        { key: "en.v1", name: "Ann", gender: "female", sample_url: "https://s", country: "us", region: " West " },
        { key: "bad key", name: "X" },
        { key: "k2", name: " " },
        { key: "k3", name: "N".repeat(90), sample_url: "http://s", country: "USA" },
      ],
    });
    expect(voices).toEqual([
      { key: "en.v1", name: "Ann", gender: "female", sampleUrl: "https://s", country: "US", region: "West" },
      { key: "k3", name: "N".repeat(80), gender: null, sampleUrl: null },
    ]);
  });
});
