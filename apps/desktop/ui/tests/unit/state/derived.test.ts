import { describe, expect, it } from "vitest";
import { initialEngineView } from "../../../src/state/engine";
import { applyServerEvent } from "../../../src/state/events";
import { readServerMessage } from "../../../src/state/messages";
import { enginePhase, readinessSteps } from "../../../src/state/phase";
import type { EngineView, Readiness } from "../../../src/state/types";

const unknown: Readiness = { known: false, stage: "connecting", stt: "starting", mt: "starting", voice: "starting" };
const known = (stage: Readiness["stage"], voice: Readiness["voice"] = "starting"): Readiness => ({
  known: true,
  stage,
  stt: "ready",
  mt: "down",
  voice,
});

describe("phase", () => {
  it.each<[string, Parameters<typeof enginePhase>[0], string]>([
    ["not running", { running: false, passthrough: true, connected: true, voice: "ready", readiness: unknown }, "off"],
    [
      "passthrough",
      { running: true, passthrough: true, connected: false, voice: "warming", readiness: unknown },
      "live",
    ],
    [
      "not connected",
      { running: true, passthrough: false, connected: false, voice: "ready", readiness: known("ready") },
      "connecting",
    ],
    [
      "known, connecting",
      { running: true, passthrough: false, connected: true, voice: "ready", readiness: known("connecting") },
      "connecting",
    ],
    [
      "known, text ready",
      { running: true, passthrough: false, connected: true, voice: "ready", readiness: known("text_ready") },
      "voice",
    ],
    [
      "known, ready",
      { running: true, passthrough: false, connected: true, voice: "warming", readiness: known("ready") },
      "live",
    ],
    [
      "unknown, warming",
      { running: true, passthrough: false, connected: true, voice: "warming", readiness: unknown },
      "voice",
    ],
    [
      "unknown, ready",
      { running: true, passthrough: false, connected: true, voice: "ready", readiness: unknown },
      "live",
    ],
  ])("%s", (_, input, phase) => {
    expect(enginePhase(input)).toBe(phase);
  });

  it.each<[boolean, EngineView["voice"], Readiness, string[]]>([
    [false, "ready", unknown, ["wait", "wait", "wait"]],
    [true, "warming", unknown, ["ready", "ready", "wait"]],
    [true, "ready", unknown, ["ready", "ready", "ready"]],
    [false, "ready", known("text_ready"), ["ready", "down", "wait"]],
  ])("readiness steps when connected %s with voice %s", (connected, voice, readiness, states) => {
    expect(readinessSteps(connected, voice, readiness).map((s) => s.state)).toEqual(states);
  });
});

describe("server events", () => {
  const view = (change: Partial<EngineView> = {}): EngineView => ({ ...initialEngineView(), ...change });
  const apply = (v: EngineView, dir: "out" | "in" | "room", event: Record<string, unknown>) =>
    applyServerEvent(v, dir, readServerMessage(event), 5_000, new Set());

  it.each<[string, "out" | "in" | "room", Record<string, unknown>, Partial<EngineView>]>([
    ["ticket preparing", "in", { type: "ticket", voice: { state: "preparing" } }, { voicePrep: true }],
    ["a ticket's speaker filter, not on in", "in", { type: "ticket", speaker_filter: { shown: true, on: true } }, {}],
    [
      "a valid speaker filter",
      "out",
      { type: "ticket", speaker_filter: { shown: true, on: false, mode: "drop" } },
      { speakerFilter: { shown: true, on: false, enrolled: false, mode: "drop" } },
    ],
    ["a speaker filter missing a flag", "room", { type: "ticket", speaker_filter: { shown: true } }, {}],
    ["unrecognised speaker", "out", { type: "speaker_filter", state: "unrecognized" }, { voiceUnrecognized: true }],
    [
      "voice state of anyone on out",
      "out",
      { type: "voice_state", participant: "p9", state: "preparing" },
      { voicePrep: true },
    ],
    [
      "voice state of another participant in a room",
      "room",
      { type: "voice_state", participant: "p9", state: "preparing" },
      {},
    ],
    [
      "voice from server features",
      "in",
      { type: "hello", server: { features: { tts_ready: false } } },
      { voice: "warming" },
    ],
    ["a room event stops before sentences", "room", { type: "sentence", seq: 1, src: "a" }, {}],
  ])("%s", (_, dir, event, change) => {
    expect(apply(view({ state: { ...view().state, sala: { participantId: "me" } } }), dir, event).view).toEqual(change);
  });

  it("follows the user's own voice state in a room", () => {
    const v = view({ state: { ...view().state, sala: { participantId: "me" } } });
    expect(apply(v, "room", { type: "voice_state", participant: "me", state: "ready" }).view).toEqual({
      voicePrep: false,
    });
  });

  it("reads the roster of a room event", () => {
    const names = [{ name: "x".repeat(90), lang: "PT" }, { name: "Bo", lang: "de" }, { name: "Cy", lang: "pt" }, 7];
    expect(apply(view(), "out", { type: "room", names, visibility: "secret" }).view.room).toEqual({
      listeners: 3,
      langs: ["pt", "de"],
      visibility: "",
      names: [
        { name: "x".repeat(80), lang: "pt" },
        { name: "Bo", lang: "de" },
        { name: "Cy", lang: "pt" },
      ],
    });
    expect(
      apply(view(), "in", { type: "room", names: [], langs: ["EN"], listeners: 4.7, visibility: "public" }).view.room,
    ).toEqual({ listeners: 4, langs: ["en"], names: [], visibility: "public" });
  });

  it("logs errors, and makes one without a sequence the last error", () => {
    expect(apply(view(), "out", { type: "error", stage: "stt", message: "boom" })).toEqual({
      view: { lastError: "[out] erro (stt): boom" },
      logs: ["[out] erro (stt): boom"],
    });
    expect(apply(view(), "in", { type: "error", message: "late", seq: 4 })).toEqual({
      view: {},
      logs: ["[in] erro: late"],
    });
  });
});
