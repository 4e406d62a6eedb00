import { useEffect, useMemo, useSyncExternalStore } from "react";
import { translate } from "../i18n/translate";
import { inDesktopShell, nativeCommands, nativeEvents } from "../runtime/bridge";
import { EngineStore, type EnginePort } from "./engine";
import type { EngineModel, EngineShell, EngineSource, EngineStatus, EngineView, SalaJoin } from "./types";

export function bridgeEnginePort(): EnginePort {
  return {
    inShell: inDesktopShell,
    getState: () => nativeCommands.getState<EngineStatus>(),
    startTranslation: () => nativeCommands.start<EngineStatus>(),
    stopTranslation: () => nativeCommands.stop<EngineStatus>(),
    startSala: (join: SalaJoin) => nativeCommands.startSala<EngineStatus>(join),
    onState: (cb) => nativeEvents.onState(cb),
    onSession: (cb) => nativeEvents.onSession(cb),
    onEvent: (cb) => nativeEvents.onEvent(cb),
    onLog: (cb) => nativeEvents.onLog(cb),
    onAlert: (cb) => nativeEvents.onAlert(cb),
    onPtt: (cb) => nativeEvents.onPtt(cb),
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (h) => window.clearInterval(h as number),
    visible: () => document.visibilityState !== "hidden",
    onVisible: (cb) => {
      const changed = () => cb(document.visibilityState !== "hidden");
      document.addEventListener("visibilitychange", changed);
      return () => document.removeEventListener("visibilitychange", changed);
    },
  };
}

function useEngineStore(): EngineStore {
  const store = useMemo(() => new EngineStore(bridgeEnginePort(), (key) => translate(key)), []);
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  return store;
}

function operations(store: EngineStore) {
  return {
    start: store.startEngine,
    startSala: store.startSala,
    stop: store.stopEngine,
    leaveSala: store.leaveSala,
    toggle: store.toggle,
    restart: store.restart,
    clearLog: store.clearLog,
    dismissLangSuggest: store.dismissLangSuggest,
  };
}

// The engine as this view follows it, one model per view, alive as long as it is: rendering
// again only when something other than its captions or the run's figures changes; its parts
// that show them follow `source` themselves (`useEngineSelect`, `useEngineFull`).
export function useEngineShell(): EngineShell & { source: EngineSource } {
  const store = useEngineStore();
  const view = useSyncExternalStore(store.subscribe, store.getShellView);
  return { ...view, ...operations(store), source: store };
}

// One part of the whole view; the caller renders again only when that part changes (by
// identity, so `select` must answer a field or a plain value, not a new object).
export function useEngineSelect<T>(source: EngineSource, select: (view: EngineView) => T): T {
  return useSyncExternalStore(source.subscribe, () => select(source.getView()));
}

// The whole model again, for a part that shows captions or the log.
export function useEngineFull(engine: EngineShell & { source: EngineSource }): EngineModel {
  const view = useSyncExternalStore(engine.source.subscribe, engine.source.getView);
  return { ...engine, ...view };
}
