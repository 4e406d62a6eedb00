import { describe, expect, it } from "vitest";
import { pageSettingsDefaults, previewSettings } from "../../../src/settings/defaults";
import { SettingsStore, type SettingsPort } from "../../../src/settings/store";
import type { PageSettings } from "../../../src/settings/types";

// A port in virtual time: timers fire only when the test advances the clock, native answers
// only when the test settles them.
function fixture(inShell = true) {
  let now = 1_000;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let nextTimer = 1;
  const patches: Record<string, unknown>[] = [];
  const checks: PageSettings[] = [];
  const errors: unknown[] = [];
  let broadcast: (s: PageSettings) => void = () => undefined;
  let answerGet: (s: PageSettings) => void = () => undefined;
  let failGet: (e: unknown) => void = () => undefined;
  const saves: { resolve: (s: PageSettings) => void; reject: (e: unknown) => void }[] = [];
  const port: SettingsPort = {
    inShell,
    getSettings: () => new Promise((res, rej) => ((answerGet = res), (failGet = rej))),
    saveSettingsPatch: (patch) => {
      patches.push(patch);
      return new Promise((resolve, reject) => saves.push({ resolve, reject }));
    },
    checkDevices: (s) => (checks.push(s), Promise.resolve(["warn.mic\u001fgone", 7])),
    onSettings: (cb) => ((broadcast = cb), Promise.resolve(() => (broadcast = () => undefined))),
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(nextTimer, { at: now + ms, fn }), nextTimer++),
    clearTimeout: (h) => void timers.delete(h as number),
    logError: (_what, e) => void errors.push(e),
  };
  const store = new SettingsStore(port, { ...pageSettingsDefaults(), uiLocale: "fr" });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const advance = async (ms: number) => {
    now += ms;
    for (const [id, t] of [...timers]) {
      if (t.at <= now) {
        timers.delete(id);
        t.fn();
      }
    }
    await flush();
  };
  const stored = (change: Partial<PageSettings>) => ({ ...pageSettingsDefaults(), ...change });
  return {
    store,
    patches,
    checks,
    errors,
    saves,
    advance,
    flush,
    stored,
    answerGet: (s: PageSettings) => answerGet(s),
    failGet: (e: unknown) => failGet(e),
    broadcast: (s: PageSettings) => broadcast(s),
  };
}

describe("settings store", () => {
  it("coalesces quick changes into one patch with each key's last value", async () => {
    const f = fixture();
    f.store.start();
    f.store.update({ barOpacity: 50 });
    await f.advance(299);
    f.store.update({ barOpacity: 60, micAgc: false });
    await f.advance(299);
    f.store.update((s) => ({ ...s, barOpacity: 70 }));
    expect(f.store.getState().settings.barOpacity).toBe(70);
    await f.advance(299);
    expect(f.patches).toEqual([]);
    await f.advance(1);
    expect(f.patches).toEqual([{ barOpacity: 70, micAgc: false }]);
  });

  it("sends nothing for a value equal as JSON to the shown one", async () => {
    const f = fixture();
    f.store.update({ monitor: { enabled: false, volume: 0.6, ear: "both" }, pttKeys: ["Ctrl", "Alt"] });
    f.store.update({ barScale: 1 });
    await f.advance(300);
    expect(f.patches).toEqual([]);
    f.store.update({ pttKeys: ["Ctrl"] });
    await f.advance(300);
    expect(f.patches).toEqual([{ pttKeys: ["Ctrl"] }]);
  });

  it("keeps its unsent change on top of a broadcast and of the first answer", async () => {
    const f = fixture();
    f.store.start();
    f.store.update({ barAccent: "pink" });
    f.broadcast(f.stored({ barAccent: "blue", myLang: "de" }));
    expect(f.store.getState().settings).toMatchObject({ barAccent: "pink", myLang: "de" });
    f.answerGet(f.stored({ barAccent: "orange", targetLang: "ja" }));
    await f.flush();
    expect(f.store.getState()).toMatchObject({ loaded: true, settings: { barAccent: "pink", targetLang: "ja" } });
    expect(f.store.getState().warnings).toEqual(["warn.mic\u001fgone"]);
    await f.advance(300);
    // Once sent, the next broadcast is the truth again.
    f.broadcast(f.stored({ barAccent: "blue" }));
    expect(f.store.getState().settings.barAccent).toBe("blue");
  });

  it("takes the saved answer, keeps newer changes over it and checks the devices again", async () => {
    const f = fixture();
    f.store.update({ barOpacity: 40 });
    await f.advance(300);
    f.store.update({ myLang: "es" });
    f.saves[0].resolve(f.stored({ barOpacity: 41 }));
    await f.flush();
    expect(f.store.getState()).toMatchObject({ savedAt: 1_300, settings: { barOpacity: 41, myLang: "es" } });
    expect(f.checks.at(-1)?.barOpacity).toBe(41);
  });

  it("does not resend a patch that failed", async () => {
    const f = fixture();
    f.store.update({ barOpacity: 40 });
    f.store.saveNow();
    f.saves[0].reject("store unavailable");
    await f.advance(1_000);
    expect(f.patches).toHaveLength(1);
    expect(f.errors).toEqual(["store unavailable"]);
    expect(f.store.getState().savedAt).toBe(0);
  });

  it("is loaded after a failed first read", async () => {
    const f = fixture();
    f.store.start();
    expect(f.store.getState().loaded).toBe(false);
    f.failGet("no");
    await f.flush();
    expect(f.store.getState()).toMatchObject({ loaded: true, warnings: [] });
  });

  it("outside the shell shows the preview at once and sends nothing", async () => {
    const f = fixture(false);
    f.store.start();
    expect(f.store.getState()).toMatchObject({ loaded: true, settings: { uiLocale: "fr" } });
    f.store.update({ barOpacity: 10 });
    f.store.recheck();
    await f.advance(300);
    expect(f.patches).toEqual([]);
    expect(f.checks).toEqual([]);
    expect(f.store.getState().settings.barOpacity).toBe(10);
  });

  it("still sends a pending save after the view is gone", async () => {
    const f = fixture();
    f.store.start();
    f.store.update({ autostart: true });
    f.store.stop();
    await f.advance(300);
    expect(f.patches).toEqual([{ autostart: true }]);
  });
});

describe("preview settings", () => {
  it.each<[string, Partial<PageSettings>]>([
    [
      "",
      {
        uiLocale: "",
        myLang: "",
        aiBadge: true,
        voiceMode: "translated",
        barOpacity: 85,
        captionMode: "island",
        tourState: "",
      },
    ],
    [
      "?ui=ar&mine=de&aibadge=0&voicemode=original&opacity=40&captions=rooms&tourstate=done",
      {
        uiLocale: "ar",
        myLang: "de",
        aiBadge: false,
        voiceMode: "original",
        barOpacity: 40,
        captionMode: "below",
        tourState: "done",
      },
    ],
    [
      "?aibadge=false&opacity=0&captions=top&tourstate=x",
      { aiBadge: true, barOpacity: 85, captionMode: "island", tourState: "" },
    ],
    ["?opacity=abc&captions=free", { barOpacity: 85, captionMode: "free" }],
  ])("%s", (query, expected) => {
    expect(previewSettings(new URLSearchParams(query))).toMatchObject(expected);
  });
});
