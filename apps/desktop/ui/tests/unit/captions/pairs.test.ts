import { describe, expect, it } from "vitest";
import { feedEntryOfMeeting, pushFeed } from "../../../src/captions/feed";
import {
  fadeOf,
  initialsOf,
  nextCaptionMode,
  nextFadeTickMs,
  pairFromFeed,
  pairFromSentence,
  readCaptionMode,
  shownPairs,
  type CaptionFeedEntry,
  type CaptionPair,
} from "../../../src/captions/pairs";
import type { Sentence } from "../../../src/state/types";

describe("fade", () => {
  it.each([
    [0, 1],
    [-5, 1],
    [Number.NaN, 1],
    [26_000, 1],
    [27_000, 0.75],
    [29_000, 0.25],
    [30_000, 0],
  ])("age %i ms → %f", (age, fade) => expect(fadeOf(age)).toBeCloseTo(fade));

  it("ticks at the next fade step", () => {
    expect(nextFadeTickMs([0], 10_000)).toBe(16_000);
    expect(nextFadeTickMs([0], 27_000)).toBe(250);
    expect(nextFadeTickMs([0], 30_000)).toBeNull();
    expect(nextFadeTickMs([0], 25_995)).toBe(16);
  });
});

const pair = (key: string, at: number): CaptionPair => ({
  key,
  self: false,
  name: "",
  initials: "",
  srcLang: "en",
  src: key,
  dst: "",
  same: true,
  mtPending: false,
  at,
});

describe("shown pairs", () => {
  const pairs = [pair("a", 1), pair("b", 2), pair("c", 3), pair("d", 4)];
  it("shows the newest, oldest first, ranked from the newest", () => {
    expect(shownPairs(pairs, { max: 3, liveClosing: false }).map((p) => `${p.pair.key}${p.rank}`)).toEqual([
      "b2",
      "c1",
      "d0",
    ]);
  });
  it("a closing live line takes one place and shifts the ranks", () => {
    expect(shownPairs(pairs, { max: 3, liveClosing: true }).map((p) => `${p.pair.key}${p.rank}`)).toEqual(["c2", "d1"]);
  });
  it("without a maximum shows prev + 1", () => {
    expect(shownPairs(pairs, { prev: 1, liveClosing: false })).toHaveLength(2);
  });
});

describe("builders", () => {
  const sentence = (p: Partial<Sentence>): Sentence => ({
    key: "k",
    direction: "out",
    seq: 1,
    src: "olá",
    dst: "hello",
    reason: "",
    latency: {},
    spoken: false,
    at: 5,
    mtPending: false,
    ...p,
  });
  it.each<[string, Partial<Sentence>, Partial<CaptionPair>]>([
    ["translated", {}, { self: true, src: "olá", dst: "hello", same: false, srcLang: "pt" }],
    ["pending", { mtPending: true }, { dst: "", same: false, mtPending: true }],
    [
      "translation only",
      { src: "", direction: "in" },
      { self: false, src: "hello", dst: "", same: true, srcLang: "en" },
    ],
  ])("from a sentence: %s", (_n, s, want) => {
    expect(pairFromSentence(sentence(s), { mine: "pt", target: "en" })).toMatchObject(want);
  });

  it("from a feed entry: same when source equals text", () => {
    const e: CaptionFeedEntry = {
      key: "x",
      source: "sala",
      name: "Ana Maria Souza",
      self: false,
      srcLang: "pt",
      src: "oi",
      text: "oi",
      at: 0,
    };
    expect(pairFromFeed(e)).toMatchObject({ same: true, src: "oi", dst: "", name: "Ana", initials: "AS" });
    expect(pairFromFeed({ ...e, text: "hi" })).toMatchObject({ same: false, src: "oi", dst: "hi" });
    expect(initialsOf("  ana ")).toBe("A");
  });
});

describe("caption feed", () => {
  it("keys meeting entries by who spoke", () => {
    expect(feedEntryOfMeeting({ seq: 2, self: true, lang: "pt", text: "x" }, 0)?.key).toBe("m-2-1-pt");
    expect(feedEntryOfMeeting({ seq: 2, self: false, lang: "pt", text: "x" }, 0)?.key).toBe("m-2-0-pt");
  });

  it("replaces by key, ignores blanks and keeps 40", () => {
    const entry = (i: number, text = `t${i}`): CaptionFeedEntry => ({
      key: `k${i}`,
      source: "translate",
      name: "",
      self: false,
      srcLang: "",
      src: "",
      text,
      at: i,
    });
    let feed: CaptionFeedEntry[] = [];
    for (let i = 1; i <= 41; i++) feed = pushFeed(feed, entry(i));
    expect(feed).toHaveLength(40);
    expect(feed.at(-1)?.key).toBe("k2");
    feed = pushFeed(feed, entry(5, "again"));
    expect(feed[0]).toMatchObject({ key: "k5", text: "again" });
    expect(feed.filter((e) => e.key === "k5")).toHaveLength(1);
    expect(pushFeed(feed, entry(99, " "))).toBe(feed);
  });
});

describe("caption mode", () => {
  it("reads old and unknown values and cycles back to island in four presses", () => {
    expect(readCaptionMode("rooms")).toBe("below");
    expect(readCaptionMode("sideways")).toBe("island");
    let m = readCaptionMode("island");
    const seen = [];
    for (let i = 0; i < 4; i++) seen.push((m = nextCaptionMode(m)));
    expect(seen).toEqual(["left", "below", "free", "island"]);
  });
});
