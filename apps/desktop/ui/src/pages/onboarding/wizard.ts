// The onboarding wizard's decisions, apart from its views: which steps it has, where a step
// leads, which languages it starts from and what finishing writes.
import { defaultTargetLang } from "../../i18n/speechPick";
import { isSupportedSpeechLang } from "../../i18n/speechLangs";
import type { PageSettings } from "../../settings/types";

// In the order the user walks them; the frame, dots and footer follow this list.
export const WIZARD_STEPS = ["languages", "sound", "voice", "test", "call"] as const;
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

// Words for loudspeakers in the languages people name their devices in, and words that make
// the same device a headset after all ("Fone de ouvido (alto-falante USB)" is not a speaker).
const SPEAKER_WORDS = [
  "speaker",
  "alto-falante",
  "altofalante",
  "altifalante",
  "altavoz",
  "haut-parleur",
  "lautsprecher",
  "altoparlante",
  "luidspreker",
  "głośnik",
  "hoparlör",
  "динамик",
  "スピーカー",
  "扬声器",
  "揚聲器",
  "스피커",
  "ध्वनि",
  "مكبر",
];
const HEADPHONE_WORDS = [
  "headphone",
  "headset",
  "earphone",
  "earbud",
  "fone",
  "auricular",
  "casque",
  "kopfhörer",
  "cuffie",
  "hoofdtelefoon",
  "słuchawk",
  "kulaklık",
  "наушник",
  "ヘッド",
  "耳机",
  "헤드",
  "airpods",
  "buds",
  "wh-",
  "wf-",
];

// Whether the output in use plays into the room, where the microphone hears the translation.
export function looksLikeSpeaker(name: string): boolean {
  const text = name.toLocaleLowerCase();
  if (HEADPHONE_WORDS.some((w) => text.includes(w))) return false;
  return SPEAKER_WORDS.some((w) => text.includes(w));
}

// The product's word in a device name marks our own virtual microphone.
export function isOwnMicName(name: string): boolean {
  return name.toLowerCase().includes("tolvera");
}

// Initials for the island's picture: the first two characters of the name, else of the e-mail.
export function pictureInitials(name: string | null | undefined, email: string | null | undefined): string {
  const source = (name ?? "").trim() || (email ?? "").trim();
  return Array.from(source).slice(0, 2).join("").toLocaleUpperCase();
}

// The native device report, as far as the wizard reads it.
export type DeviceReport = {
  inputs?: { name: string }[];
  outputs?: { name: string }[];
  systemMic?: string;
  systemPhones?: string;
  defaultInput?: string;
  defaultOutput?: string;
};

const named = (...names: (string | undefined)[]) => names.find((n) => typeof n === "string" && n !== "") ?? "";

// The microphone and headphones the system uses now (no translation runs during the setup).
export function devicesInUse(report: DeviceReport | null): { mic: string; phones: string } {
  return {
    mic: named(report?.systemMic, report?.defaultInput),
    phones: named(report?.systemPhones, report?.defaultOutput),
  };
}

// The virtual microphone's own status from native code; an empty label leaves the name to
// `virtualMicLabel`.
export type VirtualAudio = { platform: string; micReady: boolean; micLabel: string };

export function virtualAudioOf(value: unknown): VirtualAudio | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  return {
    platform: typeof v.platform === "string" ? v.platform : "",
    micReady: v.micReady === true,
    micLabel: typeof v.micLabel === "string" ? v.micLabel : "",
  };
}

const CABLE_FAILURES = new Set(["download", "denied", "failed", "restart", "cancelled", "unsupported"]);

type Translate = (key: string, params?: Record<string, unknown>) => string;

// A refused install names its cause as a code and a reference, split by U+001F; an install
// that answered false left no cable behind.
export function cableInstallMessage(error: string | false, t: Translate): string {
  if (error === false) return t("audio.cable.install.failed", { error: t("audio.cable.install.noDriver") });
  const [code, ref] = error.split("\u001f");
  if (CABLE_FAILURES.has(code)) return ref ? `${t(`vmic.fail.${code}`)} · ${ref}` : t(`vmic.fail.${code}`);
  return t("audio.cable.install.failed", { error: error || t("audio.cable.install.noDriver") });
}
