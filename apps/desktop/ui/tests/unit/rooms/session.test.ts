import { describe, expect, it, vi } from "vitest";
import type { RoomMember } from "../../../src/api/records";
import { webClient } from "../../../src/api/web";
import { openMeetingWindow, type MeetingHost } from "../../../src/rooms/meeting";
import { SalaStore, type RoomsWeb, type SalaEngine, type SalaInputs, type SalaPort } from "../../../src/rooms/session";
import { defaultEngineStatus } from "../../../src/state/engine";
import type { EngineStatus } from "../../../src/state/types";

// A page in virtual time: intervals run when the test advances the clock.
function fakePort(extra: Partial<SalaPort> = {}) {
  let now = 0;
  let next = 1;
  const timers = new Map<number, { fn: () => void; ms: number; due: number }>();
  const emit: { event?: (e: unknown) => void; link?: () => void } = {};
  const logs: [string, string, string, unknown][] = [];
  const port: SalaPort = {
    inShell: true,
    newSalaId: async () => "new-room-id",
    takeSalaLinks: async () => [],
    setSalaHears: async () => null,
    setSalaCallVoice: vi.fn(async () => true),
    onEvent: async (cb) => ((emit.event = cb as (e: unknown) => void), () => undefined),
    onSalaLink: async (cb) => ((emit.link = cb as () => void), () => undefined),
    now: () => now,
    setInterval: (fn, ms) => (timers.set(next, { fn, ms, due: now + ms }), next++),
    clearInterval: (h) => void timers.delete(h as number),
    log: (level, event, message, context) => void logs.push([level, event, message, context]),
    ...extra,
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.due <= end).sort((a, b) => a[1].due - b[1].due)[0];
      if (!due) break;
      now = due[1].due;
      due[1].due += due[1].ms;
      due[1].fn();
      await Promise.resolve();
    }
    now = end;
    await new Promise((r) => setTimeout(r, 0));
  };
  return { port, advance, emit, logs, timers };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function fakeWeb(members: RoomMember[] = []) {
  return {
    registerRoom: vi.fn(async () => ({})),
    listRoomMembers: vi.fn(async () => members),
    decideRoomMember: vi.fn(async () => ({})),
  } satisfies RoomsWeb;
}

function engineWith(state: Partial<EngineStatus>, extra: Partial<SalaEngine> = {}): SalaEngine {
  return {
    state: { ...defaultEngineStatus(), ...state } as EngineStatus,
    sessions: {},
    salaJoin: null,
    startSala: vi.fn(async () => undefined),
    leaveSala: vi.fn(async () => undefined),
    stop: vi.fn(async () => undefined),
    ...extra,
  };
}

const inputs = (engine: SalaEngine, web: RoomsWeb | null, extra: Partial<SalaInputs> = {}): SalaInputs => ({
  engine,
  mode: "supabase",
  signedIn: true,
  web,
  displayName: "Ana",
  openMeeting: vi.fn(async () => true),
  ...extra,
});

const member = (userId: string, status: RoomMember["status"]): RoomMember => ({
  userId,
  name: `<i>${userId}</i>`,
  email: "",
  status,
  createdAt: "",
});

describe("knocks", () => {
  it.each<[string, Partial<EngineStatus>, number]>([
    ["owner, running", { status: "running", sala: { room: "abcd-efgh", owner: true } }, 3],
    ["not the owner", { status: "running", sala: { room: "abcd-efgh", owner: false } }, 0],
    ["phone room", { status: "running", sala: { room: "ph_0123456789abcdef0123456789abcdef0123", owner: true } }, 0],
    ["starting", { status: "starting", sala: { room: "abcd-efgh", owner: true } }, 0],
  ])("%s: fetched at once and every 5 s", async (_, state, fetches) => {
    const { port, advance } = fakePort();
    const web = fakeWeb([member("u1", "pending"), member("u2", "approved")]);
    const store = new SalaStore(port, { drainLinks: false });
    store.start();
    store.update(inputs(engineWith(state), web));
    await advance(10_000);
    expect(web.listRoomMembers).toHaveBeenCalledTimes(fetches);
    if (fetches) expect(store.get().knocks.map((k) => k.userId)).toEqual(["u1"]);
  });

  it("stops with the run and drops an answer that arrives after", async () => {
    const { port, advance } = fakePort();
    let answer: (m: RoomMember[]) => void = () => undefined;
    const web = { ...fakeWeb(), listRoomMembers: vi.fn(() => new Promise<RoomMember[]>((r) => (answer = r))) };
    const store = new SalaStore(port, { drainLinks: false });
    store.update(inputs(engineWith({ status: "running", sala: { room: "abcd-efgh", owner: true } }), web));
    store.update(inputs(engineWith({ status: "idle", sala: null }), web));
    answer([member("late", "pending")]);
    await advance(20_000);
    expect(web.listRoomMembers).toHaveBeenCalledTimes(1);
    expect(store.get().knocks).toEqual([]);
  });

  it("admit removes the knock at once and approves it on the server", async () => {
    const { port, logs } = fakePort();
    const web = fakeWeb([member("u1", "pending"), member("u2", "pending")]);
    const store = new SalaStore(port, { drainLinks: false });
    store.update(inputs(engineWith({ status: "running", sala: { room: "abcd-efgh", owner: true } }), web));
    await flush();
    expect(store.get().knocks[0].name).toBe("<i>u1</i>");
    web.decideRoomMember.mockRejectedValueOnce(new Error("HTTP 500"));
    await store.admit("u1");
    await store.deny("u2");
    expect(store.get().knocks).toEqual([]);
    expect(web.decideRoomMember.mock.calls).toEqual([
      ["abcd-efgh", "u1", "approve"],
      ["abcd-efgh", "u2", "deny"],
    ]);
    expect(logs).toContainEqual(["warn", "sala.decide_failed", "HTTP 500", { action: "approve" }]);
  });
});

it("knocks and admissions reach the web application as its members calls", async () => {
  const sent: { url: string; method: string; body: unknown; auth: string }[] = [];
  vi.stubGlobal("fetch", async (url: URL, init: RequestInit) => {
    const headers = init.headers as Record<string, string>;
    sent.push({
      url: String(url),
      method: init.method ?? "GET",
      body: init.body ? JSON.parse(String(init.body)) : null,
      auth: headers.Authorization,
    });
    return new Response(JSON.stringify({ members: [{ user_id: "u1", name: "Kim", status: "pending" }] }), {
      status: 200,
    });
  });
  try {
    const { port } = fakePort();
    const store = new SalaStore(port, { drainLinks: false });
    store.update(
      inputs(
        engineWith({ status: "running", sala: { room: "abcd-efgh", owner: true } }),
        webClient("https://web.test", async () => "tok"),
      ),
    );
    await vi.waitFor(() => expect(store.get().knocks.map((k) => k.name)).toEqual(["Kim"]), {
      timeout: 20_000,
      interval: 20,
    });
    await store.admit("u1");
    expect(sent).toEqual([
      { url: "https://web.test/api/translate/rooms/abcd-efgh/members", method: "GET", body: null, auth: "Bearer tok" },
      {
        url: "https://web.test/api/translate/rooms/abcd-efgh/members",
        method: "POST",
        body: { action: "approve", user_id: "u1" },
        auth: "Bearer tok",
      },
    ]);
  } finally {
    vi.unstubAllGlobals();
  }
});

describe("creating and entering", () => {
  const request = {
    room: "",
    speaks: "pt",
    hears: "en",
    callVoice: "auto",
    visibility: "public" as const,
    role: "participant" as const,
  };

  it("create: new id, registered, then started as owner; the entry closes", async () => {
    const { port } = fakePort();
    const web = fakeWeb();
    const engine = engineWith({ status: "idle" });
    const store = new SalaStore(port, { drainLinks: false });
    store.update(inputs(engine, web));
    store.openEntry({ kind: "call" });
    await store.create(request);
    expect(web.registerRoom).toHaveBeenCalledWith({
      id: "new-room-id",
      visibility: "public",
      active: true,
      name: "Ana",
    });
    expect(engine.startSala).toHaveBeenCalledWith({
      room: "new-room-id",
      speaks: "pt",
      hears: "en",
      displayName: "Ana",
      role: "participant",
      callVoice: "auto",
      owner: true,
    });
    expect(store.get()).toMatchObject({ entry: null, busy: false, error: null });
  });

  it("a refused registration keeps the entry with the error and starts nothing", async () => {
    const { port, logs } = fakePort();
    const web = { ...fakeWeb(), registerRoom: vi.fn(async () => Promise.reject(new Error("room_limit"))) };
    const engine = engineWith({ status: "idle" });
    const store = new SalaStore(port, { drainLinks: false });
    store.update(inputs(engine, web));
    store.openEntry({ kind: "call" });
    await store.create(request);
    expect(engine.startSala).not.toHaveBeenCalled();
    expect(store.get()).toMatchObject({ error: "room_limit", busy: false });
    expect(store.get().entry).not.toBeNull();
    expect(logs.map((l) => l[1])).toContain("sala.create_failed");
  });

  it("a native id that is not a room code is refused before any request", async () => {
    const { port } = fakePort({ newSalaId: async () => "../x" });
    const web = fakeWeb();
    const store = new SalaStore(port, { drainLinks: false });
    store.update(inputs(engineWith({}), web));
    await store.create(request);
    expect(web.registerRoom).not.toHaveBeenCalled();
  });

  it("enter starts the join as a non-owner", async () => {
    const { port } = fakePort();
    const engine = engineWith({});
    const store = new SalaStore(port, { drainLinks: false });
    store.update(inputs(engine, null));
    await store.enter({ ...request, room: "abcd-efgh", role: "listener" });
    expect(engine.startSala).toHaveBeenCalledWith(
      expect.objectContaining({ room: "abcd-efgh", role: "listener", owner: false }),
    );
  });
});

describe("room links", () => {
  it("of two queued links only the last is handled", async () => {
    const { port } = fakePort({
      takeSalaLinks: async () => [
        { room: "first-room", hear: "", speak: "", go: true, invalid: false },
        { room: "second-room", hear: "es", speak: "", go: false, invalid: false },
      ],
    });
    const store = new SalaStore(port, { drainLinks: true });
    const given = inputs(engineWith({}), null);
    store.update(given);
    store.start();
    await flush();
    expect(store.get().entry).toEqual({
      kind: "call",
      mode: "join",
      room: "second-room",
      hear: "es",
      speak: "",
      invalid: false,
    });
    expect(given.openMeeting).not.toHaveBeenCalled();
  });

  it("a link to another room while running asks; confirming leaves and opens its entry", async () => {
    const { port, emit } = fakePort({ takeSalaLinks: async () => [{ room: "other-room", go: false }] });
    const store = new SalaStore(port, { drainLinks: true });
    const engine = engineWith({ status: "running", sala: { room: "abcd-efgh" } }, { salaJoin: { room: "abcd-efgh" } });
    store.update(inputs(engine, null));
    store.start();
    await flush();
    emit.link?.();
    await flush();
    expect(store.get().switchTo?.room).toBe("other-room");
    await store.confirmSwitch();
    expect(engine.leaveSala).toHaveBeenCalled();
    expect(store.get().entry?.room).toBe("other-room");
  });
});

describe("events and timers", () => {
  it("room events build the roster and captions; partials are swept", async () => {
    const { port, emit, advance } = fakePort();
    const store = new SalaStore(port, { drainLinks: false });
    store.start();
    store.update(inputs(engineWith({ status: "running", sala: { room: "abcd-efgh" } }), null));
    await flush();
    emit.event?.({
      direction: "room",
      event: { type: "roster", participants: [{ participant_id: "a", display_name: "Ana" }] },
    });
    emit.event?.({ direction: "out", event: { type: "roster", participants: [] } });
    emit.event?.({ direction: "room", event: { type: "caption", speaker: "a", text: "olá" } });
    expect(store.get().roster.participants).toHaveLength(1);
    await advance(6_000);
    expect(Object.keys(store.get().captions.partials)).toEqual(["a"]);
    await advance(2_000);
    expect(store.get().captions.partials).toEqual({});
  });

  it("what the room's events bring before the state names the room is kept; another room clears it", async () => {
    const { port, emit } = fakePort();
    const store = new SalaStore(port, { drainLinks: false });
    store.start();
    store.update(inputs(engineWith({ status: "running" }), null));
    await flush();
    emit.event?.({
      direction: "room",
      event: { type: "roster", participants: [{ participant_id: "a", display_name: "Ana" }] },
    });
    emit.event?.({ direction: "room", event: { type: "caption", speaker: "a", text: "olá", final: true, seq: 1 } });
    store.update(inputs(engineWith({ status: "running", sala: { room: "abcd-efgh" } }), null));
    expect(store.get().roster.participants.map((p) => p.id)).toEqual(["a"]);
    expect(store.get().captions.finals.map((c) => c.text)).toEqual(["olá"]);
    // Moving on to another room: its own roster, and the captions start empty.
    store.update(
      inputs(
        engineWith({
          status: "running",
          sala: { room: "ijkl-mnop", roster: { type: "roster", participants: [{ participant_id: "b" }] } },
        }),
        null,
      ),
    );
    expect(store.get().roster.participants.map((p) => p.id)).toEqual(["b"]);
    expect(store.get().captions.finals).toEqual([]);
  });

  it("the call voice turns translated when the call speaks alone, and is told to native code", async () => {
    const { port, advance } = fakePort();
    const store = new SalaStore(port, { drainLinks: false });
    const sala = { room: "abcd-efgh", callVoiceAuto: true, callVoice: "original", callSpeech: true };
    store.update(inputs(engineWith({ status: "running", sala }), null));
    await advance(2_500);
    expect(port.setSalaCallVoice).toHaveBeenCalledWith("translated");
    expect(store.get().callVoice).toMatchObject({ reason: "unowned" });
  });

  it("the host out of minutes pauses the room once; the next ready clears it", async () => {
    const { port, emit, logs } = fakePort();
    const store = new SalaStore(port, { drainLinks: false });
    store.start();
    await flush();
    const engine = engineWith(
      { status: "error", errorCode: "host_no_minutes", sala: { room: "abcd-efgh" } },
      { salaJoin: { room: "abcd-efgh" } },
    );
    store.update(inputs(engine, null));
    store.update(inputs(engine, null));
    expect(store.get().paused).toBe(true);
    expect(logs.filter((l) => l[1] === "sala.paused")).toHaveLength(1);
    emit.event?.({ direction: "room", event: { type: "ready" } });
    expect(store.get().paused).toBe(false);
  });

  it("waiting for approval is timed from the first approval report", async () => {
    const { port, advance } = fakePort();
    const store = new SalaStore(port, { drainLinks: false });
    const waiting = { room: { direction: "room" as const, state: "connecting", detail: "approval:pending" } };
    await advance(1_000);
    store.update(inputs(engineWith({ status: "running", sala: { room: "abcd-efgh" } }, { sessions: waiting }), null));
    await advance(5_000);
    store.update(inputs(engineWith({ status: "running", sala: { room: "abcd-efgh" } }, { sessions: waiting }), null));
    expect(store.get().waitingSince).toBe(1_000);
    store.update(
      inputs(
        engineWith(
          { status: "running", sala: { room: "abcd-efgh" } },
          { sessions: { room: { direction: "room", state: "ready" } } },
        ),
        null,
      ),
    );
    expect(store.get().waitingSince).toBeNull();
  });
});

describe("opening a meeting", () => {
  function host() {
    const calls: string[] = [];
    const h: MeetingHost = {
      inShell: true,
      openMeeting: async (room, url) => void calls.push(`open_meeting ${room} ${url}`),
      showLogin: async () => void calls.push("show_login"),
      toast: async (text) => void calls.push(`toast ${text}`),
      openTab: (url) => void calls.push(`tab ${url}`),
      log: (level, event, _m, context) => void calls.push(`${level} ${event} ${JSON.stringify(context)}`),
      translate: (key) => key,
    };
    return { h, calls };
  }

  it("hands off with the meeting path and opens the address it gets", async () => {
    const { h, calls } = host();
    const web = { webHandoffUrl: vi.fn(async () => "https://rooms.example/x") };
    expect(await openMeetingWindow({ user: {}, web, renewSession: async () => true }, "abc-defg-hij", h)).toBe(true);
    expect(web.webHandoffUrl).toHaveBeenCalledWith("/abc-defg-hij?embed=app", "rooms");
    expect(calls).toEqual(["open_meeting abc-defg-hij https://rooms.example/x"]);
  });

  it("HTTP 401 with a failed renewal: session toast, sign-in window, no meeting window", async () => {
    const { h, calls } = host();
    const web = { webHandoffUrl: vi.fn(async () => Promise.reject(new Error("HTTP 401"))) };
    expect(await openMeetingWindow({ user: {}, web, renewSession: async () => false }, "abc-defg-hij", h)).toBe(false);
    expect(web.webHandoffUrl).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([
      'warn rooms.handoff_failed {"next":"/abc-defg-hij","reason":"session"}',
      "toast meeting.open.session",
      "show_login",
    ]);
  });

  it("a renewed session is tried once more; a second refusal is a hand-off failure", async () => {
    const { h, calls } = host();
    const web = { webHandoffUrl: vi.fn(async () => Promise.reject(new Error("HTTP 500"))) };
    expect(await openMeetingWindow({ user: {}, web, renewSession: async () => true }, "new", h)).toBe(false);
    expect(web.webHandoffUrl).toHaveBeenCalledTimes(2);
    expect(calls).toEqual([
      'warn rooms.handoff_failed {"next":"/new","reason":"handoff","retried":true}',
      "toast meeting.open.failed",
    ]);
  });

  it("signed out it opens the rooms address; a room that is not a code opens nothing", async () => {
    const { h, calls } = host();
    const web = { webHandoffUrl: vi.fn(async () => "https://x") };
    expect(await openMeetingWindow({ user: null, web, renewSession: async () => true }, "abcd", h)).toBe(true);
    expect(await openMeetingWindow({ user: {}, web, renewSession: async () => true }, "../admin", h)).toBe(false);
    expect(web.webHandoffUrl).not.toHaveBeenCalled();
    expect(calls[0]).toBe("open_meeting abcd https://rooms.tolvera.com/abcd?embed=app");
  });
});
