// What the island shows, as one pure function of the engine's status, the start issue, the
// settings and whether the user opened it: IslandApp draws this and decides nothing itself.
import { enginePhase, readinessSteps } from "../../state/phase";
import type { EnginePhase, EngineView, ReadinessStep } from "../../state/types";
import { readCaptionMode, type CaptionMode } from "../../captions/pairs";
import { asksForUser, type StartIssue } from "./issues";
import { accentOf, barStateOf, islandViewOf, type BarState, type IslandView } from "./shell";
import { powerStatus, type PowerStatus } from "./status";

export type IslandFacts = {
  status: string;
  passthrough: boolean;
  alert: boolean;
  pttEnabled: boolean;
  pttLatched: boolean;
  pttTail: boolean;
  firstSession: string;
  voice: EngineView["voice"];
  readiness: EngineView["readiness"];
  cableMissing: boolean;
  issue: StartIssue | null;
  opened: boolean;
  loaded: boolean;
  phoneLive?: boolean;
  settings: {
    translateOut: boolean;
    captionMode: string;
    barCompact: string;
    barScale: number;
    barOpacity: number;
    barAccent: string;
  };
};

// Under the compact pill: the preparation steps, the newest caption pair, or a hint.
export type PillBody =
  { kind: "prep" } | { kind: "captions" } | { kind: "hint"; key: "bar.hint.ready" | "bar.hint.off" };

export type IslandLook = {
  running: boolean;
  phase: EnginePhase;
  bar: BarState;
  view: IslandView;
  attention: boolean;
  power: PowerStatus;
  powerDisabled: boolean;
  mode: CaptionMode;
  connecting: boolean;
  liveCaptions: boolean;
  steps: ReadinessStep[];
  pillBody: PillBody;
  dot: "alert" | "busy" | "voice" | "live" | "off";
  scale: number;
  opacity: number;
  accent: string;
};

export function islandLook(x: IslandFacts): IslandLook {
  const { settings: s, issue } = x;
  const running = x.status === "running";
  const connected = x.firstSession === "ready";
  const phase = enginePhase({ running, passthrough: x.passthrough, connected, voice: x.voice, readiness: x.readiness });
  const bar = barStateOf({
    status: x.status,
    alert: x.alert,
    cableMissing: x.cableMissing,
    translateOut: s.translateOut,
    cableBusy: false,
    pttEnabled: x.pttEnabled,
    pttLatched: x.pttLatched,
    pttTail: x.pttTail,
  });
  const attention = (bar === "alert" && !x.alert) || asksForUser(issue);
  const view = islandViewOf({ forced: null, phoneLive: x.phoneLive === true, opened: x.opened, attention, bar });
  const mode = readCaptionMode(s.captionMode);
  const connecting = x.status === "starting" || (running && !x.passthrough && phase === "connecting");
  const liveCaptions = (phase === "voice" || phase === "live") && !x.passthrough;
  const pillBody: PillBody = connecting
    ? { kind: "prep" }
    : s.barCompact !== "buttons" && mode === "island" && liveCaptions
      ? { kind: "captions" }
      : { kind: "hint", key: running ? "bar.hint.ready" : "bar.hint.off" };
  const dot =
    bar === "alert"
      ? "alert"
      : bar === "busy" || phase === "connecting"
        ? "busy"
        : phase === "voice"
          ? "voice"
          : phase === "live"
            ? "live"
            : "off";
  return {
    running,
    phase,
    bar,
    view,
    attention,
    mode,
    connecting,
    liveCaptions,
    pillBody,
    dot,
    power: powerStatus({ issue, status: x.status, bar, passthrough: x.passthrough, phase }),
    powerDisabled: !x.loaded || bar === "busy",
    steps: readinessSteps(connected, x.voice, x.readiness),
    scale: s.barScale > 0 ? s.barScale : 1,
    opacity: (Number.isFinite(s.barOpacity) ? s.barOpacity : 85) / 100,
    accent: accentOf(s.barAccent),
  };
}
