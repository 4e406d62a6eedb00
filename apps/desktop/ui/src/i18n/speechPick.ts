// Language picker logic: tags to speech languages and flags, quality scores, the recent
// list shared by every window, and the list the picker shows for a query.
import { currentUiLocale } from "./locales";
import { SPEECH_LANGS, speechLang, type QualityMeasurements } from "./speechLangs";
import { languageName } from "./translate";

export const FLAG_COUNTRIES = [
  "br",
  "cn",
  "cz",
  "de",
  "dk",
  "es",
  "fi",
  "fr",
  "gb",
  "gr",
  "hu",
  "id",
  "in",
  "it",
  "jp",
  "kr",
  "mx",
  "nl",
  "no",
  "pl",
  "pt",
  "ro",
  "ru",
  "sa",
  "se",
  "tr",
  "ua",
  "us",
  "vn",
] as const;
export type FlagCountry = (typeof FLAG_COUNTRIES)[number];
const FLAGS = new Set<string>(FLAG_COUNTRIES);

export const RECENT_KEY = "vq-lang-recent";
export const RECENT_MAX = 3;

export function speechLangOfTag(tag: unknown): string | undefined {
  if (typeof tag !== "string") return undefined;
  const [primary = "", second = ""] = tag.trim().toLowerCase().split(/[-_]/);
  if (!primary) return undefined;
  let code = primary;
  if (primary === "pt" && second === "pt") code = "pt-PT";
  else if (primary === "no" || primary === "nn") code = "nb";
  else if (primary === "in") code = "id";
  return speechLang(code) ? code : undefined;
}

export function flagCountryOf(tag: unknown, country?: unknown): FlagCountry | undefined {
  if (country !== undefined && country !== null) {
    const c = typeof country === "string" ? country.trim().toLowerCase() : "";
    return FLAGS.has(c) ? (c as FlagCountry) : undefined;
  }
  if (typeof tag !== "string") return undefined;
  const t = tag.trim();
  if (!t || t.toLowerCase() === "auto") return undefined;
  const [primary = "", region = ""] = t.replace("_", "-").split("-");
  if (FLAGS.has(region.toLowerCase())) return region.toLowerCase() as FlagCountry;
  const lang = SPEECH_LANGS.find((l) => l.code.toLowerCase() === primary.toLowerCase());
  return lang ? (lang.flag as FlagCountry) : undefined;
}

export type QualityScore = {
  score: number;
  tone: "high" | "mid" | "low";
  estimated: boolean;
  inherited?: string;
  stt: number;
  mt: number;
  voice: number;
};

const clamp100 = (x: number) => Math.min(100, Math.max(0, x));

export function qualityScore(m: QualityMeasurements, inherited?: string): QualityScore {
  const stt = clamp100(100 - m.sttErr);
  const mt = clamp100(100 * m.comet);
  const voice = clamp100(100 - m.voiceCer);
  const score = Math.floor(Math.cbrt(stt * mt * voice) + 0.5);
  const tone = score >= 90 ? "high" : score >= 82 ? "mid" : "low";
  return {
    score,
    tone,
    estimated: false,
    ...(inherited ? { inherited } : {}),
    stt: Math.round(stt),
    mt: Math.round(mt),
    voice: Math.round(voice),
  };
}

export function languageQuality(tag: unknown): QualityScore | undefined {
  const code = speechLangOfTag(tag);
  const lang = code ? speechLang(code) : undefined;
  return lang ? qualityScore(lang.quality, lang.inherits) : undefined;
}

// Tooltip of a score in the language of the interface (its primary subtag).
const SCORE_TIPS: Record<string, string> = {
  pt: "Nota medida em testes nesta língua: {n}%",
  en: "Score measured in tests in this language: {n}%",
  es: "Puntuación medida en pruebas en este idioma: {n}%",
  fr: "Note mesurée lors de tests dans cette langue : {n} %",
  de: "In Tests in dieser Sprache gemessene Bewertung: {n} %",
  it: "Punteggio misurato nei test in questa lingua: {n}%",
  nl: "Score gemeten in tests in deze taal: {n}%",
  pl: "Wynik zmierzony w testach w tym języku: {n}%",
  tr: "Bu dilde testlerde ölçülen puan: %{n}",
  ru: "Оценка, измеренная в тестах на этом языке: {n}%",
  ja: "この言語のテストで測定したスコア: {n}%",
  zh: "在该语言测试中测得的分数：{n}%",
  ko: "이 언어 테스트에서 측정한 점수: {n}%",
  hi: "इस भाषा के परीक्षणों में मापा गया स्कोर: {n}%",
  id: "Skor yang diukur dalam pengujian bahasa ini: {n}%",
  ar: "النتيجة المقيسة في اختبارات هذه اللغة: {n}%",
  uk: "Оцінка, виміряна в тестах цією мовою: {n}%",
  cs: "Skóre naměřené v testech v tomto jazyce: {n} %",
  da: "Score målt i test på dette sprog: {n} %",
  nb: "Poengsum målt i tester på dette språket: {n} %",
  sv: "Poäng uppmätt i tester på det här språket: {n} %",
  fi: "Tällä kielellä testeissä mitattu pistemäärä: {n} %",
  el: "Βαθμολογία που μετρήθηκε σε δοκιμές σε αυτή τη γλώσσα: {n}%",
  hu: "Ezen a nyelven végzett teszteken mért pontszám: {n}%",
  ro: "Scor măsurat în teste în această limbă: {n}%",
  vi: "Điểm đo được trong các bài kiểm tra bằng ngôn ngữ này: {n}%",
};
const BETA: Record<string, string> = {
  fr: "bêta",
  de: "Beta",
  nl: "bèta",
  ru: "бета",
  uk: "бета",
  ja: "ベータ",
  zh: "测试版",
  ko: "베타",
  hi: "बीटा",
  ar: "تجريبية",
  hu: "béta",
};

export function scoreTooltip(score: number, locale: string = currentUiLocale()): string {
  const primary = locale.split("-", 1)[0].toLowerCase();
  const text = (SCORE_TIPS[primary] ?? SCORE_TIPS.en).replace("{n}", String(score));
  return score < 82 ? `${text} · ${BETA[primary] ?? "beta"}` : text;
}

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readRecentLanguages(store: Pick<Storage, "getItem"> | undefined = storage()): string[] {
  try {
    const parsed = JSON.parse(store?.getItem(RECENT_KEY) ?? "[]") as unknown;
    if (!Array.isArray(parsed)) return [];
    return parsed.filter((c): c is string => typeof c === "string").slice(0, RECENT_MAX);
  } catch {
    return [];
  }
}

export function recordRecentLanguage(
  code: string,
  store: Pick<Storage, "getItem" | "setItem"> | undefined = storage(),
) {
  if (!code || code === "auto") return;
  try {
    const list = [code, ...readRecentLanguages(store).filter((c) => c !== code)].slice(0, RECENT_MAX);
    store?.setItem(RECENT_KEY, JSON.stringify(list));
    if (typeof window !== "undefined") window.dispatchEvent(new Event(RECENT_KEY));
  } catch {
    // not remembered; nothing to tell the user
  }
}

export function codeLabel(code: string): string {
  return code === "auto" ? "Auto" : code.toUpperCase();
}

export function langShortLabel(code: string, other?: string): string {
  const primary = (c: string) => c.split("-", 1)[0].toLowerCase();
  if (other && other !== code && primary(other) === primary(code)) return code === "pt" ? "PT-BR" : code.toUpperCase();
  return primary(code).toUpperCase();
}

export function defaultTargetLang(mine: string, target: string, isKnown: (code: string) => boolean): string {
  let t = (target ?? "").trim().toLowerCase();
  if (t === "pt-pt") t = "pt-PT";
  if (t && t !== "auto" && t !== mine && isKnown(t)) return t;
  return mine === "en" ? "pt" : "en";
}

export function langListText(codes: string[], name: (code: string) => string, max = 3): string {
  const clean = [...new Set(codes.map((c) => c.trim().toLowerCase()).filter(Boolean))];
  const head = clean.slice(0, max).map(name).join(", ");
  return clean.length > max ? `${head} +${clean.length - max}` : head;
}

export type Person = { name?: string; lang?: string };

export function peopleText(people: Person[], name: (code: string) => string, fallback: string, max = 6): string {
  const shown = people.slice(0, max).map((p) => `${p.name || fallback}${p.lang ? ` (${name(p.lang)})` : ""}`);
  if (people.length > max) shown.push(`+${people.length - max}`);
  return shown.join(", ");
}

export function normaliseQuery(text: string): string {
  return text
    .trim()
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase();
}

// Building a collator costs more than sorting 27 names with it.
const collators = new Map<string, Intl.Collator>();
function collatorFor(locale: string): Intl.Collator {
  let c = collators.get(locale);
  if (!c) collators.set(locale, (c = new Intl.Collator(locale)));
  return c;
}

export type LangListInput = {
  value?: string | string[];
  languages?: readonly string[];
  exclude?: string;
  query?: string;
  recent?: string[];
};

export type LangListRows = { candidates: string[]; matches: string[]; recent: string[] };

// What the picker lists: candidates by name in the interface's collation, those matching the
// query, and (with no query) the recent ones.
export function langListRows({ value, languages, exclude, query = "", recent = [] }: LangListInput): LangListRows {
  const collator = collatorFor(currentUiLocale());
  const candidates = (languages ?? SPEECH_LANGS.map((l) => l.code))
    .filter((c) => c !== exclude)
    .sort((a, b) => collator.compare(languageName(a), languageName(b)));
  const q = normaliseQuery(query);
  const matches = q
    ? candidates.filter((c) => normaliseQuery(`${languageName(c)} ${speechLang(c)?.search ?? ""} ${c}`).includes(q))
    : candidates;
  const chosen = Array.isArray(value) ? value : value ? [value] : [];
  const recentRows = [...new Set([...chosen, ...recent])].filter((c) => candidates.includes(c)).slice(0, RECENT_MAX);
  return { candidates, matches, recent: q ? [] : recentRows };
}
