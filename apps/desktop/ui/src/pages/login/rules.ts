// The sign-in window's decisions, apart from its views.

export type AppPhase = "loading" | "login" | "onboarding" | "ready";
export type ForcedPhase = { phase: "login" | "ready" | "onboarding"; step: number };

export function appPhase(ready: boolean, signedIn: boolean, onboardingDone: boolean): AppPhase {
  if (!ready) return "loading";
  if (!signedIn) return "login";
  return onboardingDone ? "ready" : "onboarding";
}

export function forcedPhase(text: string | null | undefined): ForcedPhase | null {
  const match = /^(login|ready|onboarding)(?::(.*))?$/.exec(text ?? "");
  if (!match) return null;
  const step = Number(match[2]);
  return { phase: match[1] as ForcedPhase["phase"], step: [2, 3, 4, 5].includes(step) ? step : 1 };
}

export function isValidEmail(address: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@.]{2,}$/.test(address);
}

const RATE = ["rate limit", "too many", "security purposes"];
const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

export function signInErrorKey(message: string): string {
  const text = message.toLowerCase();
  if (text.includes("sending") && text.includes("email")) return "auth.err.smtp";
  if (has(text, RATE)) return "auth.err.rate";
  if (
    has(text, ["invalid email", "unable to validate email"]) ||
    (text.includes("email address") && text.includes("invalid"))
  ) {
    return "auth.err.email";
  }
  return "auth.err.generic";
}

export function codeErrorKey(message: string): string {
  const text = message.toLowerCase();
  if (has(text, RATE)) return "auth.err.rate";
  if (has(text, ["expired", "invalid", "token"])) return "auth.err.code";
  return "auth.err.generic";
}

export function mfaErrorKey(message: string): string {
  const text = message.toLowerCase();
  return text.includes("rate") || text.includes("too many") ? "auth.err.rate" : "mfa.err.code";
}

export const RESEND_SECONDS = 60;
export const GOOGLE_WAIT_MS = 180_000;
