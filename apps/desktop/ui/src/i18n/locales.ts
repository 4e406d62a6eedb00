// The interface locales, and which one a page shows: the user's choice when it is one of
// ours, else the first system language we speak, else English (US).

export const uiLocales = [
  { code: "pt-BR", name: "Português (Brasil)", rtl: false },
  { code: "en-US", name: "English (US)", rtl: false },
  { code: "es", name: "Español", rtl: false },
  { code: "fr", name: "Français", rtl: false },
  { code: "de", name: "Deutsch", rtl: false },
  { code: "it", name: "Italiano", rtl: false },
  { code: "nl", name: "Nederlands", rtl: false },
  { code: "pl", name: "Polski", rtl: false },
  { code: "tr", name: "Türkçe", rtl: false },
  { code: "ru", name: "Русский", rtl: false },
  { code: "ja", name: "日本語", rtl: false },
  { code: "zh-Hans", name: "简体中文", rtl: false },
  { code: "ko", name: "한국어", rtl: false },
  { code: "hi", name: "हिन्दी", rtl: false },
  { code: "id", name: "Bahasa Indonesia", rtl: false },
  { code: "ar", name: "العربية", rtl: true },
] as const;

export type UiLocale = (typeof uiLocales)[number]["code"];

export const FALLBACK_UI_LOCALE: UiLocale = "en-US";

const CODES = new Set<string>(uiLocales.map((l) => l.code));

// A tag's first subtag, lower-cased, to the locale that speaks it. "in" is Indonesian's
// withdrawn code, still sent by some systems.
const PRIMARY: Record<string, UiLocale> = {
  pt: "pt-BR",
  en: "en-US",
  es: "es",
  fr: "fr",
  de: "de",
  it: "it",
  nl: "nl",
  pl: "pl",
  tr: "tr",
  ru: "ru",
  ja: "ja",
  ko: "ko",
  hi: "hi",
  id: "id",
  ar: "ar",
  zh: "zh-Hans",
  in: "id",
};

let active: UiLocale = FALLBACK_UI_LOCALE;

export function currentUiLocale(): UiLocale {
  return active;
}

export function isUiLocale(value: unknown): value is UiLocale {
  return typeof value === "string" && CODES.has(value);
}

export function isRightToLeft(locale: string = active): boolean {
  return locale === "ar";
}

export function uiLocaleOfTag(tag: unknown): UiLocale | undefined {
  if (isUiLocale(tag)) return tag;
  if (typeof tag !== "string") return undefined;
  const primary = tag.trim().split(/[-_]/, 1)[0].toLowerCase();
  return Object.prototype.hasOwnProperty.call(PRIMARY, primary) ? PRIMARY[primary] : undefined;
}

export function pickUiLocale(tags: unknown): UiLocale {
  const list = tags === undefined || tags === null ? [] : Array.isArray(tags) ? tags : [tags];
  for (const tag of list) {
    const locale = uiLocaleOfTag(tag);
    if (locale) return locale;
  }
  return FALLBACK_UI_LOCALE;
}

export function effectiveUiLocale(setting: unknown, tags: unknown): UiLocale {
  return isUiLocale(setting) ? setting : pickUiLocale(tags);
}

const listeners = new Set<(locale: UiLocale) => void>();

// Listeners hear every change of the active locale (and every table that arrives late, see
// ./translate), so views that cache texts can render again.
export function onUiLocaleChange(listener: (locale: UiLocale) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

// Deferred: the locale is applied while a view renders, and listeners update views.
export function notifyUiLocaleListeners() {
  queueMicrotask(() => {
    for (const l of [...listeners]) l(active);
  });
}

export function applyUiLocale(locale: unknown): UiLocale {
  const next = pickUiLocale(locale);
  const changed = next !== active;
  active = next;
  if (typeof document !== "undefined" && document.documentElement) {
    const root = document.documentElement;
    if (root.lang !== next) root.lang = next;
    const dir = isRightToLeft(next) ? "rtl" : "ltr";
    if (root.dir !== dir) root.dir = dir;
  }
  if (changed) notifyUiLocaleListeners();
  return next;
}

export function osName(platform: unknown): string {
  const p = typeof platform === "string" ? platform.toLowerCase() : "";
  if (p.startsWith("mac") || p === "darwin") return "macOS";
  if (p === "linux") return "Linux";
  return "Windows";
}
