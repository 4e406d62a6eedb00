import { describe, expect, it } from "vitest";
import {
  calibrationScript,
  extraReadingSentences,
  finishOffer,
  goodSpeechS,
  moreToRead,
  pastScript,
  splitSentences,
  takeOf,
  takeTick,
  type TakeClock,
} from "../../../src/pages/onboarding/calibration";
import { CALIB_PAIRS } from "../../../src/pages/onboarding/phrases";
import { uiLocales } from "../../../src/i18n";

const SV =
  "Hej och välkommen. Jag heter Anna och jobbar i Malmö. Vi ses på mötet i morgon klockan nio! " +
  "Kan du skicka rapporten? Tack så mycket för hjälpen. Det regnar ute idag. Jag dricker kaffe varje morgon. " +
  "Bussen kommer om fem minuter. Min katt sover i soffan. Vi hörs nästa vecka. Ha en bra dag.";
const EN =
  "Good morning, everyone. Thanks for joining the call today. Let me share my screen now. " +
  "Can you all see it? We have three topics to cover. First, the budget for next year. Second, the new hires. " +
  "Third, the launch date.";
const TEXTS = { sv: SV, en: EN };

// Runs a take through polls of 100 ms with the voice flags given, then silence; answers the
// poll at which it ended and how.
function runTake(voice: boolean[], limitMs = 40_000) {
  let clock: TakeClock = { voicedMs: 0, silenceMs: 0, startedAt: 0 };
  for (let now = 100, i = 0; now <= limitMs; now += 100, i++) {
    const tick = takeTick(clock, voice[i] ?? false, now);
    clock = tick.clock;
    if (tick.end) return { at: now, end: tick.end };
  }
  return null;
}

describe("calibration script", () => {
  it("says each pair as statement and question, then reads six Portuguese sentences", () => {
    const script = calibrationScript("pt", TEXTS);
    expect(script).toHaveLength(18);
    expect(script.slice(0, 3)).toEqual([
      { kind: "statement", text: "Está me ouvindo." },
      { kind: "statement", text: "A gente fecha na sexta." },
      { kind: "question", text: "Deu certo?" },
    ]);
    expect(script[11]).toEqual({ kind: "question", text: "Está me ouvindo?" });
    expect(script.slice(12).every((p) => p.kind === "read")).toBe(true);
    expect(script[12].text).toBe("Bom dia, obrigado por aceitar a reunião.");
  });

  it("gives a language without pairs ten reading prompts and no questions", () => {
    const script = calibrationScript("sv", TEXTS);
    expect(script).toHaveLength(10);
    expect(script.every((p) => p.kind === "read")).toBe(true);
    expect(script[0].text).toBe("Hej och välkommen.");
  });

  it("reads English where a language has no reading text", () => {
    const script = calibrationScript("de", TEXTS);
    expect(script).toHaveLength(18);
    expect(script[12].text).toBe("Good morning, everyone.");
  });

  it("adds sentences not read yet when the script ran out short of voice", () => {
    const script = calibrationScript("en", TEXTS);
    const extra = extraReadingSentences("en", 3, script, TEXTS);
    expect(extra.map((p) => p.text)).toEqual(["Second, the new hires.", "Third, the launch date."]);
    const pt = extraReadingSentences("pt", 3, calibrationScript("pt", TEXTS), {
      pt: "Uma frase a mais para ler. Outra ainda.",
    });
    expect(pt.map((p) => p.text)).toEqual(["Uma frase a mais para ler.", "Outra ainda."]);
    expect(pastScript(25)).toBe("extend");
    expect(pastScript(30)).toBe("finish");
  });

  it("still has something to read once every sentence was read: those read fewest times, reading first", () => {
    // Swedish: ten of its eleven sentences in the script, then the last one, then rounds again.
    let script = calibrationScript("sv", TEXTS);
    const rounds = [0, 1, 2].map(() => {
      const more = moreToRead("sv", script, TEXTS);
      script = [...script, ...more];
      return more.map((p) => p.text);
    });
    expect(rounds).toEqual([
      ["Ha en bra dag."],
      ["Hej och välkommen.", "Jag heter Anna och jobbar i Malmö.", "Vi ses på mötet i morgon klockan nio!"],
      ["Kan du skicka rapporten?", "Tack så mycket för hjälpen.", "Det regnar ute idag."],
    ]);
    // Portuguese with nothing new left: the reading sentences come before the short pairs.
    const pt = calibrationScript("pt", {});
    expect(moreToRead("pt", pt, {}).map((p) => p.kind)).toEqual(["read", "read", "read"]);
    expect(moreToRead("pt", pt, {})[0].text).toBe("Bom dia, obrigado por aceitar a reunião.");
  });

  it.each([
    [0, false, 30],
    [5.7, false, 25],
    [29.2, false, 1],
    [30, true, 0],
    [47.5, true, 0],
  ])("with %s s of good speech, finishing is offered: %s (%s s missing)", (good, ready, left) => {
    expect(finishOffer(good)).toEqual({ ready, left });
  });

  it.each([
    ["drops runs shorter than eight characters", "Oi. Tudo bem com você? Sim!", ["Tudo bem com você?"]],
    ["keeps a closing quote", "Ele disse «vamos embora.» Depois saiu.", ["Ele disse «vamos embora.»", "Depois saiu."]],
    ["a text without an end is one sentence", "  sem ponto final  ", ["sem ponto final"]],
    [
      "ends of other scripts",
      "今日はいい天気ですね。明日も晴れるかな？",
      ["今日はいい天気ですね。", "明日も晴れるかな？"],
    ],
  ])("splits sentences: %s", (_, text, sentences) => {
    expect(splitSentences(text)).toEqual(sentences);
  });

  it("has six pairs, statement then question, in every interface language", () => {
    const langs = new Set(uiLocales.map((l) => l.code.split("-")[0]));
    for (const lang of langs) {
      const pairs = CALIB_PAIRS[lang];
      expect(pairs, lang).toHaveLength(6);
      for (const [statement, question] of pairs) {
        expect(statement, lang).not.toMatch(/[?？؟]$/);
        expect(question, lang).toMatch(/[?？؟]$/);
      }
    }
  });
});

describe("calibration takes", () => {
  it("ends a take 900 ms into silence once 450 ms of voice were heard", () => {
    const voice = Array<boolean>(5).fill(true);
    expect(runTake(voice)).toEqual({ at: 1_400, end: "silence" });
  });

  it("does not end on a short sound: 0.3 s of voice then silence is cut at 25 s", () => {
    expect(runTake([true, true, true])).toEqual({ at: 25_000, end: "cut" });
  });

  it("silence restarts with each voiced poll", () => {
    const voice = [true, true, true, true, true, false, false, false, false, false, false, false, false, true];
    expect(runTake(voice)).toEqual({ at: 2_300, end: "silence" });
  });

  it("counts good speech only, and reads a take answer defensively", () => {
    const takes = new Map([
      [0, takeOf({ speechS: 2.5, verdict: "good" }, 0)],
      [1, takeOf({ speechS: 4, verdict: "low" }, 1)],
      [2, takeOf({ speechS: 1.5, verdict: "good", blocksDb: [-20, null] }, 2)],
    ]);
    expect(goodSpeechS(takes)).toBe(4);
    expect(takes.get(2)?.blocksDb).toEqual([-20, 0]);
    expect(takeOf({ verdict: "great" }, 3).verdict).toBe("none");
  });
});
