// The shared cache: answers of the hosted backend and the web application kept in the pages'
// common local storage, so a newly opened window renders at once and the windows fetch once
// between them. Every storage error is swallowed: without storage every window just fetches.
import { inDesktopShell } from "../runtime/bridge";
import { findHost } from "../runtime/host";

export const SWR_PREFIX = "vq.swr.v1|";
export const SWR_LOCK_HOLD_MS = 15_000;
export const SWR_ALL = "*";

export type SwrRecord<T = unknown> = { v: T; at: number };
export type SwrScope = { userId: string; orgId: string };
export type SwrStorage = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

export function swrKey(scope: SwrScope, resource: string): string {
  return `${SWR_PREFIX}${scope.userId}|${scope.orgId || "-"}|${resource}`;
}

export function swrOrgKey(userId: string): string {
  return `${SWR_PREFIX}${userId}|@org`;
}

export function pageStorage(): SwrStorage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function get(storage: SwrStorage | undefined, key: string): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

function put(storage: SwrStorage | undefined, key: string, value: string) {
  try {
    storage?.setItem(key, value);
  } catch {
    // full or refused: the next window fetches for itself
  }
}

function drop(storage: SwrStorage | undefined, key: string) {
  try {
    storage?.removeItem(key);
  } catch {
    // nothing to undo
  }
}

export function swrRead<T = unknown>(storage: SwrStorage | undefined, key: string): SwrRecord<T> | undefined {
  const text = get(storage, key);
  if (text === null) return undefined;
  try {
    const parsed = JSON.parse(text) as unknown;
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
    const record = parsed as Record<string, unknown>;
    if (typeof record.at !== "number" || !("v" in record)) return undefined;
    return { v: record.v as T, at: record.at };
  } catch {
    return undefined;
  }
}

export function swrIsFresh(record: SwrRecord | undefined, windowMs: number, now: number): boolean {
  if (!record) return false;
  const age = now - record.at;
  return age >= 0 && age < windowMs;
}

// Advisory: two windows testing at the same moment may both win; the later record wins.
export function swrTryLock(
  storage: SwrStorage | undefined,
  key: string,
  now: number,
  holdMs = SWR_LOCK_HOLD_MS,
): boolean {
  const lockKey = `${key}|lock`;
  const held = Number(get(storage, lockKey));
  if (get(storage, lockKey) !== null && Number.isFinite(held)) {
    const age = now - held;
    if (age >= 0 && age < holdMs) return false;
  }
  put(storage, lockKey, String(now));
  return true;
}

export function swrUnlock(storage: SwrStorage | undefined, key: string) {
  drop(storage, `${key}|lock`);
}

export function swrStore<T>(storage: SwrStorage | undefined, key: string, value: T, now: number): SwrRecord<T> {
  const record = { v: value, at: now };
  put(storage, key, JSON.stringify(record));
  swrUnlock(storage, key);
  return record;
}

type Listener = (key: string) => void;
const listeners = new Set<Listener>();
let sourcesInstalled = false;

function signal(key: string) {
  for (const l of [...listeners]) {
    try {
      l(key);
    } catch (e) {
      console.error("swr listener", e);
    }
  }
}

function emitSwr(key: string) {
  if (!inDesktopShell) return;
  findHost()
    ?.emit("vq://swr", { key })
    .catch(() => undefined);
}

function installSources() {
  if (sourcesInstalled) return;
  sourcesInstalled = true;
  if (typeof window !== "undefined") {
    window.addEventListener("storage", (e: StorageEvent) => {
      if (e.key === null) signal(SWR_ALL);
      else if (e.key.startsWith(SWR_PREFIX)) signal(e.key);
    });
  }
  const host = findHost();
  if (inDesktopShell && host) {
    host
      .listen("vq://swr", (record) => {
        const key = (record.payload as { key?: unknown } | null)?.key;
        if (typeof key === "string") signal(key);
      })
      .catch(() => undefined);
  }
}

export function swrSubscribe(listener: Listener): () => void {
  installSources();
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function swrPublish<T>(key: string, value: T, now: number = Date.now()): SwrRecord<T> {
  const record = swrStore(pageStorage(), key, value, now);
  signal(key);
  emitSwr(key);
  return record;
}

export function swrInvalidateAll() {
  signal(SWR_ALL);
  emitSwr(SWR_ALL);
}

export function swrOrgOf(storage: SwrStorage | undefined, userId: string): string {
  return get(storage, swrOrgKey(userId)) ?? "";
}

function allKeys(storage: SwrStorage | undefined): string[] {
  const keys: string[] = [];
  try {
    if (!storage) return keys;
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k !== null) keys.push(k);
    }
  } catch {
    // what was read so far is all there is
  }
  return keys;
}

// Removes every cache key but those of the kept scope (and its user's organisation key).
export function swrPurge(storage: SwrStorage | undefined, keep?: SwrScope): number {
  const keepPrefix = keep ? swrKey(keep, "") : undefined;
  const keepOrg = keep ? swrOrgKey(keep.userId) : undefined;
  const doomed = allKeys(storage).filter(
    (k) => k.startsWith(SWR_PREFIX) && !(keepPrefix && k.startsWith(keepPrefix)) && k !== keepOrg,
  );
  for (const k of doomed) drop(storage, k);
  return doomed.length;
}

export function swrSetOrg(storage: SwrStorage | undefined, userId: string, orgId: string): boolean {
  if (swrOrgOf(storage, userId) === (orgId ?? "")) return false;
  swrPurge(storage, { userId, orgId });
  if (orgId) put(storage, swrOrgKey(userId), orgId);
  else drop(storage, swrOrgKey(userId));
  return true;
}

export function swrScopeOf(storage: SwrStorage | undefined, userId: string | null | undefined): SwrScope | undefined {
  return userId ? { userId, orgId: swrOrgOf(storage, userId) } : undefined;
}

// "now", "3 minutes ago", "2 days ago" in the page's locale.
export function relativeTimeLabel(then: number, now: number, locale: string): string {
  const s = Math.max(0, Math.round((now - then) / 1000));
  const fmt = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  if (s < 60) return fmt.format(0, "second");
  if (s < 3600) return fmt.format(-Math.floor(s / 60), "minute");
  if (s < 86_400) return fmt.format(-Math.floor(s / 3600), "hour");
  return fmt.format(-Math.floor(s / 86_400), "day");
}
