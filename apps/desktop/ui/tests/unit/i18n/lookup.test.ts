import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  applyUiLocale,
  camTextFor,
  currentUiLocale,
  effectiveUiLocale,
  isRightToLeft,
  loadUiLocale,
  onUiLocaleChange,
  languageName,
  osName,
  pickUiLocale,
  translate,
  translateFor,
  trayTextsFor,
  uiLocaleOfTag,
} from "../../../src/i18n";
import { uiLocales } from "../../../src/i18n/locales";

// The node test environment has no document; a plain root element stands in.
const root = { lang: "", dir: "" };
beforeAll(() => {
  (globalThis as { document?: unknown }).document = { documentElement: root };
});
afterEach(() => void applyUiLocale("en-US"));

describe("locale resolution", () => {
  it.each<[unknown, unknown, string]>([
    ["", ["pt-PT"], "pt-BR"],
    ["", ["zh-TW"], "zh-Hans"],
    ["", ["nb-NO", "de-DE"], "de"],
    ["", ["nb-NO"], "en-US"],
    ["", "in-ID", "id"],
    ["", "zh_CN", "zh-Hans"],
    ["", " EN-gb ", "en-US"],
    ["", undefined, "en-US"],
    ["", [42, "ar-EG"], "ar"],
    ["fr", ["de-DE", "pt-BR"], "fr"],
    ["pt-br", ["ja-JP"], "ja"],
    ["zh-Hans", [], "zh-Hans"],
    ["xx", ["ko"], "ko"],
  ])("setting %j with tags %j gives %s", (setting, tags, expected) => {
    expect(effectiveUiLocale(setting, tags)).toBe(expected);
  });

  it("maps only known primary subtags", () => {
    expect(uiLocaleOfTag("constructor")).toBeUndefined();
    expect(uiLocaleOfTag("")).toBeUndefined();
    expect(pickUiLocale("toString")).toBe("en-US");
  });

  it("lays the document out right to left for Arabic only, and back", () => {
    applyUiLocale("ar");
    expect(root).toEqual({ lang: "ar", dir: "rtl" });
    expect(isRightToLeft()).toBe(true);
    applyUiLocale("de");
    expect(root).toEqual({ lang: "de", dir: "ltr" });
    expect(currentUiLocale()).toBe("de");
  });

  it.each([
    ["MacIntel", "macOS"],
    ["darwin", "macOS"],
    ["linux", "Linux"],
    ["Linux x86_64", "Windows"],
    ["win32", "Windows"],
  ])("names the platform %s as %s", (platform, name) => {
    expect(osName(platform)).toBe(name);
  });
});

describe("lookup", () => {
  it.each([
    ["pt-BR", "versão 0.3.35"],
    ["en-US", "version 0.3.35"],
  ])("fills placeholders in %s", (locale, text) => {
    expect(translateFor(locale, "app.version", { version: "0.3.35" })).toBe(text);
  });

  it("keeps placeholders the caller does not name, and converts values to text", () => {
    applyUiLocale("en-US");
    expect(translate("lang.suggest")).toBe("It sounds like you speak {lang}. Switch?");
    expect(translate("tour.count", { n: 2 })).toBe("2 of {total}");
    expect(translate("tour.count", { n: 0, total: null })).toBe("0 of null");
  });

  it("falls back to English, then to the key", () => {
    // A locale whose table has not arrived reads English.
    expect(translateFor("tr", "bar.off")).toBe(translateFor("en-US", "bar.off"));
    expect(translateFor("pt-BR", "no.such.key")).toBe("no.such.key");
    expect(translateFor("pt-BR", "constructor")).toBe("constructor");
    expect(camTextFor("pt-BR", "cam.inUse", { name: "Zoom" })).toBe("Em uso por Zoom");
    expect(camTextFor("ko", "cam.nothing")).toBe("cam.nothing");
  });

  it("names speech languages from the active table only", () => {
    applyUiLocale("pt-BR");
    expect(languageName("pt-PT")).toBe("Português (Portugal)");
    expect(languageName("xx")).toBe("XX");
    expect(languageName("auto")).toBe(translate("lang.auto"));
    applyUiLocale("tr");
    // Turkish's table has not arrived yet: codes rather than English names.
    expect(languageName("de")).toBe("DE");
  });

  it.each([
    ["pt-BR", "engine.error.no_server", "Nenhum servidor de tradução disponível agora. Tente de novo em instantes."],
    ["en-US", "engine.error.no_server", "No translation server available right now. Try again in a moment."],
    ["pt-BR", "sala.error.room_full", "A reunião está cheia (até 12 pessoas)."],
    ["en-US", "phone.error.daily_minutes", "You've used today's call minutes. They come back tomorrow."],
    [
      "pt-BR",
      "warn.cable",
      "Microfone virtual ausente: “{name}” não está no seu servidor de som. Instale o microfone virtual.",
    ],
    ["en-US", "audio.cable.detail", 'In the call, choose "{name}".'],
    ["en-US", "lang.nb", "Norwegian"],
    ["pt-BR", "lang.cs", "Tcheco"],
  ])("%s %s reads as given", (locale, key, text) => {
    expect(translateFor(locale, key)).toBe(text);
  });
});

describe("tables on demand", () => {
  it("the bundled locales are there at once; a locale without a table keeps English", async () => {
    expect(await loadUiLocale("pt-BR")).toBe(true);
    expect(await loadUiLocale("xx" as never)).toBe(false);
    expect(translateFor("xx", "tray.off")).toBe("Stop translation");
  });

  it("tells listeners of a change after the render that applied it", async () => {
    const heard: string[] = [];
    const stop = onUiLocaleChange((l) => heard.push(l));
    applyUiLocale("pt-BR");
    applyUiLocale("pt-BR");
    expect(heard).toEqual([]);
    await Promise.resolve();
    stop();
    applyUiLocale("de");
    await Promise.resolve();
    expect(heard).toEqual(["pt-BR"]);
  });
});

// Every interface locale other than the bundled two is fetched on demand.
const TABLES = resolve(__dirname, "../../../src/i18n/tables");
const readTable = (dir: string, locale: string) =>
  JSON.parse(readFileSync(join(TABLES, dir, `${locale}.json`), "utf8")) as Record<string, string>;
const lazyLocales = uiLocales.map((l) => l.code).filter((l) => l !== "en-US" && l !== "pt-BR");

describe("translated tables", () => {
  it("German no longer falls back to English once loaded", async () => {
    expect(await loadUiLocale("de")).toBe(true);
    expect(translateFor("de", "tray.off")).toBe("Übersetzung stoppen");
    expect(camTextFor("de", "cam.inUse", { name: "Zoom" })).toBe("Verwendet von Zoom");
  });

  it.each(lazyLocales)("%s loads and reads every key from its own table", async (locale) => {
    expect(await loadUiLocale(locale)).toBe(true);
    for (const [dir, read] of [
      ["ui", translateFor],
      ["cam", camTextFor],
    ] as const) {
      const own = readTable(dir, locale);
      const wrong = Object.keys(readTable(dir, "en-US")).filter((key) => read(locale, key) !== own[key]);
      expect(wrong).toEqual([]);
    }
  });
});

describe("tray texts", () => {
  it("hand the tooltips' placeholders to native code unfilled", () => {
    const pt = trayTextsFor("pt-BR");
    expect(pt.tooltipAlert).toBe("Tolvera — atenção: {msg}");
    expect(pt.tooltipRoom).toBe("Tolvera — em reunião · {name}");
    expect(pt.signOutOk).toBe("Sair");
    expect(pt.copyLink).toBe("Copiar link do Tolvera Events");
    expect(pt.quit).toBe("Sair do Tolvera");
    const en = trayTextsFor("en-US");
    expect(en.off).toBe("Stop translation");
    // The menu item is a verb; the product's name would read as a stray word.
    expect([pt.on, en.on]).toEqual(["Traduzir", "Translate"]);
  });
});
