import { describe, expect, it } from "vitest";
import { translateFor } from "../../../src/i18n/translate";
import { escapeHides, warningText } from "../../../src/pages/settings/body";
import { shownSettings, shownValue } from "../../../src/pages/settings/values";
import { pageSettingsDefaults } from "../../../src/settings/defaults";
import { SettingsStore, type SettingsPort } from "../../../src/settings/store";
import type { PageSettings } from "../../../src/settings/types";

const en = (key: string, params?: Record<string, unknown>) => translateFor("en-US", key, params);

describe("warningText", () => {
  it.each([
    ["warn.micIsCable\u001fMic X", "Microphone = virtual cable (Mic X)"],
    ["warn.mic\u001fdevice unplugged", "Microphone: device unplugged"],
    ["warn.micIsCable", "Microphone = virtual cable ()"],
    ["a plain native text", "a plain native text"],
    ["wire.something\u001fx", "wire.something\u001fx"],
  ])("%j", (entry, shown) => {
    expect(warningText(entry, en)).toContain(shown);
  });
});

describe("escapeHides", () => {
  it.each([
    [{ key: "Escape", defaultPrevented: false, targetTag: "BODY" }, true],
    [{ key: "Escape", defaultPrevented: false }, true],
    [{ key: "Escape", defaultPrevented: true, targetTag: "BUTTON" }, false],
    [{ key: "Escape", defaultPrevented: false, targetTag: "SELECT" }, false],
    [{ key: "Enter", defaultPrevented: false, targetTag: "BODY" }, false],
  ])("%j -> %s", (press, hides) => expect(escapeHides(press)).toBe(hides));
});

describe("values the page cannot read", () => {
  it.each<[keyof PageSettings, unknown, unknown]>([
    ["activation", "voice", "always"],
    ["activation", "ptt", "ptt"],
    ["pttKeys", "Ctrl+Alt", ["Ctrl", "Alt"]],
    ["pttKeys", ["Ctrl", 3], ["Ctrl", "Alt"]],
    ["pttKeys", [], []],
    ["pttReleaseMs", "800", 800],
    ["pttReleaseMs", 9000, 800],
    ["pttReleaseMs", 0, 0],
    ["meetingReminderMin", 7, 5],
    ["meetingReminderMin", 0, 0],
    ["autostart", "yes", false],
    ["roomVisibility", "friends", "private"],
    ["uiLocale", null, ""],
  ])("%s = %j shows %j", (key, stored, shown) => {
    expect(shownValue({ [key]: stored } as Partial<PageSettings>, key as never)).toEqual(shown);
  });

  it("are never written back by a change to another field", async () => {
    const patches: Record<string, unknown>[] = [];
    const timers: (() => void)[] = [];
    const stored = {
      ...pageSettingsDefaults(),
      pttReleaseMs: "slow",
      activation: "voice",
      futureKey: { a: 1 },
    } as unknown as PageSettings;
    const port: SettingsPort = {
      inShell: true,
      getSettings: () => Promise.resolve(stored),
      saveSettingsPatch: (patch) => (patches.push(patch), Promise.resolve(stored)),
      checkDevices: () => Promise.resolve([]),
      onSettings: () => Promise.resolve(() => undefined),
      now: () => 0,
      setTimeout: (fn) => timers.push(fn),
      clearTimeout: () => undefined,
      logError: () => undefined,
    };
    const store = new SettingsStore(port);
    store.start();
    await new Promise((r) => setTimeout(r, 0));
    const shown = shownSettings(store.getState().settings);
    expect(shown.pttReleaseMs).toBe(800);
    expect(shown.activation).toBe("always");
    // What a section sends: only the field the user touched.
    store.update({ pttMode: "toggle" });
    timers.splice(0).forEach((fn) => fn());
    expect(patches).toEqual([{ pttMode: "toggle" }]);
    // Choosing the shown default is a change of its own and is written.
    store.update({ activation: shown.activation });
    timers.splice(0).forEach((fn) => fn());
    expect(patches[1]).toEqual({ activation: "always" });
  });

  it("reach a view mounted twice, as React's strict mode mounts it", async () => {
    const port: SettingsPort = {
      inShell: true,
      getSettings: () => Promise.resolve(pageSettingsDefaults()),
      saveSettingsPatch: () => Promise.resolve(pageSettingsDefaults()),
      checkDevices: () => Promise.resolve(["warn.micIsCable\u001fMic X"]),
      onSettings: () => Promise.resolve(() => undefined),
      now: () => 0,
      setTimeout: () => 0,
      clearTimeout: () => undefined,
      logError: () => undefined,
    };
    const store = new SettingsStore(port);
    store.start();
    store.stop();
    store.start();
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().warnings).toEqual(["warn.micIsCable\u001fMic X"]);
  });
});
