import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PhoneError, type PhoneAccess, type PhoneCall } from "../../../src/api/phone";
import { PhoneModel, type PhoneApi, type PhonePorts } from "../../../src/pages/island/phoneModel";

const ALLOWED: PhoneAccess = {
  ui: "allowed",
  allowed: true,
  code: null,
  message: null,
  kyc: null,
  verify_url: null,
  team_view: false,
  service_ok: true,
  service_code: null,
  from_numbers: [{ id: "n1", e164: "+5511900001111", label: "Office" }],
};
const NUMBER = "+5511987654321";

const callRow = (over: Partial<PhoneCall> = {}) => ({
  id: "c1",
  direction: "out",
  status: "dialing",
  remote_e164: NUMBER,
  created_at: new Date().toISOString(),
  ...over,
});

function rig(over: Partial<PhoneApi> = {}) {
  const defaults = {
    access: vi.fn(async () => ALLOWED),
    dial: vi.fn(async () => ({ call: callRow(), room: "ph_room-1", quote: { country: "BR", kind: "mobile" } })),
    answer: vi.fn(async () => ({ call: callRow({ direction: "in", status: "answered" }), room: "ph_room-2" })),
    reject: vi.fn(async () => undefined),
    hangup: vi.fn(async () => ({ ...callRow(), status: "ended" }) as PhoneCall),
    recording: vi.fn(async () => null),
    setRecording: vi.fn(async () => undefined),
    dtmf: vi.fn(async () => undefined),
    get: vi.fn(async () => null),
    recent: vi.fn(async () => []),
    contacts: vi.fn(async () => []),
    saveContact: vi.fn(async () => null),
    tariff: vi.fn(async () => null),
  } satisfies PhoneApi;
  const client = { ...defaults, ...over } as typeof defaults;
  let offers: ((row: Record<string, unknown>) => void) | null = null;
  const engine = {
    room: "",
    startSala: vi.fn(async (join: Record<string, unknown>) => void (engine.room = String(join.room))),
    leaveSala: vi.fn(async () => void (engine.room = "")),
  };
  const logs: [string, string, string | undefined, unknown][] = [];
  const ports: PhonePorts = {
    client,
    userId: "u1",
    langs: () => ({ mine: "pt", theirs: "en", displayName: "Ana" }),
    engine: {
      startSala: engine.startSala,
      leaveSala: engine.leaveSala,
      room: () => engine.room,
      micMuted: () => false,
      running: () => true,
    },
    native: { setMicMuted: vi.fn(async () => null), openUrl: vi.fn(async () => null) },
    realtime: {
      watchOffers: (_u, cb) => ((offers = cb), () => (offers = null)),
      watchCall: () => () => undefined,
    },
    cache: null,
    storage: undefined,
    webUrl: "https://web.test",
    log: (level, event, message, context) => void logs.push([level, event, message, context]),
    tones: { ring: vi.fn(), ringBack: vi.fn(), stop: vi.fn() },
  };
  const model = new PhoneModel(ports);
  model.start();
  const offer = (row: Record<string, unknown>) => offers?.(row);
  return { model, client, engine, logs, offer, ports };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => void vi.useFakeTimers({ now: new Date("2026-03-02T10:00:00Z") }));
afterEach(() => void vi.useRealTimers());

describe("phone model", () => {
  it("dials a whole number into a room of its own, and leaves the room when the call ends", async () => {
    const { model, client, engine, logs } = rig();
    await settle();
    model.setNumber("+55 (11) 98765-4321");
    await model.dial();
    expect(client.dial).toHaveBeenCalledWith({ to: NUMBER, remote_lang: "en", seller_lang: "pt", from: "n1" });
    expect(engine.startSala).toHaveBeenCalledWith({
      room: "ph_room-1",
      speaks: "pt",
      hears: "pt",
      displayName: "Ana",
      role: "participant",
      callVoice: "original",
      owner: true,
    });
    // A second dial while the call is under way does nothing.
    await model.dial({ to: "+4930123456" });
    expect(client.dial).toHaveBeenCalledTimes(1);
    await model.hangup();
    expect(engine.leaveSala).toHaveBeenCalledTimes(1);
    expect(model.state.call?.status).toBe("ended");
    expect(logs.filter((l) => l[1] === "phone.end")).toEqual([
      ["info", "phone.end", "ended", { reason: "", talk_s: 0 }],
    ]);
  });

  it("sends nothing for a number that is not whole, and hangs up a call whose room fails", async () => {
    const { model, client, engine } = rig();
    await settle();
    await model.dial({ to: "11 9876" });
    expect(client.dial).not.toHaveBeenCalled();
    expect(model.state.issue?.code).toBe("invalid_number");
    engine.startSala.mockRejectedValueOnce(new Error("invalid room"));
    await model.dial({ to: NUMBER });
    await settle();
    expect(client.hangup).toHaveBeenCalledWith("c1");
  });

  it("is soon for ten minutes after an unavailable refusal, until a working service answers", async () => {
    const { model, client } = rig({
      dial: vi.fn(async () => {
        throw new PhoneError("later", "phone_unavailable", 503);
      }),
    });
    // An access answer that says nothing of the service leaves the refusal standing.
    client.access.mockResolvedValue({ ...ALLOWED, service_ok: null });
    await settle();
    expect(model.reason).toBe("dial");
    await model.dial({ to: NUMBER });
    expect([model.reason, model.state.soon, model.state.issue?.kind]).toEqual(["soon", true, "soon"]);
    await vi.advanceTimersByTimeAsync(599_000);
    expect(model.reason).toBe("soon");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(model.reason).toBe("dial");
    await model.dial({ to: NUMBER });
    expect(model.reason).toBe("soon");
    client.access.mockResolvedValue(ALLOWED);
    await model.refreshAccess();
    expect(model.reason).toBe("dial");
  });

  it("retries an answer while the bridge is not ready", async () => {
    let refusals = 3;
    const answer = vi.fn(async () => {
      if (refusals-- > 0) throw new PhoneError("wait", "bridge_not_ready", 409);
      return { call: callRow({ direction: "in", status: "answered" }), room: "ph_in" };
    });
    const { model, offer, engine } = rig({ answer });
    await settle();
    offer({ id: "o1", call_id: "c1", status: "offered", expires_at: new Date(Date.now() + 30_000).toISOString() });
    expect(model.state.call?.status).toBe("ringing");
    const start = Date.now();
    const done = model.answer();
    await vi.advanceTimersByTimeAsync(4_400);
    expect(model.state.incoming).not.toBeNull();
    await vi.advanceTimersByTimeAsync(200);
    await done;
    expect(Date.now() - start).toBe(4_600);
    expect(answer).toHaveBeenCalledTimes(4);
    expect([model.state.incoming, model.state.call?.status]).toEqual([null, "answered"]);
    expect(engine.startSala).toHaveBeenCalledWith(expect.objectContaining({ room: "ph_in" }));
  });

  it("ignores an offer during a live call and drops one past its expiry", async () => {
    const { model, offer } = rig();
    await settle();
    await model.dial({ to: NUMBER });
    const live = {
      id: "o2",
      call_id: "c9",
      status: "offered",
      expires_at: new Date(Date.now() + 30_000).toISOString(),
    };
    offer(live);
    expect([model.state.incoming, model.state.call?.id]).toEqual([null, "c1"]);
    await model.hangup();
    model.dismiss();
    offer({ ...live, expires_at: new Date(Date.now() + 1_000).toISOString() });
    expect(model.state.call?.id).toBe("c9");
    await vi.advanceTimersByTimeAsync(2_600);
    expect([model.state.incoming, model.state.call]).toEqual([null, null]);
  });

  it("ends a call cancelled while ringing with its room session, even one still starting", async () => {
    const { model, client, engine, logs } = rig({
      dial: vi.fn(async () => ({ call: callRow({ status: "ringing" }), room: "ph_room-1" })),
      hangup: vi.fn(async () => ({ ...callRow(), status: "no_answer" }) as PhoneCall),
    });
    // The engine reports the room only once the session's start has answered.
    let started = () => undefined as void;
    engine.startSala.mockImplementationOnce(
      (join) =>
        new Promise<undefined>((done) => (started = () => ((engine.room = String(join.room)), done(undefined)))),
    );
    await settle();
    await model.dial({ to: NUMBER });
    const hangup = model.hangup();
    await settle();
    expect(engine.leaveSala).not.toHaveBeenCalled();
    started();
    await hangup;
    await settle();
    expect(engine.leaveSala).toHaveBeenCalledTimes(1);
    expect(engine.room).toBe("");
    expect(client.hangup).toHaveBeenCalledWith("c1");
    expect([model.state.call?.status, model.state.cancelled]).toEqual(["no_answer", "c1"]);
    expect(logs.filter((l) => l[1] === "phone.end")).toHaveLength(1);
    model.dismiss();
    expect(model.state.cancelled).toBe("");
  });

  it("rings an offer until its expiry, however far ahead or written without a zone", async () => {
    const { model, offer } = rig();
    await settle();
    const days = 40 * 86_400_000;
    offer({ id: "o3", call_id: "c3", status: "offered", expires_at: new Date(Date.now() + days).toISOString() });
    await vi.advanceTimersByTimeAsync(2 ** 31 + 60_000);
    expect(model.state.incoming?.call_id).toBe("c3");
    await vi.advanceTimersByTimeAsync(days - 2 ** 31);
    expect(model.state.incoming).toBeNull();

    const zone = process.env.TZ;
    process.env.TZ = "Europe/Berlin";
    try {
      const utc = new Date(Date.now() + 60_000).toISOString().slice(0, 19);
      offer({ id: "o4", call_id: "c4", status: "offered", expires_at: utc });
      expect(model.state.incoming?.call_id).toBe("c4");
      await vi.advanceTimersByTimeAsync(55_000);
      expect(model.state.incoming?.call_id).toBe("c4");
      await vi.advanceTimersByTimeAsync(10_000);
      expect(model.state.incoming).toBeNull();
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  it("opens only a web address for verification", async () => {
    const { model, client, ports } = rig();
    for (const [url, opened] of [
      ["https://web.test/kyc?x=1", "https://web.test/kyc?x=1"],
      ["javascript:alert(1)", "https://web.test/org/phone"],
    ]) {
      client.access.mockResolvedValueOnce({ ...ALLOWED, ui: "verify", verify_url: url });
      await model.refreshAccess();
      model.openVerify();
      expect(ports.native?.openUrl).toHaveBeenLastCalledWith(opened);
    }
  });

  it("sends key tones pressed close together as one string", async () => {
    const { model, client } = rig({
      dial: vi.fn(async () => ({ call: callRow({ status: "answered", answered_at: new Date().toISOString() }) })),
    });
    await settle();
    await model.dial({ to: NUMBER });
    for (const key of ["1", "2", "3", "4"]) {
      model.dtmf(key);
      model.dtmf("x");
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(client.dtmf).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(60);
    expect(client.dtmf.mock.calls).toEqual([["c1", "1234"]]);
    expect(model.state.sentDigits).toBe("1234");
  });
});
