// Every locale's table against English (US): the same keys, the same placeholders, the
// product name where English has it, plain single-line text.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const TABLES = resolve(__dirname, "../../../src/i18n/tables");

type Table = Record<string, string>;

function tablesOf(dir: string): [string, Table][] {
  return readdirSync(join(TABLES, dir))
    .filter((f) => f.endsWith(".json"))
    .map((f) => [f.replace(/\.json$/, ""), JSON.parse(readFileSync(join(TABLES, dir, f), "utf8")) as Table]);
}

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

// What is wrong with one table against the reference, as readable lines.
function parityFaults(reference: Table, table: Table): string[] {
  const faults: string[] = [];
  for (const key of Object.keys(reference)) {
    if (!(key in table)) faults.push(`missing ${key}`);
  }
  for (const [key, text] of Object.entries(table)) {
    if (!(key in reference)) {
      faults.push(`unknown ${key}`);
      continue;
    }
    if (typeof text !== "string" || text.trim() === "") faults.push(`empty ${key}`);
    else {
      if (JSON.stringify(placeholders(text)) !== JSON.stringify(placeholders(reference[key])))
        faults.push(`placeholders ${key}`);
      if (reference[key].includes("Tolvera") && !text.includes("Tolvera")) faults.push(`product name ${key}`);
      if (/[\r\n]/.test(text) || /<\/?[a-zA-Z][^>]*>/.test(text)) faults.push(`markup ${key}`);
    }
  }
  return faults;
}

describe.each([
  ["ui", 1321],
  ["cam", 99],
])("%s tables", (dir, keyCount) => {
  const tables = new Map(tablesOf(dir));
  const reference = tables.get("en-US")!;

  it("English (US) holds the whole key set", () => {
    expect(Object.keys(reference)).toHaveLength(keyCount);
    if (dir === "ui") expect(new Set(Object.keys(reference).map((k) => k.split(".")[0])).size).toBe(66);
    else expect(Object.keys(reference).every((k) => k.startsWith("cam."))).toBe(true);
  });

  it.each([...tables.keys()].filter((l) => l !== "en-US"))("%s matches English (US)", (locale) => {
    expect(parityFaults(reference, tables.get(locale)!)).toEqual([]);
  });

  it.each([...tables.keys()])("%s has no markup or line break", (locale) => {
    expect(parityFaults(tables.get(locale)!, tables.get(locale)!)).toEqual([]);
  });
});

// Texts a locale may share with English: product names, bare codes and units, and words the
// language itself uses. Anything else equal to English is an untranslated copy.
const SAME_AS_ENGLISH: Record<string, string[]> = {
  "*": ["Tolvera Camera", "Tolvera Translate", "{mine} → {target}", "{min}", "{title} · {time}", "…"],
  "pt-BR": [
    "Agenda",
    "Avatar",
    "Hindi",
    "Manual",
    "Mic: {name}",
    "Normal",
    "Original",
    "min",
    "s",
    "{m} min {s} s",
    "{n} min",
    "{s} s",
  ],
  es: [
    "Agenda",
    "Audio",
    "Avatar",
    "Error",
    "General",
    "Hindi",
    "Manual",
    "No",
    "Normal",
    "Original",
    "min",
    "s",
    "{m} min {s} s",
    "{n} min",
    "{s} s",
  ],
  fr: [
    "Agenda",
    "Agent",
    "Audio",
    "Avatar",
    "Badge",
    "Badges",
    "Code",
    "Contacts",
    "Hindi",
    "IT",
    "Minutes",
    "Notifications",
    "Orange",
    "Original",
    "Pause",
    "Position",
    "Public",
    "Question",
    "Session",
    "Version",
    "maximum",
    "min",
    "s",
    "silence",
    "version {version}",
    "{m} min {s} s",
    "{n} min",
    "{s} s",
  ],
  de: [
    "Agenda",
    "Agent",
    "Audio",
    "Avatar",
    "Avatar live",
    "Code",
    "Details",
    "Event live",
    "Hindi",
    "IT",
    "In Tolvera",
    "Live",
    "Meeting",
    "Meetings",
    "Name",
    "Normal",
    "Optional",
    "Orange",
    "Original",
    "Pause",
    "Position",
    "Server",
    "Status",
    "Version",
    "Video",
    "s",
    "{s} s",
  ],
  it: [
    "Account",
    "Agenda",
    "Audio",
    "Avatar",
    "Badge",
    "Email",
    "Hindi",
    "IT",
    "In Tolvera",
    "In {lang}",
    "No",
    "Password",
    "Server",
    "Video",
    "min",
    "s",
    "{m} min {s} s",
    "{n} min",
    "{s} s",
  ],
  nl: [
    "+{n} via link",
    "AI",
    "Account",
    "Agenda",
    "Agent",
    "Audio",
    "Avatar",
    "Avatar live",
    "Badge",
    "Badges",
    "Camera",
    "Code",
    "Compact",
    "Details",
    "Half volume",
    "Hindi",
    "Host",
    "IT",
    "In Tolvera",
    "Later",
    "Live",
    "Recent",
    "Server",
    "Status",
    "Tips",
    "Tolvera Camera is live",
    "Video",
    "Voicemail",
    "Week",
    "maximum",
    "min",
    "s",
    "{m} min {s} s",
    "{n} min",
    "{s} s",
  ],
  pl: ["AI", "Agenda", "Agent", "Hindi", "IT", "Start", "Status", "min", "s", "{m} min {s} s", "{n} min", "{s} s"],
  tr: ["Avatar", "Normal", "Video"],
  ja: ["AI", "IT"],
  "zh-Hans": ["AI", "IT"],
  ko: ["AI", "IT"],
  hi: ["AI"],
  id: [
    "AI",
    "Agenda",
    "Audio",
    "Avatar",
    "Email",
    "Hindi",
    "Log",
    "Manual",
    "Normal",
    "Server",
    "Status",
    "Tips",
    "Video",
  ],
};

describe("translated texts", () => {
  const english = new Map(["ui", "cam"].map((dir) => [dir, new Map(tablesOf(dir)).get("en-US")!]));
  const locales = tablesOf("ui")
    .map(([locale]) => locale)
    .filter((l) => l !== "en-US");

  it.each(locales)("%s copies no English text it does not use itself", (locale) => {
    const allowed = new Set([...SAME_AS_ENGLISH["*"], ...(SAME_AS_ENGLISH[locale] ?? [])]);
    const copied = [...english].flatMap(([dir, reference]) => {
      const table = new Map(tablesOf(dir)).get(locale)!;
      return Object.keys(reference)
        .filter((key) => table[key] === reference[key] && !allowed.has(reference[key]))
        .map((key) => `${dir} ${key}`);
    });
    expect(copied).toEqual([]);
  });
});

describe("parity check", () => {
  const en = { "a.x": "Hello {name}", "a.y": "Tolvera — off" };
  it.each<[string, Table, string[]]>([
    ["a missing key", { "a.x": "Olá {name}" }, ["missing a.y"]],
    ["an extra key", { ...en, "a.z": "z" }, ["unknown a.z"]],
    ["a renamed placeholder", { "a.x": "Olá {nome}", "a.y": "Tolvera — desligado" }, ["placeholders a.x"]],
    ["a lost product name", { "a.x": "Olá {name}", "a.y": "desligado" }, ["product name a.y"]],
    ["markup", { "a.x": "Olá <b>{name}</b>", "a.y": "Tolvera" }, ["markup a.x"]],
    ["a line break", { "a.x": "Olá\n{name}", "a.y": "Tolvera" }, ["markup a.x"]],
  ])("finds %s", (_, table, faults) => {
    expect(parityFaults(en, table)).toEqual(faults);
  });
});
