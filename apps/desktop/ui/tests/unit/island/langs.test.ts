import { describe, expect, it } from "vitest";
import {
  EnrollTake,
  defaultOriginalMode,
  enrollVerdict,
  hearingChange,
  hearingLevelHint,
  hearingModeOf,
  mineOf,
  otherLangsOf,
  pickMine,
  pickOther,
  swapTo,
  takeIsShort,
  targetOf,
  withHearingLevel,
} from "../../../src/pages/island/langs";

describe("languages", () => {
  it.each([
    ["en", "", "pt"],
    ["pt", "", "en"],
    ["en", "auto", "pt"],
    ["en", "en", "pt"],
    ["en", "xx", "pt"],
    ["en", " ES ", "es"],
    ["en", "pt-pt", "pt-PT"],
  ])("mine %s with target %j → %s", (mine, target, expected) => {
    expect(targetOf(target, mine)).toBe(expected);
  });

  it("mine falls back to the system's speech language, then pt", () => {
    expect(mineOf("", "fr-FR")).toBe("fr");
    expect(mineOf(undefined, "xx-YY")).toBe("pt");
    expect(mineOf("de", "fr-FR")).toBe("de");
    // As native code resolves it: a code it would not keep counts as empty; pt-PT stays regional.
    expect(mineOf("PT", "en")).toBe("en");
    expect(mineOf("", "pt-PT")).toBe("pt-PT");
  });

  it("cleans the other languages and keeps three", () => {
    expect(otherLangsOf([" ES", "", "auto", "en", "es", "fr", "de", "it"], "en", "pt")).toEqual(["es", "fr", "de"]);
    expect(otherLangsOf(["en", "auto"], "en", "pt")).toEqual(["pt"]);
  });

  it("swap and picks trade places with the other side", () => {
    expect(swapTo("es", "en", ["es", "fr"])).toEqual({ myLang: "es", targetLang: "en", otherLangs: ["en", "fr"] });
    expect(swapTo("es", "en", ["es", "fr", "de"]).otherLangs).toEqual(["en", "fr", "de"]);
    expect(pickMine("fr", "en", ["es", "fr"])).toEqual({ myLang: "fr", targetLang: "en", otherLangs: ["en", "es"] });
    expect(pickMine("it", "en", ["es"])).toEqual({ myLang: "it" });
  });

  it.each([
    ["a 4th language shows the limit and changes nothing", "it", ["es", "fr", "de"], false, { kind: "max" }],
    ["removing the only language changes nothing", "es", ["es"], false, { kind: "none" }],
    ["adding", "fr", ["es"], false, { kind: "patch", patch: { otherLangs: ["es", "fr"], targetLang: "es" } }],
    [
      "removing the first moves the target",
      "es",
      ["es", "fr"],
      false,
      { kind: "patch", patch: { otherLangs: ["fr"], targetLang: "fr" } },
    ],
    ["none means no translation", "none", ["es"], false, { kind: "original" }],
    ["original mode: a listed language is kept", "es", ["es"], true, { kind: "none", voiceMode: "translated" }],
    [
      "original mode: a new language is added",
      "fr",
      ["es"],
      true,
      { kind: "patch", patch: { otherLangs: ["es", "fr"], targetLang: "es" }, voiceMode: "translated" },
    ],
  ])("%s", (_name, lang, others, original, expected) => {
    expect(pickOther(lang, others, original)).toEqual(expected);
  });
});

describe("hearing", () => {
  const mode = { ...defaultOriginalMode, originalBed: true };

  it("reads the mode", () => {
    expect(hearingModeOf(false, { ...mode, hearOriginal: true })).toBe("off");
    expect(hearingModeOf(true, { ...mode, hearOriginal: true })).toBe("caption");
    expect(hearingModeOf(true, mode)).toBe("voice");
  });

  it.each([
    ["voice", "off", { translateIn: false }],
    ["caption", "off", { translateIn: false }],
    ["off", "caption", { original: { ...mode, hearOriginal: true }, translateIn: true }],
    ["voice", "caption", { original: { ...mode, hearOriginal: true } }],
    ["caption", "voice", { original: { ...mode, hearOriginal: false } }],
    ["voice", "voice", {}],
  ] as const)("%s → %s", (from, to, expected) => {
    expect(hearingChange(from, to, { ...mode, hearOriginal: from === "caption" })).toEqual(expected);
  });

  it("the slider drives the caption level or the original bed", () => {
    expect(withHearingLevel("caption", defaultOriginalMode, 40)).toEqual({ ...defaultOriginalMode, captionLevel: 0.4 });
    expect(withHearingLevel("voice", defaultOriginalMode, 150)).toEqual({
      ...defaultOriginalMode,
      originalBed: true,
      originalBedLevel: 1,
    });
    expect([
      hearingLevelHint("voice", 0),
      hearingLevelHint("voice", 100),
      hearingLevelHint("voice", 50),
      hearingLevelHint("caption", 0),
    ]).toEqual(["hear.volume.zero", "hear.volume.full", "hear.volume.mid", "hear.caption.zero"]);
  });
});

// Runs recorder ticks of 100 ms: `voice` decides each tick.
function record(voice: (i: number) => boolean, maxTicks = 200) {
  const take = new EnrollTake();
  for (let i = 1; i <= maxTicks; i++) {
    if (take.tick({ elapsedS: i / 10, voice: voice(i) }) === "save") return { take, at: i / 10 };
  }
  return { take, at: null };
}

describe("speaker enrolment take", () => {
  it("ends early after a pause once 3 s and 4 s of voice are in", () => {
    const { take, at } = record((i) => i <= 45);
    expect(at).toBeCloseTo(5.7);
    expect(takeIsShort(take.elapsedS, take.voiceMs)).toBe(false);
  });

  it("a pause before enough voice does not end the take; 12 s does", () => {
    const { take, at } = record((i) => i <= 20);
    expect(at).toBe(12);
    expect(takeIsShort(take.elapsedS, take.voiceMs)).toBe(true);
  });

  it("short pauses while reading do not add up", () => {
    const { at } = record((i) => Math.floor(i / 5) % 2 === 0);
    expect(at).toBe(12);
  });

  it.each([
    [2.9, 5000, true],
    [5, 3900, true],
    [3, 4000, false],
  ])("a %d s take with %d ms of voice short: %s", (s, voice, short) => {
    expect(takeIsShort(s, voice)).toBe(short);
  });

  it("maps the enrolment answer", () => {
    expect([enrollVerdict("ok"), enrollVerdict("too_little_voice"), enrollVerdict("unavailable")]).toEqual([
      "done",
      "short",
      "error",
    ]);
  });
});
