// The onboarding wizard's decisions, apart from its views: which steps it has, where a step
// leads, which languages it starts from and what finishing writes.
import { defaultTargetLang } from "../../i18n/speechPick";
import { isSupportedSpeechLang } from "../../i18n/speechLangs";
import type { PageSettings } from "../../settings/types";

// In the order the user walks them. Later steps (sound, voice, first sentence, calling
// program) join this list; the frame, dots and footer follow it.
export const WIZARD_STEPS = ["languages"] as const;
export type WizardStep = (typeof WIZARD_STEPS)[number];

// A step asked for from outside (1-based) that the list does not have starts at the first.
export function firstStepIndex(asked: number, total: number = WIZARD_STEPS.length): number {
  return Number.isInteger(asked) && asked >= 1 && asked <= total ? asked - 1 : 0;
}

export type WizardFooter = { back: boolean; forward: "next" | "finish" };

export function footerAt(index: number, total: number = WIZARD_STEPS.length): WizardFooter {
  return { back: index > 0, forward: index >= total - 1 ? "finish" : "next" };
}

export type LangPair = { mine: string; target: string };

const normalised = (code: unknown) => {
  const c = typeof code === "string" ? code.trim().toLowerCase() : "";
  return c === "pt-pt" ? "pt-PT" : c;
};

// The user's language: the saved one, else the system's when we speak it, else Portuguese.
export function startingPair(myLang: unknown, targetLang: unknown, systemLang: string): LangPair {
  const saved = normalised(myLang);
  const system = normalised(systemLang);
  const mine = isSupportedSpeechLang(saved) ? saved : isSupportedSpeechLang(system) ? system : "pt";
  return { mine, target: defaultTargetLang(mine, normalised(targetLang), isSupportedSpeechLang) };
}

export type LangPatch = Pick<PageSettings, "myLang" | "targetLang" | "otherLangs">;

// Choosing as one's own the language the other person speaks swaps the two.
export function pickMine(pair: LangPair, pick: string): Partial<LangPatch> {
  if (pick === pair.target) return { myLang: pick, targetLang: pair.mine, otherLangs: [pair.mine] };
  return { myLang: pick };
}

export function pickTarget(pick: string): Partial<LangPatch> {
  return { targetLang: pick, otherLangs: [pick] };
}

export function swapPair(pair: LangPair): LangPatch {
  return { myLang: pair.target, targetLang: pair.mine, otherLangs: [pair.mine] };
}

export type EndPatch = Partial<PageSettings> & Pick<PageSettings, "onboardingDone" | "onboardingSkipped" | "tourState">;

// Finishing keeps the languages the user saw; skipping writes none. Either way the island
// offers its tour unless it was already taken.
export function endPatch(how: "finished" | "skipped", tourState: PageSettings["tourState"], pair: LangPair): EndPatch {
  const end: EndPatch = {
    onboardingDone: true,
    onboardingSkipped: how === "skipped",
    tourState: tourState === "done" ? "done" : "pending",
  };
  return how === "finished" ? { ...end, myLang: pair.mine, targetLang: pair.target } : end;
}

const LOWER_NAMES = new Set(["pt-BR", "es", "fr", "it", "pl", "ru"]);

// A language's name inside a sentence: without its region, lower-case where the interface
// language writes it so.
export function languageLabel(name: string, uiLocale: string): string {
  const cut = name.split(/ \(|（/, 1)[0];
  return LOWER_NAMES.has(uiLocale) ? cut.toLocaleLowerCase(uiLocale) : cut;
}
