import { describe, expect, it } from "vitest";
import {
  endPatch,
  firstStepIndex,
  footerAt,
  languageLabel,
  pickMine,
  pickTarget,
  startingPair,
  swapPair,
  looksLikeSpeaker,
  cableInstallMessage,
  devicesInUse,
  pictureInitials,
} from "../../../src/pages/onboarding/wizard";

describe("onboarding wizard", () => {
  it.each([
    ["saved languages win", "de", "fr", "en", { mine: "de", target: "fr" }],
    ["no own language: the system's", "", "", "es", { mine: "es", target: "en" }],
    ["a system language we do not speak: Portuguese", "", "", "xx", { mine: "pt", target: "en" }],
    ["English speakers talk to Portuguese speakers by default", "en", "", "pt", { mine: "en", target: "pt" }],
    ["a target equal to one's own is replaced", "fr", "fr", "pt", { mine: "fr", target: "en" }],
    ["a target written loosely is read", "en", " PT-pt ", "pt", { mine: "en", target: "pt-PT" }],
    ["auto is no target", "pt", "auto", "pt", { mine: "pt", target: "en" }],
  ])("starting pair: %s", (_, myLang, targetLang, system, pair) => {
    expect(startingPair(myLang, targetLang, system)).toEqual(pair);
  });

  it("swaps when one's own language is picked from the other side, and keeps the hearing list with the target", () => {
    const pair = { mine: "pt", target: "en" };
    expect(pickMine(pair, "en")).toEqual({ myLang: "en", targetLang: "pt", otherLangs: ["pt"] });
    expect(pickMine(pair, "de")).toEqual({ myLang: "de" });
    expect(pickTarget("ja")).toEqual({ targetLang: "ja", otherLangs: ["ja"] });
    expect(swapPair(pair)).toEqual({ myLang: "en", targetLang: "pt", otherLangs: ["pt"] });
  });

  it.each([
    [
      "finished, tour never taken",
      "finished",
      "",
      { onboardingDone: true, onboardingSkipped: false, tourState: "pending", myLang: "pt", targetLang: "en" },
    ],
    [
      "skipped, tour never taken",
      "skipped",
      "",
      { onboardingDone: true, onboardingSkipped: true, tourState: "pending" },
    ],
    [
      "skipped, tour already taken",
      "skipped",
      "done",
      { onboardingDone: true, onboardingSkipped: true, tourState: "done" },
    ],
  ] as const)("ending: %s", (_, how, tour, patch) => {
    expect(endPatch(how, tour, { mine: "pt", target: "en" })).toEqual(patch);
  });

  it("walks its step list: a step outside it starts at the first, and the last one finishes", () => {
    expect([
      firstStepIndex(1, 1),
      firstStepIndex(3, 1),
      firstStepIndex(3, 5),
      firstStepIndex(7, 5),
      firstStepIndex(NaN, 5),
    ]).toEqual([0, 0, 2, 0, 0]);
    expect(footerAt(0, 1)).toEqual({ back: false, forward: "finish" });
    expect(footerAt(0, 5)).toEqual({ back: false, forward: "next" });
    expect(footerAt(4, 5)).toEqual({ back: true, forward: "finish" });
  });

  it.each([
    ["Português (Brasil)", "pt-BR", "português"],
    ["Inglês", "pt-BR", "inglês"],
    ["English", "en-US", "English"],
    ["中文（简体）", "ja", "中文"],
    ["Русский", "ru", "русский"],
  ])("language %j in a sentence of %s reads %j", (name, locale, label) => {
    expect(languageLabel(name, locale)).toBe(label);
  });

  it.each([
    ["Alto-falante (Realtek(R) Audio)", true],
    ["Fone de ouvido (alto-falante USB)", false],
    ["Fone de ouvido (Realtek)", false],
    ["LAUTSPRECHER (USB)", true],
    ["Speakers (WH-1000XM4)", false],
    ["Głośniki (High Definition Audio)", true],
    ["HDMI output", false],
    ["", false],
  ])("headphones named %j look like a speaker: %s", (name, speaker) => {
    expect(looksLikeSpeaker(name)).toBe(speaker);
  });

  it("reads the devices in use, the picture's initials, and the cable's install failures", () => {
    expect(devicesInUse({ systemMic: "", defaultInput: "Mic A", systemPhones: "Phones B" })).toEqual({
      mic: "Mic A",
      phones: "Phones B",
    });
    expect(devicesInUse(null)).toEqual({ mic: "", phones: "" });
    expect(pictureInitials("ana souza", "x@y.z")).toBe("AN");
    expect(pictureInitials("  ", "zoe@y.z")).toBe("ZO");
    const t = (key: string, params?: Record<string, unknown>) => (params ? `${key} ${JSON.stringify(params)}` : key);
    expect(cableInstallMessage("denied\u001fREF-1", t)).toBe("vmic.fail.denied · REF-1");
    expect(cableInstallMessage("cancelled", t)).toBe("vmic.fail.cancelled");
    expect(cableInstallMessage("pulse refused", t)).toBe('audio.cable.install.failed {"error":"pulse refused"}');
    expect(cableInstallMessage(false, t)).toBe('audio.cable.install.failed {"error":"audio.cable.install.noDriver"}');
  });
});
