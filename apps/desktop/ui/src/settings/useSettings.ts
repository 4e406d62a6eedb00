import { useEffect, useMemo, useSyncExternalStore } from "react";
import { inDesktopShell, nativeCommands, nativeEvents } from "../runtime/bridge";
import { previewSettings } from "./defaults";
import { SettingsStore, type SettingsPort } from "./store";
import type { PageSettings, SettingsView } from "./types";

export function bridgeSettingsPort(): SettingsPort {
  return {
    inShell: inDesktopShell,
    getSettings: () => nativeCommands.getSettings<PageSettings>(),
    saveSettingsPatch: (patch) => nativeCommands.saveSettingsPatch<PageSettings>(patch),
    checkDevices: (settings) => nativeCommands.checkDevices(settings),
    onSettings: (callback) => nativeEvents.onSettings<PageSettings>(callback),
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    logError: (what, error) => console.error(what, error),
  };
}

function pageQuery(): URLSearchParams {
  return new URLSearchParams(typeof location === "undefined" ? "" : location.search);
}

// The settings as this view shows them; one store per view, alive as long as it is.
export function useSettings(): SettingsView {
  const store = useMemo(() => new SettingsStore(bridgeSettingsPort(), previewSettings(pageQuery())), []);
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return { ...state, update: store.update, recheck: store.recheck, saveNow: store.saveNow };
}
