// Numbers and dates written the way the interface's language writes them, not the system's.
import { currentUiLocale } from "./locales";

export function formatDecimal(value: number, digits = 1, locale: string = currentUiLocale()): string {
  const n = Number.isFinite(value) ? value : 0;
  return new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(n);
}

// Day and month ("02/11" in Portuguese, "11/02" in American English); "" for a time that isn't one.
export function formatDayMonth(at: string | number | Date, locale: string = currentUiLocale()): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleDateString(locale, { day: "2-digit", month: "2-digit" });
}

export function formatDate(at: string | number | Date, locale: string = currentUiLocale()): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleDateString(locale);
}
