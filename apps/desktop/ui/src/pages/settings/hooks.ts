// React faces of the settings window's models.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { logEvent } from "../../api/logs";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import { pollWhileVisible } from "../../runtime/visiblePoll";
import { currentWindow } from "../../runtime/window";
import { pageStorage, swrKey, swrPublish, swrSubscribe, SWR_ALL } from "../../settings/cache";
import type { PageSettings } from "../../settings/types";
import { useSwrScope } from "../../settings/useSwrScope";
import type { EngineSource } from "../../state/types";
import { DEVICE_POLL_MS } from "./body";
import { MinutesModel, type MinutesState, type MinutesWeb } from "./minutes";
import { UpdaterModel, type UpdateProgress, type UpdaterState } from "./updater";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

// What useMinutes needs of the application context (useApp's answer).
export type MinutesApp = {
  ready: boolean;
  user: { id: string } | null;
  webUrl: string;
  session: { web(): MinutesWeb | null };
};

export type MinutesHook = MinutesState & {
  model: MinutesModel;
  cutByServer: boolean;
  gate: ReturnType<MinutesModel["gate"]>;
  refresh: MinutesModel["refresh"];
  loadCatalog: MinutesModel["loadCatalog"];
  checkout: MinutesModel["checkout"];
  openPortal: MinutesModel["openPortal"];
  openBilling: MinutesModel["openBilling"];
  openWeb: MinutesModel["openWeb"];
};

export function useMinutes(app: MinutesApp, engine: { source: EngineSource }): MinutesHook {
  const model = useMemo(
    () =>
      new MinutesModel({
        now: () => Date.now(),
        setTimeout: (fn, ms) => window.setTimeout(fn, ms),
        clearTimeout: (h) => window.clearTimeout(h as number),
        storage: pageStorage(),
        publish: (key, value, now) => swrPublish(key, value, now),
        openUrl: (url) =>
          inDesktopShell ? nativeCommands.openUrl(url) : Promise.resolve(window.open(url, "_blank", "noopener")),
        openWeb: (path) => (inDesktopShell ? nativeCommands.openWeb(path) : Promise.resolve()),
        warn: (event, detail) => logEvent("warn", event, undefined, detail),
      }),
    [],
  );
  const userId = app.user?.id ?? null;
  const scope = useSwrScope(userId);
  // One client per user and address: the model starts over when either changes.
  // The session builds the client from both, so they are its key though unread here.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const web = useMemo(() => app.session.web(), [app.session, userId, app.webUrl]);
  const cacheKey = scope ? swrKey(scope, "minutes") : null;

  useEffect(() => {
    model.open();
    return () => model.close();
  }, [model]);
  useEffect(() => {
    if (app.ready) model.setContext({ userId, cacheKey, web });
  }, [model, app.ready, userId, cacheKey, web]);
  useEffect(
    () => swrSubscribe((key) => (key === SWR_ALL || key === cacheKey) && model.adoptCache()),
    [model, cacheKey],
  );
  // Fed from the whole view, outside rendering: the seconds sent are not in the shell's status
  // (a view rendering again for each would cost more than the figure is worth).
  const { source } = engine;
  useEffect(() => {
    const feed = () => {
      const s = source.getView().state;
      model.setEngine({
        status: s.status,
        outSentS: s.outSentS ?? 0,
        inSentS: s.inSentS ?? 0,
        passthrough: s.passthrough === true,
        errorCode: s.errorCode ?? "",
      });
    };
    feed();
    return source.subscribe(feed);
  }, [model, source]);
  useEffect(() => {
    const onFocus = () => model.onFocus();
    window.addEventListener("focus", onFocus);
    const focus = inDesktopShell ? currentWindow.onFocusChanged((f) => f && model.onFocus()) : null;
    const back = inDesktopShell ? nativeEvents.onMinutesRefresh(() => model.onBillingReturn()) : null;
    focus?.catch(() => undefined);
    back?.catch(() => undefined);
    return () => {
      window.removeEventListener("focus", onFocus);
      focus?.then((f) => f()).catch(() => undefined);
      back?.then((f) => f()).catch(() => undefined);
    };
  }, [model]);

  const state = useSyncExternalStore(model.subscribe, model.get);
  return {
    ...state,
    model,
    cutByServer: model.cutByServer,
    gate: model.gate(),
    refresh: model.refresh,
    loadCatalog: model.loadCatalog,
    checkout: model.checkout,
    openPortal: model.openPortal,
    openBilling: model.openBilling,
    openWeb: model.openWeb,
  };
}

export type UpdaterHook = UpdaterState & { check: UpdaterModel["check"]; install: UpdaterModel["install"] };

export function useUpdater(options: { periodic?: boolean; translating?: boolean } = {}): UpdaterHook {
  const periodic = options.periodic === true;
  const model = useMemo(
    () =>
      new UpdaterModel(
        {
          inShell: inDesktopShell,
          updateCheck: () => nativeCommands.updateCheck(),
          updateInstall: () => nativeCommands.updateInstall(),
          appInfo: () => nativeCommands.appInfo(),
          onProgress: (cb) => onUpdateProgress(cb),
          setTimeout: (fn, ms) => window.setTimeout(fn, ms),
          clearTimeout: (h) => window.clearTimeout(h as number),
        },
        periodic,
      ),
    [periodic],
  );
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  useEffect(() => model.setTranslating(options.translating === true), [model, options.translating]);
  const state = useSyncExternalStore(model.subscribe, model.get);
  return { ...state, check: model.check, install: model.install };
}

// "vq://update-progress" is not among the bridge's named events: listened to on the host.
function onUpdateProgress(cb: (p: UpdateProgress) => void): Promise<() => void> {
  const host = window.__TOLVERA_HOST__;
  if (!host) return Promise.reject("outside");
  return host
    .listen("vq://update-progress", (record) => cb(record.payload as UpdateProgress))
    .then((id) => () => void host.unlisten("vq://update-progress", id).catch(() => undefined));
}

// The application's version from app_info, "dev" until it is known.
export function useAppVersion(): string {
  const [version, setVersion] = useState("dev");
  useEffect(() => {
    if (!inDesktopShell) return;
    let live = true;
    nativeCommands.appInfo<{ version?: unknown }>().then(
      (info) => live && typeof info?.version === "string" && info.version && setVersion(info.version),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}

export type DeviceReport = { inputs?: { name: string }[]; outputs?: { name: string }[]; [key: string]: unknown };

const CANNED_DEVICES: DeviceReport = {
  inputs: [{ name: "Microphone (USB Audio)" }, { name: "Tolvera Microfone" }],
  outputs: [{ name: "Headphones (USB Audio)" }, { name: "Tolvera Phone" }],
  loopbackSupported: true,
  systemMic: "Microphone (USB Audio)",
  systemPhones: "Headphones (USB Audio)",
};

// The device warnings, asked again whenever the body shows a new device report (a virtual
// microphone just installed, a headset plugged in): the settings store asks only when the
// settings change. Warnings the store brings afterwards take over again.
export function useFreshWarnings(warnings: string[], settings: PageSettings, report: DeviceReport | null): string[] {
  const [fresh, setFresh] = useState<{ over: string[]; list: string[] } | null>(null);
  const now = useRef({ warnings, settings });
  now.current = { warnings, settings };
  const devices = report === null ? null : JSON.stringify(report);
  useEffect(() => {
    if (!inDesktopShell || devices === null) return;
    let live = true;
    const { warnings: over, settings: asked } = now.current;
    quiet(
      nativeCommands.checkDevices<unknown>(asked).then((answer) => {
        if (live && Array.isArray(answer))
          setFresh({ over, list: answer.filter((w): w is string => typeof w === "string") });
      }),
    );
    return () => {
      live = false;
    };
  }, [devices]);
  return fresh !== null && fresh.over === warnings ? fresh.list : warnings;
}

// The device report, read at once and every two seconds while the body is shown (mounted in
// a window that is not hidden); a failed read keeps the last one. `refresh` reads it again now.
export function useDeviceReport(): { report: DeviceReport | null; refresh: () => void } {
  const [report, setReport] = useState<DeviceReport | null>(inDesktopShell ? null : CANNED_DEVICES);
  const live = useRef(true);
  const refresh = useCallback(() => {
    if (inDesktopShell)
      quiet(nativeCommands.listDevices<DeviceReport>().then((r) => live.current && r && setReport(r)));
  }, []);
  useEffect(() => {
    live.current = true;
    if (!inDesktopShell) return;
    const stop = pollWhileVisible(refresh, DEVICE_POLL_MS);
    return () => {
      live.current = false;
      stop();
    };
  }, [refresh]);
  return { report, refresh };
}
