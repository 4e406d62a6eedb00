import { describe, expect, it } from "vitest";
import {
  relativeTimeLabel,
  swrIsFresh,
  swrKey,
  swrOrgKey,
  swrOrgOf,
  swrPurge,
  swrRead,
  swrSetOrg,
  swrStore,
  swrTryLock,
  swrUnlock,
  type SwrStorage,
} from "../../../src/settings/cache";

class MemoryStorage implements SwrStorage {
  private items = new Map<string, string>();
  constructor(entries: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(entries)) this.items.set(k, v);
  }
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
  keys() {
    return [...this.items.keys()].sort();
  }
}

// Storage that refuses every access, as a locked-down browser profile does.
const refusing: SwrStorage = {
  get length(): number {
    throw new Error("denied");
  },
  key: () => {
    throw new Error("denied");
  },
  getItem: () => {
    throw new Error("denied");
  },
  setItem: () => {
    throw new Error("denied");
  },
  removeItem: () => {
    throw new Error("denied");
  },
};

const KEY = swrKey({ userId: "u1", orgId: "" }, "profile");

describe("shared cache records", () => {
  it("spells its keys", () => {
    expect(KEY).toBe("vq.swr.v1|u1|-|profile");
    expect(swrKey({ userId: "u1", orgId: "o9" }, "brand")).toBe("vq.swr.v1|u1|o9|brand");
    expect(swrOrgKey("u1")).toBe("vq.swr.v1|u1|@org");
  });

  it.each<[string, string | null]>([
    ["not json", "{v:1"],
    ["an array", "[1]"],
    ["null", "null"],
    ["a text at", '{"v":1,"at":"5"}'],
    ["no v", '{"at":5}'],
    ["absent", null],
  ])("reads %s as no record", (_, text) => {
    const storage = new MemoryStorage(text === null ? {} : { [KEY]: text });
    expect(swrRead(storage, KEY)).toBeUndefined();
  });

  it("stores a value, dated, and releases the lock", () => {
    const storage = new MemoryStorage();
    expect(swrTryLock(storage, KEY, 10)).toBe(true);
    expect(swrStore(storage, KEY, { name: "Ana" }, 20)).toEqual({ v: { name: "Ana" }, at: 20 });
    expect(swrRead(storage, KEY)).toEqual({ v: { name: "Ana" }, at: 20 });
    expect(storage.getItem(`${KEY}|lock`)).toBeNull();
    expect(swrRead(storage, KEY.replace("profile", "x"))).toBeUndefined();
    expect(swrStore(storage, KEY, null, 30)).toEqual({ v: null, at: 30 });
    expect(swrRead(storage, KEY)).toEqual({ v: null, at: 30 });
  });

  it.each([
    [15_000, 30_000, true],
    [15_000, 10_000, false],
    [-5_000, 30_000, false],
    [0, 1, true],
    [1, 1, false],
  ])("a record %i ms old is fresh in a %i ms window: %s", (age, windowMs, fresh) => {
    const now = 1_000_000;
    expect(swrIsFresh({ v: 1, at: now - age }, windowMs, now)).toBe(fresh);
  });

  it.each<[string, string | null, boolean]>([
    ["a lock 14,999 ms old", String(1_000_000 - 14_999), false],
    ["a lock 15,000 ms old", String(1_000_000 - 15_000), true],
    ["a lock dated in the future", String(1_000_000 + 1), true],
    ["an unreadable lock", "soon", true],
    ["no lock", null, true],
  ])("%s lets a new fetch start: %s", (_, lock, taken) => {
    const storage = new MemoryStorage(lock === null ? {} : { [`${KEY}|lock`]: lock });
    expect(swrTryLock(storage, KEY, 1_000_000)).toBe(taken);
    if (taken) expect(storage.getItem(`${KEY}|lock`)).toBe("1000000");
    swrUnlock(storage, KEY);
    expect(storage.getItem(`${KEY}|lock`)).toBeNull();
  });

  it("without storage reads nothing, writes nothing and lets every window fetch", () => {
    expect(swrRead(refusing, KEY)).toBeUndefined();
    expect(swrTryLock(refusing, KEY, 5)).toBe(true);
    expect(swrTryLock(undefined, KEY, 5)).toBe(true);
    expect(swrStore(refusing, KEY, 1, 5)).toEqual({ v: 1, at: 5 });
    expect(swrPurge(refusing)).toBe(0);
    expect(swrSetOrg(refusing, "u1", "o1")).toBe(true);
    expect(swrOrgOf(undefined, "u1")).toBe("");
  });
});

describe("organisation moves", () => {
  const entries = () =>
    new MemoryStorage({
      "vq.swr.v1|u1|A|brand": "{}",
      "vq.swr.v1|u1|A|brand|lock": "1",
      "vq.swr.v1|u1|B|minutes": "{}",
      "vq.swr.v1|u1|Bx|minutes": "{}",
      "vq.swr.v1|u1|-|profile": "{}",
      "vq.swr.v1|u1|@org": "A",
      "vq.swr.v1|u2|B|brand": "{}",
      "vq.swr.v1|u2|@org": "B",
      "vq-lang-recent": "[]",
    });

  it("moving a user from A to B keeps only that user's B entries and organisation key", () => {
    const storage = entries();
    expect(swrSetOrg(storage, "u1", "B")).toBe(true);
    expect(storage.keys()).toEqual(["vq-lang-recent", "vq.swr.v1|u1|@org", "vq.swr.v1|u1|B|minutes"]);
    expect(swrOrgOf(storage, "u1")).toBe("B");
  });

  it("the same organisation again changes nothing", () => {
    const storage = entries();
    expect(swrSetOrg(storage, "u1", "A")).toBe(false);
    expect(storage.length).toBe(9);
  });

  it("leaving every organisation removes the organisation key", () => {
    const storage = entries();
    expect(swrSetOrg(storage, "u1", "")).toBe(true);
    expect(storage.keys()).toEqual(["vq-lang-recent", "vq.swr.v1|u1|-|profile"]);
    expect(swrSetOrg(storage, "u1", "")).toBe(false);
  });

  it("a purge for a scope keeps that scope's entries and its user's organisation key", () => {
    const storage = entries();
    expect(swrPurge(storage, { userId: "u1", orgId: "A" })).toBe(5);
    expect(storage.keys()).toEqual([
      "vq-lang-recent",
      "vq.swr.v1|u1|@org",
      "vq.swr.v1|u1|A|brand",
      "vq.swr.v1|u1|A|brand|lock",
    ]);
  });

  it("a purge without a scope removes every cache key and counts them", () => {
    const storage = entries();
    expect(swrPurge(storage)).toBe(8);
    expect(storage.keys()).toEqual(["vq-lang-recent"]);
  });
});

describe("relative time", () => {
  it.each([
    [59, "now"],
    [60, "1 minute ago"],
    [3_599, "59 minutes ago"],
    [3_600, "1 hour ago"],
    [90_000, "yesterday"],
    [200_000, "2 days ago"],
    [-30, "now"],
  ])("%i s ago reads %s", (seconds, label) => {
    expect(relativeTimeLabel(0, seconds * 1000, "en-US")).toBe(label);
  });

  it("speaks the page locale", () => {
    expect(relativeTimeLabel(0, 59_000, "pt-BR")).toBe("agora");
    expect(relativeTimeLabel(0, 3_599_000, "pt-BR")).toBe("há 59 minutos");
  });
});
