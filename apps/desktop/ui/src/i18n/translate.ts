// Text lookup by key. Portuguese (Brazil) and English (US) travel with every page; the other
// locales' tables are fetched when a page first shows one, and until then their keys read as
// English, as a key missing from any table does.
import camEnUS from "./tables/cam/en-US.json";
import camPtBR from "./tables/cam/pt-BR.json";
import enUS from "./tables/ui/en-US.json";
import ptBR from "./tables/ui/pt-BR.json";
import {
  currentUiLocale,
  FALLBACK_UI_LOCALE,
  isUiLocale,
  notifyUiLocaleListeners,
  onUiLocaleChange,
  type UiLocale,
} from "./locales";

export type TextTable = Readonly<Record<string, string>>;
export type TextParams = Readonly<Record<string, unknown>>;

type Tables = Partial<Record<UiLocale, TextTable>>;

const uiTables: Tables = { "pt-BR": ptBR, "en-US": enUS };
const camTables: Tables = { "pt-BR": camPtBR, "en-US": camEnUS };

const lazyUi = import.meta.glob<{ default: TextTable }>([
  "./tables/ui/*.json",
  "!./tables/ui/pt-BR.json",
  "!./tables/ui/en-US.json",
]);
const lazyCam = import.meta.glob<{ default: TextTable }>([
  "./tables/cam/*.json",
  "!./tables/cam/pt-BR.json",
  "!./tables/cam/en-US.json",
]);

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// Placeholders the caller names are filled in; the others stay as written so a missing value
// shows rather than vanishing.
export function fillPlaceholders(text: string, params?: TextParams): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

function lookup(tables: Tables, locale: string, key: string): string {
  const own = isUiLocale(locale) ? tables[locale] : undefined;
  if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
  const fallback = tables[FALLBACK_UI_LOCALE]!;
  if (Object.prototype.hasOwnProperty.call(fallback, key)) return fallback[key];
  return key;
}

export function translateFor(locale: string, key: string, params?: TextParams): string {
  return fillPlaceholders(lookup(uiTables, locale, key), params);
}

export function translate(key: string, params?: TextParams): string {
  return translateFor(currentUiLocale(), key, params);
}

// The camera controls' own table, same rules.
export function camTextFor(locale: string, key: string, params?: TextParams): string {
  return fillPlaceholders(lookup(camTables, locale, key), params);
}

export function camText(key: string, params?: TextParams): string {
  return camTextFor(currentUiLocale(), key, params);
}

// A speech language's name in the active locale only: an English name inside a Japanese
// list reads worse than the plain code.
export function languageName(code: string): string {
  if (code === "auto") return translate("lang.auto");
  const table = uiTables[currentUiLocale()];
  const key = `lang.${code}`;
  if (table && Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  return code.toUpperCase();
}

export function hasUiTable(locale: UiLocale): boolean {
  return uiTables[locale] !== undefined;
}

const loading = new Map<UiLocale, Promise<boolean>>();

async function loadOne(tables: Tables, lazy: typeof lazyUi, dir: string, locale: UiLocale) {
  if (tables[locale]) return true;
  const load = lazy[`./tables/${dir}/${locale}.json`];
  if (!load) return false;
  tables[locale] = (await load()).default;
  return true;
}

// Resolves true once the locale's tables are in place (at once for the bundled two); false
// when no table exists, so the page keeps reading English.
export function loadUiLocale(locale: UiLocale): Promise<boolean> {
  if (uiTables[locale] && camTables[locale]) return Promise.resolve(true);
  let pending = loading.get(locale);
  if (!pending) {
    pending = Promise.all([loadOne(uiTables, lazyUi, "ui", locale), loadOne(camTables, lazyCam, "cam", locale)]).then(
      ([ui]) => {
        if (ui && currentUiLocale() === locale) notifyUiLocaleListeners();
        return ui;
      },
      () => {
        loading.delete(locale);
        return false;
      },
    );
    loading.set(locale, pending);
  }
  return pending;
}

// Whatever locale becomes active, its tables are asked for.
onUiLocaleChange((locale) => void loadUiLocale(locale));
