import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { callOf, parsePhoneOffer, parseTariff, PhoneClient, PhoneError } from "../../../src/api/phone";
import { BackendServer, startBackend } from "../../servers/backend";

vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

let server: BackendServer;
let token = "";
beforeAll(async () => {
  server = await startBackend();
  token = server.sessionFor("ana@example.com").access_token as string;
});
afterAll(() => server.close());
beforeEach(() => {
  server.web.clear();
  server.received.length = 0;
  server.phoneCalls.clear();
});

const client = (t: string | null = token, base = server.url) => new PhoneClient(base, async () => t);

describe("phone client", () => {
  it("sends each operation with its method, path and body", async () => {
    server.phoneCalls.set("c 1", { id: "c 1", status: "answered" });
    const c = client();
    const ops: [() => Promise<unknown>, string, string, unknown][] = [
      [() => c.dial({ to: "+5511987654321" }), "POST", "/api/phone/calls", { to: "+5511987654321" }],
      [() => c.answer("c 1", "pt"), "POST", "/api/phone/calls/c%201/answer", { seller_lang: "pt" }],
      [() => c.answer("c 1"), "POST", "/api/phone/calls/c%201/answer", {}],
      [() => c.reject("c 1"), "POST", "/api/phone/calls/c%201/reject", {}],
      [() => c.hangup("c 1"), "POST", "/api/phone/calls/c%201/hangup", {}],
      [() => c.recording("c 1"), "GET", "/api/phone/calls/c%201/recording", {}],
      [() => c.setRecording("c 1", "start"), "POST", "/api/phone/calls/c%201/recording", { action: "start" }],
      [() => c.dtmf("c 1", "12#"), "POST", "/api/phone/calls/c%201/dtmf", { digits: "12#" }],
      [() => c.get("c 1"), "GET", "/api/phone/calls/c%201", {}],
      [() => c.recent(), "GET", "/api/phone/calls?limit=30", {}],
      [() => c.contacts(), "GET", "/api/phone/contacts", {}],
      [() => c.saveContact({ name: "Ana" }), "POST", "/api/phone/contacts", { name: "Ana" }],
      [() => c.saveContact({ name: "Bo" }, "k/1"), "PATCH", "/api/phone/contacts/k%2F1", { name: "Bo" }],
      [() => c.deleteContact("k/1"), "DELETE", "/api/phone/contacts/k%2F1", {}],
      [() => c.tariff("+55 11"), "GET", "/api/phone/access?to=%2B55%2011", {}],
      [() => c.access(), "GET", "/api/phone/access", {}],
    ];
    for (const [run, method, path, body] of ops) {
      server.received.length = 0;
      await run().catch(() => undefined);
      expect(server.received.map((r) => [r.method, r.path, r.body])).toEqual([[method, path, body]]);
      expect(server.received[0].auth).toBe(`Bearer ${token}`);
    }
    // The answer's records come back parsed.
    expect((await c.get("c 1"))?.status).toBe("ended");
    expect(await c.recording("c 1")).toBeNull();
  });

  it("refuses without a base or a token, and reads failures into codes", async () => {
    await expect(client(token, "").access()).rejects.toMatchObject({ code: "not_configured", status: 0 });
    await expect(client(null).access()).rejects.toMatchObject({ code: "unauthorized", status: 401 });
    server.web.set("/api/phone/calls", { status: 402 });
    await expect(client().dial({})).rejects.toMatchObject({ code: "http_402", status: 402 });
    server.web.set("/api/phone/calls", {
      status: 503,
      body: { error: "starting", message: "warming up", retry_after_s: 30, eta_s: 45 },
    });
    const e = (await client()
      .dial({})
      .catch((x: unknown) => x)) as PhoneError;
    expect(e).toBeInstanceOf(PhoneError);
    expect([e.code, e.message, e.retryAfterS, e.etaS]).toEqual(["starting", "warming up", 30, 45]);
    server.web.set("/api/phone/calls", { status: 503, body: { error: "no_server", eta_s: 0 } });
    await expect(client().dial({})).rejects.toMatchObject({ code: "no_server", etaS: null });
  });

  it("gives up after 20 s, and reads a missing access call as allowed", async () => {
    const timeout = vi.spyOn(AbortSignal, "timeout");
    server.web.set("/api/phone/access", { status: 404 });
    expect(await client().access()).toMatchObject({ ui: "allowed", allowed: true, service_ok: null });
    expect(timeout).toHaveBeenCalledWith(20_000);
    timeout.mockRestore();
  });
});

describe("phone records", () => {
  it("offers need their four texts; optional fields are texts or null", () => {
    const base = { id: "o", call_id: "c", status: "offered", expires_at: "2026-01-01T00:00:00Z" };
    expect(parsePhoneOffer({ ...base, remote_e164: "+1", remote_name: 5 })).toMatchObject({
      remote_e164: "+1",
      remote_name: null,
    });
    for (const field of ["id", "call_id", "status", "expires_at"])
      expect(parsePhoneOffer({ ...base, [field]: 1 })).toBeNull();
    expect(callOf({ status: "ringing" })).toBeNull();
  });

  it("tariffs", () => {
    const cases: [unknown, unknown][] = [
      ["x", null],
      [{ error: "invalid_number" }, "invalid"],
      [
        { country: "BR", plan_minutes_per_call_minute: 1.5 },
        { country: "BR", allowed: true, factor: 1.5 },
      ],
      [
        { country: "BR", allowed: false, plan_minutes_per_call_minute: 2 },
        { country: "BR", allowed: false, factor: 2 },
      ],
      [{ country: "", plan_minutes_per_call_minute: 2 }, null],
      [{ country: "BR", plan_minutes_per_call_minute: 0 }, null],
    ];
    for (const [input, out] of cases) expect(parseTariff(input)).toEqual(out);
  });
});
