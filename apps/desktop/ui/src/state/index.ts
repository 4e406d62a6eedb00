export * from "./types";
export {
  EngineStore,
  defaultEngineStatus,
  engineErrorText,
  initialEngineView,
  FALLBACK_POLL_MS,
  type EnginePort,
} from "./engine";
export { enginePhase, readinessSteps } from "./phase";
export { deriveLive, LIVE_CLOSING_MS } from "./live";
export { useEngineFull, useEngineSelect, useEngineShell, bridgeEnginePort } from "./useEngine";
