// The voice a user speaks with: a choice kept per machine, resolved to a provider voice id.

export type VoiceChoice = "own" | "auto" | "male" | "female" | `bank:${string}`;
export const VOICE_CHOICE_KEY = "vq-voice-choice";

export type Voice = {
  id: string;
  name: string;
  providerVoiceId: string;
  kind: "cloned" | "generic";
  createdAt: string;
  isActive: boolean;
};
export type GenericPick = { gender: "m" | "f"; providerVoiceId: string; position: number };

const BANK_KEY = /^[A-Za-z0-9_.:-]{1,100}$/;
const DEFAULT_GENERIC = { male: "vq-en-m-51", female: "vq-en-f-51" } as const;

export function readVoiceChoice(value: unknown): VoiceChoice | null {
  if (typeof value !== "string") return null;
  if (value === "own" || value === "auto" || value === "male" || value === "female") return value;
  if (value.startsWith("bank:") && BANK_KEY.test(value.slice(5))) return value as VoiceChoice;
  return null;
}

// The active cloned voice, else the newest cloned one.
export function ownVoice(voices: readonly Voice[]): Voice | null {
  const cloned = voices.filter((v) => v.kind === "cloned" && v.providerVoiceId);
  const active = cloned.find((v) => v.isActive);
  if (active) return active;
  return [...cloned].sort((a, b) => b.createdAt.localeCompare(a.createdAt))[0] ?? null;
}

export function effectiveVoiceChoice(choice: unknown, voices: readonly Voice[]): VoiceChoice {
  const read = readVoiceChoice(choice);
  if (read && read !== "own") return read;
  return ownVoice(voices) ? "own" : "auto";
}

export function voiceIdForChoice(choice: VoiceChoice, voices: readonly Voice[], picks: readonly GenericPick[]): string {
  if (choice === "male" || choice === "female") {
    const gender = choice === "male" ? "m" : "f";
    const best = picks.filter((p) => p.gender === gender).sort((a, b) => a.position - b.position)[0];
    return best?.providerVoiceId ?? DEFAULT_GENERIC[choice];
  }
  if (choice === "own") return ownVoice(voices)?.providerVoiceId ?? "";
  if (choice.startsWith("bank:")) return choice.slice(5);
  return "";
}

// The file extension a recorded sample is stored and sent under.
export function sampleExtension(type: string): string {
  if (type.includes("mp4")) return "m4a";
  if (type.includes("ogg")) return "ogg";
  if (type.includes("wav")) return "wav";
  return "webm";
}
