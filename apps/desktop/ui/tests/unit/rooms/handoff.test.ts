import { describe, expect, it, vi } from "vitest";
import { forwardEntries, HANDOFF_KEY, takeHandedEntry, type RoomsWindowHost } from "../../../src/rooms/handoff";
import type { SalaEntry } from "../../../src/rooms/model";
import { SalaStore, type SalaEngine, type SalaPort } from "../../../src/rooms/session";
import { defaultEngineStatus } from "../../../src/state/engine";
import type { EngineStatus } from "../../../src/state/types";

const flush = () => new Promise((r) => setTimeout(r, 0));

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

// The island's room session with links queued natively, and the rooms window it hands to.
function island(links: unknown[], state: Partial<EngineStatus> = {}, join: SalaEngine["salaJoin"] = null) {
  let now = 1_000_000;
  const port: SalaPort = {
    inShell: true,
    newSalaId: async () => "new-room-id",
    takeSalaLinks: vi.fn(async () => links.splice(0)),
    setSalaHears: async () => null,
    setSalaCallVoice: async () => true,
    onEvent: async () => () => undefined,
    onSalaLink: async () => () => undefined,
    now: () => now,
    setInterval: () => 0,
    clearInterval: () => undefined,
    log: () => undefined,
  };
  const engine: SalaEngine = {
    state: { ...defaultEngineStatus(), ...state } as EngineStatus,
    sessions: {},
    salaJoin: join,
    startSala: vi.fn(async () => undefined),
    leaveSala: vi.fn(async () => undefined),
    stop: vi.fn(async () => undefined),
  };
  const storage = memoryStorage();
  const logs: string[] = [];
  const host: RoomsWindowHost = {
    openRoomsWindow: vi.fn(async (_entry: SalaEntry) => null),
    storage,
    now: () => now,
    log: (_level, event) => void logs.push(event),
  };
  const store = new SalaStore(port, { drainLinks: true });
  store.update({
    engine,
    mode: "supabase",
    signedIn: true,
    web: null,
    displayName: "Ana",
    openMeeting: vi.fn(async () => true),
  });
  forwardEntries(store, host);
  store.start();
  return { store, engine, host, storage, logs, tick: (ms: number) => (now += ms) };
}

const link = (room: string, extra: Record<string, unknown> = {}) => ({
  room,
  hear: "",
  speak: "",
  go: false,
  invalid: false,
  ...extra,
});
const joinEntry = (room: string, extra: Partial<SalaEntry> = {}): SalaEntry => ({
  kind: "call",
  mode: "join",
  room,
  hear: "",
  speak: "",
  invalid: false,
  ...extra,
});

describe("room links from the island to the rooms window", () => {
  it("hands the later of two queued links to the rooms window and keeps no entry of its own", async () => {
    const { store, host, storage } = island([
      link("zzzz-yyyy", { hear: "en" }),
      link("abcd-efgh", { hear: "es", speak: "pt" }),
    ]);
    await flush();
    expect(host.openRoomsWindow).toHaveBeenCalledTimes(1);
    expect(host.openRoomsWindow).toHaveBeenCalledWith(joinEntry("abcd-efgh", { hear: "es", speak: "pt" }));
    expect(store.get().entry).toBeNull();
    // Left for a rooms page that was not listening yet, taken once.
    expect(takeHandedEntry(storage, 1_000_500)).toEqual(joinEntry("abcd-efgh", { hear: "es", speak: "pt" }));
    expect(takeHandedEntry(storage, 1_000_500)).toBeNull();
  });

  it("an invalid link still opens the rooms window, with no room", async () => {
    const { host } = island([link("ab", { invalid: true })]);
    await flush();
    expect(host.openRoomsWindow).toHaveBeenCalledWith(joinEntry("", { invalid: true }));
  });

  it.each<[string, Partial<EngineStatus>, string | null]>([
    ["the room already running is ignored", { status: "running", sala: { room: "abcd-efgh" } }, null],
    ["another room while running asks first", { status: "running", sala: { room: "qqqq-rrrr" } }, "abcd-efgh"],
  ])("%s", async (_, state, asked) => {
    const { store, host } = island([link("abcd-efgh")], state);
    await flush();
    expect(host.openRoomsWindow).not.toHaveBeenCalled();
    expect(store.get().switchTo?.room ?? null).toBe(asked);
  });

  it("a confirmed switch leaves the running room, then hands the link's entry over", async () => {
    const join = {
      room: "qqqq-rrrr",
      speaks: "pt",
      hears: "en",
      displayName: "Ana",
      role: "participant",
      callVoice: "auto",
      owner: false,
    };
    const { store, host, engine } = island(
      [link("abcd-efgh")],
      { status: "running", sala: { room: "qqqq-rrrr" } },
      join,
    );
    await flush();
    await store.confirmSwitch();
    await flush();
    expect(engine.leaveSala).toHaveBeenCalledTimes(1);
    expect(host.openRoomsWindow).toHaveBeenCalledWith(joinEntry("abcd-efgh"));
  });

  it("a rooms window that cannot open leaves nothing behind for a later page", async () => {
    const { host, storage, logs } = island([link("abcd-efgh")]);
    vi.mocked(host.openRoomsWindow).mockRejectedValueOnce(new Error("window_missing"));
    await flush();
    expect(host.openRoomsWindow).toHaveBeenCalledTimes(1);
    expect(storage.items.has(HANDOFF_KEY)).toBe(false);
    expect(logs).toContain("sala.entry_hand_failed");
  });
});

describe("takeHandedEntry", () => {
  const at = 5_000_000;
  it.each<[string, string, SalaEntry | null]>([
    ["fresh", JSON.stringify({ at, entry: joinEntry("abcd-efgh") }), joinEntry("abcd-efgh")],
    ["a minute old is a leftover", JSON.stringify({ at: at - 60_001, entry: joinEntry("abcd-efgh") }), null],
    ["from the future", JSON.stringify({ at: at + 1, entry: joinEntry("abcd-efgh") }), null],
    ["not JSON", "{", null],
    ["no entry", JSON.stringify({ at }), null],
    [
      "a room that is not a code",
      JSON.stringify({ at, entry: { ...joinEntry("../x?y"), hear: "en" } }),
      joinEntry("", { hear: "en", invalid: true }),
    ],
    [
      "made up fields read as an entry",
      JSON.stringify({ at, entry: { kind: "x", room: 7 } }),
      { kind: "meeting", mode: "create", room: "", hear: "", speak: "", invalid: false },
    ],
  ])("%s", (_, raw, want) => {
    const storage = memoryStorage();
    storage.setItem(HANDOFF_KEY, raw);
    expect(takeHandedEntry(storage, at)).toEqual(want);
    expect(storage.items.has(HANDOFF_KEY)).toBe(false);
  });

  it("no storage, nothing", () => expect(takeHandedEntry(null, at)).toBeNull());
});
