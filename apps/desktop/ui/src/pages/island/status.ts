// Status displays of the island: power status, minutes chip, device names, language codes,
// and the tray tone and activation text kept in step with native code.
import type { EnginePhase } from "../../state/types";
import type { BarState } from "./shell";
import { issueStatusKey, type StartIssue } from "./issues";

export type PowerTone = "off" | "busy" | "voice" | "live" | "warn" | "danger";
export type PowerStatus = { tone: PowerTone; text: string };

const WARN_ISSUES = new Set(["retrying", "slow", "blocked", "unauthorized", "org_blocked"]);

// `text` is a translation key.
export function powerStatus(x: {
  issue: StartIssue | null;
  status: string;
  bar: BarState;
  passthrough: boolean;
  phase: EnginePhase;
}): PowerStatus {
  const { issue } = x;
  if (issue?.kind === "error" && issue.code === "replaced") return { tone: "off", text: "issue.replaced.action" };
  if (issue && issue.kind !== "starting" && issue.kind !== "slow") {
    return { tone: WARN_ISSUES.has(issue.kind) ? "warn" : "danger", text: issueStatusKey(issue) };
  }
  if (x.status === "stopping") return { tone: "busy", text: "bar.status.stopping" };
  if (x.status === "starting" || x.bar === "busy") return { tone: "busy", text: "bar.connecting" };
  if (x.status === "running") {
    if (x.passthrough) return { tone: "live", text: "bar.status.original" };
    if (x.phase === "connecting") return { tone: "busy", text: "bar.connecting" };
    if (x.phase === "voice") return { tone: "voice", text: "bar.voicePrep" };
    return { tone: "live", text: "bar.live" };
  }
  return { tone: "off", text: "bar.on.short" };
}

export type MinutesChip = { tone: "low" | "empty"; text: string } | null;

// Flagged from two hours left; "empty" below ten minutes or a twentieth of the plan.
export function minutesChip(secondsLeft: number | null, ratio: number | null): MinutesChip {
  if (secondsLeft === null || !Number.isFinite(secondsLeft) || secondsLeft > 7_200) return null;
  const empty = secondsLeft < 600 || (ratio !== null && ratio < 0.05);
  return { tone: empty ? "empty" : "low", text: chipTime(secondsLeft) };
}

function chipTime(seconds: number): string {
  const min = Math.max(0, Math.floor(seconds / 60));
  if (min < 60) return `${min} min`;
  const h = Math.floor(min / 60);
  const m = min % 60;
  return m === 0 ? `${h}h` : `${h}h${String(m).padStart(2, "0")}`;
}

export function longDuration(seconds: number): string {
  const min = Math.max(0, Math.floor(seconds / 60));
  if (min < 60) return `${min} min`;
  const h = Math.floor(min / 60);
  const m = min % 60;
  return m === 0 ? `${h} h` : `${h} h ${String(m).padStart(2, "0")} min`;
}

export function timerText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  return h > 0 ? `${h}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}` : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// "Microfone (2- M8)" → "M8": the parenthesised tail, without a leading "2- " counter.
export function cleanDeviceName(name: string): string {
  const trimmed = name.trim();
  const tail = /\(([^()]*)\)\s*$/.exec(trimmed);
  const part = (tail ? tail[1] : trimmed).replace(/^\d+-\s*/, "").trim();
  return part || trimmed;
}

// Short codes of the two languages; regional codes when both share a primary subtag.
export function langChipCodes(mine: string, target: string): { mine: string; target: string } {
  mine = mine || "";
  target = target || "";
  const primary = (c: string) => c.split(/[-_]/)[0].toLowerCase();
  if (primary(mine) !== primary(target))
    return { mine: primary(mine).toUpperCase(), target: primary(target).toUpperCase() };
  return { mine: regional(mine), target: regional(target) };
}

const DEFAULT_REGION: Record<string, string> = {
  pt: "BR",
  en: "US",
  es: "ES",
  fr: "FR",
  de: "DE",
  it: "IT",
  zh: "CN",
  ja: "JP",
};
function regional(code: string): string {
  const [p, r] = code.split(/[-_]/);
  const region = r || DEFAULT_REGION[p.toLowerCase()] || p;
  return `${p.toUpperCase()}-${region.toUpperCase()}`;
}

export type TrayTone = "alert" | "warn" | "busy" | "on" | "off";
export function trayTone(x: {
  bar: BarState;
  minutesEmpty: boolean;
  firstSession: string;
  phase: EnginePhase;
}): TrayTone {
  if (x.bar === "alert") return "alert";
  if (x.minutesEmpty) return "warn";
  if (x.bar === "busy") return "busy";
  if (x.bar === "on" || x.bar === "listening") {
    if (x.firstSession === "connecting" || x.firstSession === "reconnecting") return "busy";
    if (x.firstSession === "ready" && x.phase === "connecting") return "busy";
    return "on";
  }
  return "off";
}

// What a restart of the engine follows: key order does not matter.
export function activationKey(s: {
  activation: unknown;
  pttMode: unknown;
  pttReleaseMs: unknown;
  pttKeys: unknown;
}): string {
  const keys = Array.isArray(s.pttKeys) ? [...s.pttKeys].map(String).sort().join("+") : "";
  return [String(s.activation ?? ""), String(s.pttMode ?? ""), String(s.pttReleaseMs ?? ""), keys].join("|");
}

// Passes a value on only when it differs from the previous one.
export function changeFilter<T>(send: (value: T) => void): (value: T) => void {
  let last: { v: T } | null = null;
  return (value: T) => {
    if (last && Object.is(last.v, value)) return;
    last = { v: value };
    send(value);
  };
}
