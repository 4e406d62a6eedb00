// Who speaks what, resolved once for every surface the way native code resolves it for the
// session: an own language left empty (or one native code would not keep) stands for the
// system's speech language, and Portuguese when the system speaks none of ours.
import { isSupportedSpeechLang } from "../i18n/speechLangs";

export const MAX_OTHER_LANGS = 3;

const norm = (code: unknown) => {
  const c = typeof code === "string" ? code.trim().toLowerCase() : "";
  return c === "pt-pt" ? "pt-PT" : c;
};

// `systemLang` is the system's speech language as the page knows it: the shell's `systemLang`
// once it answered, the browser's first language before.
export function mineOf(myLang: unknown, systemLang: string): string {
  if (typeof myLang === "string" && isSupportedSpeechLang(myLang)) return myLang;
  if (isSupportedSpeechLang(systemLang)) return systemLang;
  const primary = norm(systemLang).split("-")[0];
  return isSupportedSpeechLang(primary) ? primary : "pt";
}

export function targetOf(targetLang: unknown, mine: string): string {
  const t = norm(targetLang);
  if (t && t !== "auto" && t !== mine && isSupportedSpeechLang(t)) return t;
  return mine === "en" ? "pt" : "en";
}

export function otherLangsOf(others: unknown, mine: string, target: string): string[] {
  const out: string[] = [];
  for (const raw of Array.isArray(others) ? others : []) {
    const c = norm(raw);
    if (!c || c === "auto" || c === mine || out.includes(c)) continue;
    out.push(c);
    if (out.length === MAX_OTHER_LANGS) break;
  }
  return out.length ? out : [target];
}

export type LanguagePair = { mine: string; target: string; others: string[] };

export function languagePair(
  s: { myLang?: unknown; targetLang?: unknown; otherLangs?: unknown },
  systemLang: string,
): LanguagePair {
  const mine = mineOf(s.myLang, systemLang);
  const target = targetOf(s.targetLang, mine);
  return { mine, target, others: otherLangsOf(s.otherLangs, mine, target) };
}
