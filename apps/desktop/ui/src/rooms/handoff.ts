// A room entry travels from the island, which drains the received room links, to the rooms
// window, which shows the card. The "vq://panel-open" that carries it reaches only a page that
// already listens, and the rooms window's page may still be loading (a link that started the
// program): the entry is therefore also left in the pages' shared storage, for that page to
// take when it mounts. An entry left there longer than a minute is a leftover, not a request.
import { entryFromParams, isRoomId, type SalaEntry } from "./model";
import type { SalaStore } from "./session";

export const HANDOFF_KEY = "vq.sala.handoff";
export const HANDOFF_MAX_AGE_MS = 60_000;

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export type RoomsWindowHost = {
  openRoomsWindow(entry: SalaEntry): Promise<unknown>;
  storage: Store | null;
  now(): number;
  log(level: "info" | "warn", event: string, message: string, context?: Record<string, unknown>): void;
};

const quietly = (run: () => void) => {
  try {
    run();
  } catch {
    // Storage refused (full or disabled): the event alone still carries the entry.
  }
};

export async function handToRoomsWindow(entry: SalaEntry, host: RoomsWindowHost): Promise<boolean> {
  quietly(() => host.storage?.setItem(HANDOFF_KEY, JSON.stringify({ at: host.now(), entry })));
  try {
    await host.openRoomsWindow(entry);
    host.log("info", "sala.entry_handed", entry.mode, { kind: entry.kind, invalid: entry.invalid });
    return true;
  } catch (e) {
    quietly(() => host.storage?.removeItem(HANDOFF_KEY));
    host.log("warn", "sala.entry_hand_failed", e instanceof Error ? e.message : String(e));
    return false;
  }
}

// The entry the island left for this page, if recent; taken once.
export function takeHandedEntry(storage: Store | null, now: number): SalaEntry | null {
  if (!storage) return null;
  let raw: string | null = null;
  quietly(() => {
    raw = storage.getItem(HANDOFF_KEY);
    storage.removeItem(HANDOFF_KEY);
  });
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object") return null;
  const { at, entry } = parsed as { at?: unknown; entry?: unknown };
  if (typeof at !== "number" || !(now - at >= 0 && now - at <= HANDOFF_MAX_AGE_MS)) return null;
  if (!entry || typeof entry !== "object") return null;
  // Read as any other entry from outside the page; a room that is not a code never passes.
  const read = entryFromParams(entry);
  return read.room && !isRoomId(read.room) ? { ...read, room: "", invalid: true } : read;
}

export function forgetHandedEntry(storage: Store | null) {
  quietly(() => storage?.removeItem(HANDOFF_KEY));
}

// Every entry the island's room session opens (a link, a confirmed switch) goes to the rooms
// window; the island's own session keeps none.
export function forwardEntries(store: SalaStore, host: RoomsWindowHost): () => void {
  const forward = () => {
    const entry = store.get().entry;
    if (!entry) return;
    store.closeEntry();
    void handToRoomsWindow(entry, host);
  };
  forward();
  return store.subscribe(forward);
}
