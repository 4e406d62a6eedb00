import { describe, expect, it } from "vitest";
import { pickUiLocale } from "../../../src/i18n/locales";
import { systemFromAppInfo, systemFromBrowser } from "../../../src/i18n/useSystemLocale";

describe("system language", () => {
  it.each<[string | null, string[], string, { tags: string[]; lang: string; platform: string }]>([
    [
      null,
      ["pt-BR", "en"],
      "Mozilla/5.0 (X11; Linux x86_64)",
      { tags: ["pt-BR", "en"], lang: "pt", platform: "linux" },
    ],
    ["ar", ["de-DE"], "Mozilla/5.0 (Macintosh)", { tags: ["ar", "de-DE"], lang: "ar", platform: "macos" }],
    [null, [], "Mozilla/5.0 (Windows NT 10.0)", { tags: [], lang: "", platform: "windows" }],
  ])("before the shell answers: query %j, browser %j", (query, browser, ua, facts) => {
    expect(systemFromBrowser(query, browser, ua)).toEqual(facts);
  });

  it.each<[Record<string, unknown>, { tags: string[]; lang: string; platform: string }]>([
    [
      { systemLocale: "pt_BR", systemLang: "", platform: "linux" },
      { tags: ["pt_BR", "en-US"], lang: "pt", platform: "linux" },
    ],
    [
      { systemLocale: "zh-TW", systemLang: "zh", platform: "" },
      { tags: ["zh-TW", "en-US"], lang: "zh", platform: "windows" },
    ],
    [{ systemLocale: 5 }, { tags: ["en-US"], lang: "", platform: "windows" }],
  ])("after app_info %j", (info, facts) => {
    const before = { tags: ["fr"], lang: "fr", platform: "windows" };
    expect(systemFromAppInfo(info, ["en-US"], before)).toEqual(facts);
  });

  it("an English browser in a Portuguese system shows Portuguese once the shell answers", () => {
    const facts = systemFromAppInfo({ systemLocale: "pt_BR.UTF-8" }, ["en-US"], systemFromBrowser(null, ["en-US"], ""));
    expect(pickUiLocale(facts.tags)).toBe("pt-BR");
  });
});
