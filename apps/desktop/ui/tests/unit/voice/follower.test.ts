// The reading follower fed with level readings as the recorder gives them, every 50 ms.
import { describe, expect, it } from "vitest";
import { FOLLOWER, normalRate, ReadingFollower, splitReadingUnits } from "../../../src/voice/follower";
import { readingScripts } from "../../../src/voice/scripts";

const STEP = 50;
function play(f: ReadingFollower, levelDb: number, ms: number) {
  for (let t = 0; t < ms; t += STEP) f.feed(levelDb, STEP);
}

// Clauses ending at 6 and 18 letters, then a long tail, so the end is never near.
const SCRIPT = "Aaa bbb, ccc ddd eee fff. " + "kkkk llll mmmm nnnn oooo ".repeat(8);

describe("reading follower", () => {
  it("never lights a word in silence or under a steady noise", () => {
    for (const level of [-120, -70, -40]) {
      const f = new ReadingFollower(readingScripts.en, "en");
      play(f, level, 60_000);
      expect(f.lit).toBe(0);
      expect(f.shown).toBe(0);
    }
  });

  it("lets a cough under 450 ms of voice move nothing it learns from, and lands a real turn", () => {
    const start = FOLLOWER.startRate * 14;
    const cough = new ReadingFollower(SCRIPT, "en");
    play(cough, -70, 2000);
    play(cough, -20, 250);
    play(cough, -70, 1500);
    expect(cough.rate).toBe(start);
    expect(cough.estimate).toBeLessThan(6);

    const turn = new ReadingFollower(SCRIPT, "en");
    play(turn, -70, 2000);
    play(turn, -20, 1400);
    play(turn, -70, 1000);
    expect(turn.estimate).toBe(18);
    expect(turn.rate).not.toBe(start);
    expect(turn.lit).toBeGreaterThan(0);
  });

  it("follows a whole reading to the end", () => {
    const f = new ReadingFollower(readingScripts.en, "en");
    play(f, -70, 1000);
    for (let i = 0; i < 60 && !f.done; i++) {
      play(f, -22, 1800);
      play(f, -70, 500);
    }
    play(f, -70, 2000);
    expect(f.done).toBe(true);
    expect(f.lit).toBe(f.units.length);
  });

  it("keeps punctuation with the character before it in Japanese and Chinese", () => {
    expect(splitReadingUnits("今日は、晴れ。", "ja")).toEqual(["今", "日", "は、", "晴", "れ。"]);
    expect(splitReadingUnits("你好，世界！", "zh")).toEqual(["你", "好，", "世", "界！"]);
    expect(splitReadingUnits("Hello there, you", "en")).toEqual(["Hello ", "there, ", "you"]);
    const f = new ReadingFollower("今日は、晴れ。", "ja");
    expect(f.total).toBe(5);
    expect(f.bounds).toEqual([3, 5]);
    expect(normalRate("ja")).toBe(7.5);
  });

  it("has a script in every speech language", () => {
    expect(Object.keys(readingScripts)).toHaveLength(27);
    for (const [lang, text] of Object.entries(readingScripts)) {
      const f = new ReadingFollower(text, lang);
      // About a minute of relaxed reading at the language's own pace; never a short one.
      expect(f.total / normalRate(lang)).toBeGreaterThan(20);
      expect(f.bounds.length).toBeGreaterThan(5);
    }
  });
});
