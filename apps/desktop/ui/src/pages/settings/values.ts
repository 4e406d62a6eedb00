// What the settings page shows for a stored value. A value this page cannot read (a key from a
// newer version, a wrong type from an older file) shows as the default; nothing here writes,
// so the stored value stays as it is until the user changes that control.
import { pageSettingsDefaults } from "../../settings/defaults";
import type { PageSettings } from "../../settings/types";

type Check = (value: unknown) => boolean;

const isBool: Check = (v) => typeof v === "boolean";
const isText: Check = (v) => typeof v === "string";
const oneOf =
  (...allowed: string[]): Check =>
  (v) =>
    typeof v === "string" && allowed.includes(v);
const numberIn =
  (min: number, max: number): Check =>
  (v) =>
    typeof v === "number" && Number.isFinite(v) && v >= min && v <= max;
const isKeyList: Check = (v) => Array.isArray(v) && v.every((k) => typeof k === "string" && k !== "");

const FIELDS = {
  activation: oneOf("always", "ptt"),
  pttKeys: isKeyList,
  pttMode: oneOf("hold", "toggle"),
  pttReleaseMs: numberIn(0, 3000),
  roomVisibility: oneOf("private", "public"),
  autostart: isBool,
  meetingReminderMin: (v) => v === 0 || v === 1 || v === 5 || v === 10,
  startMinimized: isBool,
  onboardingDone: isBool,
  onboardingSkipped: isBool,
  uiLocale: isText,
  callCapture: isText,
  noiseSuppression: isBool,
  echoCancel: isBool,
  micAgc: isBool,
  micRaw: isBool,
  micGate: isBool,
  barAnchor: oneOf("top-center", "top-right", "free"),
  barCompact: oneOf("caption", "buttons"),
  barAutoCollapseS: (v) => v === 0 || v === 5 || v === 15,
  barAccent: oneOf("green", "blue", "orange", "pink", "purple"),
  serverUrl: isText,
  token: isText,
  sessionId: isText,
} satisfies Partial<Record<keyof PageSettings, Check>>;

export type ShownField = keyof typeof FIELDS;

const DEFAULTS = pageSettingsDefaults();

export function shownValue<K extends ShownField>(settings: Partial<PageSettings>, key: K): PageSettings[K] {
  const value = settings[key];
  return (FIELDS[key](value) ? value : DEFAULTS[key]) as PageSettings[K];
}

// Every field the page shows, as it shows them.
export function shownSettings(settings: Partial<PageSettings>): Pick<PageSettings, ShownField> {
  const out: Partial<PageSettings> = {};
  for (const key of Object.keys(FIELDS) as ShownField[])
    (out as Record<string, unknown>)[key] = shownValue(settings, key);
  return out as Pick<PageSettings, ShownField>;
}
