import type { EnginePhase, EngineView, ReadinessStep } from "./types";

type PhaseInput = {
  running: boolean;
  passthrough: boolean;
  connected: boolean;
  voice: EngineView["voice"];
  readiness: EngineView["readiness"];
};

export function enginePhase({ running, passthrough, connected, voice, readiness }: PhaseInput): EnginePhase {
  if (!running) return "off";
  if (passthrough) return "live";
  if (!connected) return "connecting";
  if (readiness.known) {
    if (readiness.stage === "connecting") return "connecting";
    return readiness.stage === "text_ready" ? "voice" : "live";
  }
  return voice === "warming" ? "voice" : "live";
}

export function readinessSteps(
  connected: boolean,
  voice: EngineView["voice"],
  readiness: EngineView["readiness"],
): ReadinessStep[] {
  if (readiness.known) {
    const of = (s: string) => (s === "ready" ? "ready" : s === "down" ? "down" : "wait") as ReadinessStep["state"];
    return [
      { name: "stt", state: of(readiness.stt) },
      { name: "mt", state: of(readiness.mt) },
      { name: "voice", state: of(readiness.voice) },
    ];
  }
  const ready = connected ? "ready" : "wait";
  return [
    { name: "stt", state: ready },
    { name: "mt", state: ready },
    { name: "voice", state: connected && voice === "ready" ? "ready" : "wait" },
  ];
}
