import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { createLogShipper, redactContext, redactText } from "../../../src/api/logs";
import { makeJwt, startBackend, type BackendServer } from "../../servers/backend";

// Real servers on a shared, loaded machine: give each test room beyond the default.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

// Conditions are awaited generously: these tests must hold on a loaded machine.
const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

let server: BackendServer;
beforeAll(async () => {
  server = await startBackend();
  server.web.set("/api/logs", { status: 200, body: {} });
});
afterAll(() => server.close());

// Timers that fire only when the test says so.
function manualClock() {
  const timers: { run: () => void; ms: number }[] = [];
  return {
    timers,
    clock: {
      now: () => new Date("2026-05-01T12:00:00Z"),
      setTimer: (run: () => void, ms: number) => timers.push({ run, ms }),
    },
    fire: async () => {
      const timer = timers.shift();
      timer?.run();
      // The flush is asynchronous; wait until its POST is in or nothing more can happen.
      await new Promise((done) => setTimeout(done, 0));
    },
  };
}

describe("redaction", () => {
  it.each([
    [`token ${makeJwt({ sub: "u" })} here`, "token [jwt] here"],
    ["mail ana.b+x@mail.example.com now", "mail [email] now"],
    ["BEARER   abc.def and bearer x", "BEARER   [redacted] and bearer [redacted]"],
    ["nothing secret", "nothing secret"],
  ])("%s", (text, expected) => {
    expect(redactText(text)).toBe(expected);
  });

  it("drops members by name and values it cannot ship", () => {
    expect(redactContext({ userEmail: "a@b.c", count: 3, note: "Bearer xyz" })).toEqual({
      count: 3,
      note: "Bearer [redacted]",
    });
    const context = redactContext({
      apiKey: "k",
      Cookie: "c",
      "e-mail": "x",
      jwtish: "j",
      authHeader: "h",
      passwd: "p",
      gone: undefined,
      none: null,
      ok: true,
      list: [1],
      long: "x".repeat(400),
    });
    expect(context).toEqual({ gone: null, none: null, ok: true, long: "x".repeat(300) });
    const many = Object.fromEntries(Array.from({ length: 25 }, (_, i) => [`m${i}`, i]));
    expect(Object.keys(redactContext(many))).toHaveLength(20);
  });
});

describe("log shipping", () => {
  it("keeps the newest 100 offline, then ships 20 per flush with the app facts", async () => {
    const { clock, timers, fire } = manualClock();
    const shipper = createLogShipper(clock);
    for (let i = 0; i < 130; i++) shipper.log("info", "test.entry", `n${i}`, { i });
    expect(shipper.pending()).toBe(100);
    // No target yet: the flush keeps everything.
    await fire();
    expect(shipper.pending()).toBe(100);

    shipper.configure({ webUrl: server.url, appVersion: "1.2.3", token: async () => "tok-log" });
    shipper.log("warn", "test.entry", "n130");
    const before = server.received.length;
    while (timers.length > 0) {
      expect(timers[0].ms).toBe(5_000);
      const sent = server.received.length;
      await fire();
      await eventually(() => server.received.length).toBe(sent + 1);
      // The next batch is armed once the POST has been answered.
      await eventually(() => timers.length > 0 || shipper.pending() === 0).toBe(true);
    }
    const posts = server.received.slice(before);
    expect(posts.map((p) => (p.body as { entries: unknown[] }).entries.length)).toEqual([20, 20, 20, 20, 20]);
    expect(posts[0]).toMatchObject({
      path: "/api/logs",
      auth: "Bearer tok-log",
      body: { app_version: "1.2.3", os: "windows" },
    });
    const messages = posts.flatMap((p) => (p.body as { entries: { message: string }[] }).entries.map((e) => e.message));
    expect(messages[0]).toBe("n31");
    expect(messages.at(-1)).toBe("n130");
  });

  it("waits for a token before taking anything out of the queue", async () => {
    const { clock, fire } = manualClock();
    const shipper = createLogShipper(clock);
    shipper.configure({ webUrl: server.url, appVersion: "1", token: async () => null });
    shipper.log("info", "x".repeat(100), "m");
    await fire();
    expect(shipper.pending()).toBe(1);
  });
});
