import { describe, expect, it } from "vitest";
import type { StartIssue } from "../../../src/pages/island/issues";
import { islandLook, type IslandFacts } from "../../../src/pages/island/view";

const idle: IslandFacts = {
  status: "idle",
  passthrough: false,
  alert: false,
  pttEnabled: false,
  pttLatched: false,
  pttTail: false,
  firstSession: "",
  voice: "ready",
  readiness: { known: false, stage: "connecting", stt: "starting", mt: "starting", voice: "starting" },
  cableMissing: false,
  issue: null,
  opened: false,
  loaded: true,
  settings: {
    translateOut: true,
    captionMode: "island",
    barCompact: "caption",
    barScale: 1,
    barOpacity: 85,
    barAccent: "green",
  },
};
const live = { status: "running", firstSession: "ready" };

describe("island look", () => {
  it.each<[string, Partial<IslandFacts>, Record<string, unknown>]>([
    [
      "idle: offers to start, says how",
      {},
      {
        view: null,
        pillBody: { kind: "hint", key: "bar.hint.off" },
        dot: "off",
        power: { tone: "off", text: "bar.on.short" },
        powerDisabled: false,
      },
    ],
    ["settings not loaded: power waits", { loaded: false }, { powerDisabled: true }],
    [
      "starting: preparation, busy",
      { status: "starting" },
      { connecting: true, pillBody: { kind: "prep" }, dot: "busy", powerDisabled: true },
    ],
    [
      "running before the session is ready: preparation",
      { status: "running", firstSession: "connecting" },
      { connecting: true, pillBody: { kind: "prep" }, dot: "busy", liveCaptions: false },
    ],
    [
      "live: the newest pair under the pill",
      live,
      {
        connecting: false,
        liveCaptions: true,
        pillBody: { kind: "captions" },
        dot: "live",
        power: { tone: "live", text: "bar.live" },
      },
    ],
    [
      "live, buttons only: the ready hint",
      { ...live, settings: { ...idle.settings, barCompact: "buttons" } },
      { pillBody: { kind: "hint", key: "bar.hint.ready" } },
    ],
    [
      "live, captions in their window: the ready hint",
      { ...live, settings: { ...idle.settings, captionMode: "below" } },
      { mode: "below", pillBody: { kind: "hint", key: "bar.hint.ready" } },
    ],
    [
      "original audio: no captions",
      { ...live, passthrough: true },
      { liveCaptions: false, power: { tone: "live", text: "bar.status.original" } },
    ],
    ["voice warming", { ...live, voice: "warming" }, { phase: "voice", dot: "voice" }],
    [
      "missing cable: alert, opened for the user",
      { cableMissing: true },
      { bar: "alert", dot: "alert", attention: true, view: "transcript" },
    ],
    ["opened by the user", { opened: true }, { view: "transcript" }],
    [
      "push-to-talk held: listening",
      { ...live, pttEnabled: true, pttLatched: true },
      { bar: "listening", view: "listening" },
    ],
    [
      "a start issue that asks the user",
      { issue: { kind: "unauthorized" } as StartIssue },
      { attention: true, view: "transcript" },
    ],
    [
      "odd numbers fall back",
      { settings: { ...idle.settings, barScale: 0, barOpacity: Number.NaN, barAccent: "teal" } },
      { scale: 1, opacity: 0.85 },
    ],
  ])("%s", (_name, change, expected) => {
    expect(islandLook({ ...idle, ...change })).toMatchObject(expected);
  });
});
