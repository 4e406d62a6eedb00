import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { minutesOf, ssoLookup, ssoStartUrl, webApiUrl, webClient, webRequest } from "../../../src/api/web";
import { BackendServer, startBackend } from "../../servers/backend";

// Real servers on a shared, loaded machine: give each test room beyond the default.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

let server: BackendServer;
beforeAll(async () => {
  server = await startBackend();
});
afterAll(() => server.close());
beforeEach(() => {
  server.web.clear();
  server.received.length = 0;
});

const client = (token: string | null = "tok-1") => webClient(server.url, async () => token);

describe("web application requests", () => {
  it("join the base and path with one slash, and refuse an empty base", () => {
    expect(webApiUrl("https://w.test//", "/api/x")).toBe("https://w.test/api/x");
    expect(() => webApiUrl("", "api/x")).toThrow("TOLVERA_WEB_URL not set");
  });

  it("fail with the body's error, else the status", async () => {
    const cases: [number, unknown, string][] = [
      [403, { error: "plan required" }, "plan required"],
      [500, { message: "no error member" }, "HTTP 500"],
      [502, "not json", "HTTP 502"],
    ];
    for (const [status, body, message] of cases) {
      server.web.set("/api/translate/minutes", { status, body });
      await expect(client().getMinutes()).rejects.toThrow(message);
    }
  });

  it("send the user's token as bearer", async () => {
    server.web.set("/api/translate/minutes", { status: 200, body: { total_seconds_left: 5 } });
    expect((await client("tok-9").getMinutes()).totalSecondsLeft).toBe(5);
    expect(server.received.at(-1)?.auth).toBe("Bearer tok-9");
    await expect(client(null).getMinutes()).rejects.toThrow("not signed in");
  });

  it("abort at their time limit", async () => {
    server.web.set("/api/slow", { status: 200, body: {}, delayMs: 2_000 });
    await expect(webRequest(server.url, "api/slow", { timeoutMs: 50 })).rejects.toThrow(/abort|timeout/i);
  });
});

describe("account requests", () => {
  it("leave ended meetings out of the upcoming list, and keep them for a range", async () => {
    server.web.set("/api/rooms/upcoming", {
      status: 200,
      body: {
        meetings: [
          { id: "m1", starts_at: "2026-05-01T10:00:00Z", status: "ended" },
          { id: "m2", starts_at: "2026-05-02T10:00:00Z" },
        ],
      },
    });
    expect((await client().listUpcomingMeetings()).map((m) => m.id)).toEqual(["m2"]);
    const range = await client().listMeetingsRange(new Date("2026-05-01T00:00:00Z"), new Date("2026-05-03T00:00:00Z"));
    expect(range.map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(server.received.at(-1)?.path).toBe(
      "/api/rooms/upcoming?from=2026-05-01T00%3A00%3A00.000Z&to=2026-05-03T00%3A00%3A00.000Z",
    );
  });

  it("send presence with a valid room only", async () => {
    server.web.set("/api/desktop/presence", { status: 204 });
    await client().sendPresence({ room: "no", offline: true });
    expect(server.received.at(-1)?.body).toEqual({ version: "0.0.0", room: null, offline: true });
    await client().sendPresence({ version: "1.2.3", room: "room_1" });
    expect(server.received.at(-1)?.body).toEqual({ version: "1.2.3", room: "room_1" });
    server.web.set("/api/desktop/presence", { status: 503 });
    await expect(client().sendPresence({})).rejects.toThrow("presence 503");
  });

  it("need an address from checkout, and answer none for an unknown legal status", async () => {
    server.web.set("/api/translate/billing/checkout", { status: 200, body: {} });
    await expect(client().checkoutUrl({ kind: "pack", packId: "p1" })).rejects.toThrow("checkout returned no url");
    expect(server.received.at(-1)?.body).toEqual({ kind: "pack", pack_id: "p1" });
    server.web.set("/api/legal/status", { status: 200, body: { pending: ["tos", "privacy"] } });
    expect(await client().legalStatus()).toEqual({ pending: 2 });
    server.web.set("/api/legal/status", { status: 500, body: {} });
    expect(await client().legalStatus()).toBeNull();
  });
});

describe("rooms and meetings", () => {
  it("ask a room's venue without any token", async () => {
    server.web.set("/api/translate/rooms/room-1", { status: 200, body: { venue: "phone" } });
    expect(await client().roomVenue("room-1")).toBe("phone");
    expect(server.received.at(-1)?.auth).toBe("");
    server.web.set("/api/translate/rooms/room-1", { status: 200, body: { venue: "moon" } });
    expect(await client().roomVenue("room-1")).toBeNull();
  });

  it("create a meeting with a trimmed title and refuse a reply without an address", async () => {
    server.web.set("/api/rooms", { status: 200, body: { id: "abc-defg-hij", url: "https://r.test/x" } });
    const reply = await client().createMeeting({ title: `  ${"t".repeat(130)} `, visibility: "private" });
    expect(reply).toEqual({
      id: "abc-defg-hij",
      url: "https://r.test/x",
      title: "",
      visibility: "",
      status: "scheduled",
    });
    expect(server.received.at(-1)?.body).toEqual({ title: "t".repeat(120), visibility: "private" });
    await client().createMeeting({ title: "  ", visibility: "public" });
    expect(server.received.at(-1)?.body).toEqual({ visibility: "public" });
    server.web.set("/api/rooms", { status: 200, body: { id: "x", url: "ftp://r" } });
    await expect(client().createMeeting({ visibility: "public" })).rejects.toThrow("invalid room reply");
  });

  it("register a room with its defaults, reading back the event only when whole", async () => {
    server.web.set("/api/translate/rooms", { status: 200, body: { event: { slug: "e1" } } });
    expect(await client().registerRoom({ id: "room-9", visibility: "org" })).toEqual({
      id: "room-9",
      visibility: "org",
      active: true,
      url: "",
      event: null,
    });
    expect(server.received.at(-1)?.body).toEqual({ id: "room-9", visibility: "org", active: true, reserved: true });
  });

  it("list events newest first, leaving out those without an address", async () => {
    server.web.set("/api/events", {
      status: 200,
      body: {
        events: [
          { slug: "a", url: "https://e/a", created_at: "2026-01-01", state: "live" },
          { slug: "b", url: "https://e/b", created_at: "2026-02-01", state: "odd" },
          { slug: "c", created_at: "2026-03-01" },
        ],
      },
    });
    expect((await client().listEvents()).map((e) => [e.slug, e.state])).toEqual([
      ["b", "ended"],
      ["a", "live"],
    ]);
  });
});

describe("speaker filter", () => {
  it("asks for a named device only, and reads a filter only with boolean flags", async () => {
    expect(await client().speakerProfile("   ")).toBeNull();
    expect(server.received).toHaveLength(0);
    server.web.set("/api/translate/speaker-profile", {
      status: 200,
      body: { speaker_filter: { shown: true, on: false, mode: "drop" } },
    });
    expect(await client().speakerProfile(" Mic ")).toEqual({ shown: true, on: false, enrolled: false, mode: "drop" });
    expect(server.received.at(-1)?.path).toBe("/api/translate/speaker-profile?platform=desktop&device=Mic");
    server.web.set("/api/translate/speaker-profile", {
      status: 200,
      body: { speaker_filter: { shown: "yes", on: false } },
    });
    expect(await client().speakerProfile("Mic")).toBeNull();
  });
});

describe("minutes", () => {
  it.each([
    [
      { plan_seconds_left: "600", pack_seconds_left: 300 },
      { totalSecondsLeft: 900, low: false },
    ],
    [{ plan_seconds_left: 899 }, { totalSecondsLeft: 899, low: true }],
    [
      { total_seconds_left: 100, low: false },
      { totalSecondsLeft: 100, low: false },
    ],
    [
      { total_seconds_left: -5, plan_seconds_left: -1 },
      { totalSecondsLeft: 0, planSecondsLeft: 0 },
    ],
    [
      { video_factor: 9, ever_had_minutes: false },
      { videoFactor: 4, neverHadMinutes: true, inFactor: 0.5 },
    ],
    [{ plan: { id: "pro" } }, { plan: { id: "pro", name: "pro" } }],
  ])("%j", (body, expected) => {
    expect(minutesOf(body)).toMatchObject(expected);
  });
});

describe("camera report", () => {
  it.each([
    [402, { reason: "no_minutes" }, { kind: "blocked", standing: { allowed: false, reason: "no_minutes" } }],
    [402, { reason: "other" }, { kind: "blocked", standing: { allowed: false, reason: "paid_only" } }],
    [404, {}, { kind: "retry" }],
    [401, {}, { kind: "blocked", standing: { reason: "signed_out" } }],
    [500, {}, { kind: "retry" }],
    [200, { debited_seconds: 12, total_seconds_left: "40" }, { kind: "ok", debitedS: 12, secondsLeft: 40 }],
  ])("status %i %j", async (status, body, expected) => {
    server.web.set("/api/translate/camera", { status, body });
    expect(await client().reportCamera({ id: "c1", totalS: 3 })).toMatchObject(expected);
  });

  it("is blocked as signed out without a user, and retries when the network fails", async () => {
    expect(await client(null).reportCamera({ id: "c1", totalS: 3 })).toMatchObject({
      standing: { reason: "signed_out" },
    });
    const dead = webClient("http://127.0.0.1:1", async () => "t");
    expect(await dead.reportCamera({ id: "c1", totalS: 3 })).toEqual({ kind: "retry" });
  });
});

describe("single sign-on", () => {
  it("finds a company sign-in without sending any token", async () => {
    server.web.set("/api/auth/sso-lookup", {
      status: 200,
      body: { kind: "single", connections: [{ id: "c1", name: "Acme" }], orgName: "Acme", enforced: true },
    });
    expect(await ssoLookup(server.url, "a@acme.test")).toMatchObject({
      kind: "single",
      orgName: "Acme",
      enforced: true,
    });
    expect(server.received.at(-1)).toMatchObject({ auth: "", body: { email: "a@acme.test" } });
  });

  it.each([
    [200, { kind: "single", connections: [] }],
    [200, { kind: "other", connections: [{ id: "c" }] }],
    [500, { kind: "single", connections: [{ id: "c" }] }],
  ])("treats %i %j as none", async (status, body) => {
    server.web.set("/api/auth/sso-lookup", { status, body });
    expect(await ssoLookup(server.url, "a@b.test")).toBeNull();
  });

  it("starts at the web application's company sign-in page", () => {
    const url = new URL(ssoStartUrl("https://w.test/", "c1", "a+b@acme.test"));
    expect(url.pathname).toBe("/auth/sso/start");
    expect(Object.fromEntries(url.searchParams)).toEqual({
      connection: "c1",
      client: "desktop",
      login_hint: "a+b@acme.test",
      next: "/",
    });
  });
});
