import { afterEach, describe, expect, it } from "vitest";
import { applyUiLocale } from "../../../src/i18n/locales";
import {
  defaultTargetLang,
  flagCountryOf,
  langListRows,
  langListText,
  langShortLabel,
  languageQuality,
  peopleText,
  qualityScore,
  readRecentLanguages,
  recordRecentLanguage,
  scoreTooltip,
  speechLangOfTag,
} from "../../../src/i18n/speechPick";
import { SPEECH_LANGS } from "../../../src/i18n/speechLangs";

afterEach(() => void applyUiLocale("en-US"));

class Memory {
  items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
}

describe("tags", () => {
  it.each<[unknown, string | undefined]>([
    ["nn-NO", "nb"],
    ["no", "nb"],
    ["in", "id"],
    ["pt_PT", "pt-PT"],
    ["PT-br", "pt"],
    [" EN-us ", "en"],
    ["zh-Hans", "zh"],
    ["", undefined],
    ["-pt", undefined],
    ["xx", undefined],
    [7, undefined],
  ])("speech language of %j is %s", (tag, code) => {
    expect(speechLangOfTag(tag)).toBe(code);
  });

  it.each<[unknown, unknown, string | undefined]>([
    ["pt_PT", undefined, "pt"],
    ["en-GB", undefined, "gb"],
    ["es-MX", undefined, "mx"],
    ["pt-BR", undefined, "br"],
    ["zh-Hans", undefined, "cn"],
    ["en", undefined, "us"],
    ["AUTO", undefined, undefined],
    ["", undefined, undefined],
    ["xx-YY", undefined, undefined],
    ["en", " GB ", "gb"],
    ["en", "zz", undefined],
  ])("flag of %j (country %j) is %s", (tag, country, flag) => {
    expect(flagCountryOf(tag, country)).toBe(flag);
  });
});

describe("quality", () => {
  const expected: Record<string, [number, string]> = {
    pt: [94, "high"],
    "pt-PT": [94, "high"],
    en: [94, "high"],
    es: [94, "high"],
    it: [95, "high"],
    fr: [93, "high"],
    de: [94, "high"],
    nl: [92, "high"],
    tr: [94, "high"],
    zh: [90, "high"],
    ja: [92, "high"],
    ko: [94, "high"],
    ru: [94, "high"],
    pl: [93, "high"],
    uk: [92, "high"],
    sv: [93, "high"],
    vi: [92, "high"],
    da: [92, "high"],
    nb: [93, "high"],
    hi: [88, "mid"],
    ar: [90, "high"],
    el: [87, "mid"],
    id: [94, "high"],
    cs: [92, "high"],
    fi: [93, "high"],
    ro: [94, "high"],
    hu: [92, "high"],
  };
  it.each(SPEECH_LANGS.map((l) => l.code))("%s scores as measured", (code) => {
    const q = languageQuality(code)!;
    expect([q.score, q.tone]).toEqual(expected[code]);
  });

  it("marks inheritance and clamps the parts", () => {
    expect(languageQuality("pt_PT")?.inherited).toBe("pt");
    expect(qualityScore({ sttErr: 120, comet: 1.2, voiceCer: -5 })).toMatchObject({
      stt: 0,
      mt: 100,
      voice: 100,
      score: 0,
      tone: "low",
    });
  });

  it.each([
    [81, "en-US", "Score measured in tests in this language: 81% · beta"],
    [94, "tr", "Bu dilde testlerde ölçülen puan: %94"],
    [80, "fr", "Note mesurée lors de tests dans cette langue : 80 % · bêta"],
    [82, "pt-BR", "Nota medida em testes nesta língua: 82%"],
  ])("tooltip of %i in %s", (score, locale, text) => {
    expect(scoreTooltip(score, locale)).toBe(text);
  });
});

describe("recent languages", () => {
  it("never records auto and keeps the three latest", () => {
    const store = new Memory();
    for (const code of ["de", "auto", "", "fr", "de", "ja", "es"]) recordRecentLanguage(code, store);
    expect(readRecentLanguages(store)).toEqual(["es", "ja", "de"]);
    recordRecentLanguage("auto", store);
    expect(readRecentLanguages(store)).toEqual(["es", "ja", "de"]);
  });

  it.each(["not json", '{"a":1}', '["de", 3, null, "fr", "ja", "es"]'])("reads %s safely", (text) => {
    const store = new Memory();
    store.setItem("vq-lang-recent", text);
    expect(readRecentLanguages(store)).toEqual(text.startsWith("[") ? ["de", "fr", "ja"] : []);
  });
});

describe("picker list", () => {
  it("lists 26 targets beside Portuguese, by name", () => {
    applyUiLocale("pt-BR");
    const rows = langListRows({ value: "en", exclude: "pt-PT", recent: ["ja", "pt-PT", "de", "fr"] });
    expect(rows.candidates).toHaveLength(26);
    expect(rows.candidates.slice(0, 3)).toEqual(["de", "ar", "zh"]);
    expect(rows.recent).toEqual(["en", "ja", "de"]);
  });

  it.each<[string, string[]]>([
    ["portugues", ["pt", "pt-PT"]],
    ["  MANDARIN ", ["zh"]],
    ["PT-pt", ["pt-PT"]],
    ["francais", ["fr"]],
    ["ingles", ["en"]],
    ["ελληνικά", ["el"]],
    ["klingon", []],
  ])("query %j finds %j", (query, codes) => {
    const rows = langListRows({ query, recent: ["de"] });
    expect(rows.matches.sort()).toEqual(codes.sort());
    expect(rows.recent).toEqual([]);
  });
});

describe("labels", () => {
  it.each<[string, string | undefined, string]>([
    ["pt", "pt-PT", "PT-BR"],
    ["pt-PT", "pt", "PT-PT"],
    ["pt", "en", "PT"],
    ["zh", undefined, "ZH"],
    ["pt-PT", undefined, "PT"],
  ])("%s beside %s reads %s", (code, other, label) => {
    expect(langShortLabel(code, other)).toBe(label);
  });

  it.each<[string, string, string]>([
    ["pt", " PT-pt ", "pt-PT"],
    ["en", "", "pt"],
    ["de", "auto", "en"],
    ["de", "de", "en"],
    ["de", "xx", "en"],
    ["de", "FR", "fr"],
  ])("target for mine %s and %j is %s", (mine, target, result) => {
    expect(defaultTargetLang(mine, target, (c) => c !== "xx")).toBe(result);
  });

  it("joins languages and people", () => {
    const name = (c: string) => c.toUpperCase();
    expect(langListText([" de", "fr", "", "DE", "ja", "es"], name)).toBe("DE, FR, JA +1");
    const people = Array.from({ length: 8 }, (_, i) => ({
      name: i === 1 ? "" : `p${i}`,
      lang: i === 0 ? "pt" : undefined,
    }));
    expect(peopleText(people, name, "Guest")).toBe("p0 (PT), Guest, p2, p3, p4, p5, +2");
  });
});
