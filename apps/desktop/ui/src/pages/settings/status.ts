// What the demo backend's status panels show of the engine.
import { formatDecimal } from "../../i18n/format";
import type { DotTone } from "../../kit/controls";
import type { Sentence, SessionEvent } from "../../state/types";

export type LatencyStats = { avg: number | null; last: number | null; max: number | null; n: number };

export const LATENCY_FIELDS = ["total", "stt", "mt", "tts"] as const;
export type LatencyField = (typeof LATENCY_FIELDS)[number];

// Sentences arrive newest first; only numeric values of the field count.
export function latencyStats(sentences: readonly Sentence[], field: LatencyField): LatencyStats {
  const values = sentences
    .map((s) => s.latency?.[`${field}_ms`])
    .filter((v): v is number => typeof v === "number" && Number.isFinite(v));
  if (!values.length) return { avg: null, last: null, max: null, n: 0 };
  return {
    avg: values.reduce((a, b) => a + b, 0) / values.length,
    last: values[0],
    max: Math.max(...values),
    n: values.length,
  };
}

export const msText = (v: number | null) => (v === null ? "—" : `${Math.round(v)} ms`);

const TONES: Record<string, DotTone> = {
  idle: "off",
  connecting: "busy",
  ready: "ok",
  reconnecting: "warn",
  closed: "off",
  error: "error",
};

export function connectionRow(session: SessionEvent | undefined): { state: string; tone: DotTone; detail: string } {
  const state = session?.state ?? "idle";
  let detail = session?.detail ?? "";
  if (session?.src) detail = `${session.src} → ${session.dst ?? ""}${session.voice ? ` · ${session.voice}` : ""}`;
  return { state, tone: TONES[state] ?? "off", detail };
}

export const oneDecimal = (v: unknown) => formatDecimal(typeof v === "number" && Number.isFinite(v) ? v : 0);
export const whole = (v: unknown) => String(Math.round(typeof v === "number" && Number.isFinite(v) ? v : 0));
