// The island's wiring: every store, native sync and handler IslandApp draws from, gathered in
// one hook; what is shown follows from them through the pure `islandLook`.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { useSystemLocale } from "../../i18n/useSystemLocale";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { pageSettingsDefaults } from "../../settings/defaults";
import { languagePair } from "../../settings/languagePair";
import type { PageSettings } from "../../settings/types";
import { useSettings } from "../../settings/useSettings";
import type { EngineShell } from "../../state/types";
import { useEngineShell } from "../../state/useEngine";
import { nextCaptionMode, type CaptionMode } from "../../captions/pairs";
import { meOf, setDefaultMe } from "../../captions/views";
import { asksForUser, powerDecision } from "./issues";
import { useIslandPhone } from "./phone";
import { useIslandRooms } from "./rooms";
import { useSettingsPanel } from "./SettingsPanel";
import { AutoCollapse, escapeAction, isDrag, opacityAfterWheel } from "./shell";
import { activationKey, trayTone } from "./status";
import { useSurfaces } from "./surfaces";
import {
  useBarSize,
  useCablePresent,
  useCaptionLayout,
  useHitRects,
  useRestartOnActivation,
  useTrayTone,
} from "./sync";
import { usageFactor, usageMeterOn } from "./usage";
import { useUsageClock } from "./UsageMeterView";
import { usePanelHeight } from "./usePanelHeight";
import { useStartIssue, type StartIssueModel } from "./useStartIssue";
import { islandLook } from "./view";

const CONTROL =
  "button, a, input, select, textarea, [role=button], [role=slider], [role=switch], [role=option], [role=listbox], [contenteditable=true], [data-no-drag]";
const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function useIslandModel() {
  const [phoneLive, setPhoneLive] = useState(false);
  const { store, settings, langs, engine, start, opened, setOpened, cablePresent, cableMissing, look, firstSession } =
    useIslandLook(phoneLive);
  const { update, loaded } = store;
  const app = useApp();
  const [toast, setToast] = useState("");
  const content = useRef<HTMLDivElement>(null);
  const pillRow = useRef<HTMLDivElement>(null);
  const { sessions } = engine;
  const { running, view, mode, phase } = look;

  useDefaultMe(app.user);
  const auto = useAutoCollapse(setOpened);
  const autoOptions = {
    captionMode: mode,
    pillShowsCaptions: settings.barCompact !== "buttons",
    collapseS: settings.barAutoCollapseS,
    panelOpen: false,
  };

  useHitRects();
  useTrayTone(trayTone({ bar: look.bar, minutesEmpty: false, firstSession, phase }));
  useCaptionLayout(mode, loaded);
  useRestartOnActivation(activationKey(settings), loaded, running && !sessions.room, engine.restart);

  const showToast = useToast(setToast);
  const surfaces = useSurfaces({
    app,
    engine,
    source: engine.source,
    settings,
    loaded,
    update,
    issue: start.issue,
    cablePresent,
    cableMissing,
    opened,
    setOpened,
    view,
    showToast,
    langs,
  });
  const panel = useSettingsPanel({ setOpened, pop: surfaces.pop !== null, closePop: surfaces.closePop });
  const panelRoom = usePanelHeight(pillRow, look.scale, [surfaces.pop, panel.open, view, opened]);
  useBarSize(content, look.scale, panelRoom);
  const rooms = useIslandRooms({
    app,
    engine,
    setOpened,
    showToast,
    minutesLeftS: surfaces.world.minutes.view?.secondsLeft ?? null,
    callKey: surfaces.world.call.key,
    target: langs.target,
    lead: surfaces.pillLead,
    actions: surfaces.stripActions,
    onTarget: surfaces.openLangs,
    onBuy: () => void surfaces.world.minutes.openBilling(),
  });
  const phone = usePhoneOfIsland({ app, engine, langs, surfaces, rooms, setOpened, showToast }, setPhoneLive);
  const { signIn, onPower } = usePowerAction(engine, start, settings.voiceMode, surfaces.minutesGate);
  const cycleCaptions = captionCycle(mode, update, showToast);

  useIslandKeys({
    opened,
    setOpened,
    opacity: settings.barOpacity,
    setOpacity: (v) => update({ barOpacity: v }),
    tour: surfaces.tourRunning,
    pop: surfaces.pop !== null,
    closePop: surfaces.closePop,
    panel: panel.open,
    closePanel: panel.close,
  });
  const pointer = usePressToggle(surfaces.beforeDrag, () => {
    if (view === "transcript" || view === "listening" || view === null) {
      auto.cancel();
      setOpened((o) => !o);
    }
  });
  const { usageOn, usageClock, usageFactor } = useUsageMeter(
    look.liveCaptions,
    Boolean(sessions.room),
    surfaces.camera,
  );

  return {
    store,
    settings,
    update,
    loaded,
    langs,
    engine,
    app,
    start,
    look,
    toast,
    content,
    pillRow,
    auto,
    autoOptions,
    surfaces,
    panel,
    panelRoom,
    rooms,
    phone,
    signIn,
    onPower,
    cycleCaptions,
    pointer,
    usageOn,
    usageClock,
    usageFactor,
    showToast,
    setOpened,
  };
}

// The phone, fed from the island's surfaces and rooms; whether a call is live goes back into the look.
function usePhoneOfIsland(
  x: {
    app: ReturnType<typeof useApp>;
    engine: EngineShell;
    langs: { mine: string; target: string };
    surfaces: ReturnType<typeof useSurfaces>;
    rooms: ReturnType<typeof useIslandRooms>;
    setOpened: (v: boolean) => void;
    showToast: (text: string) => void;
  },
  setPhoneLive: (live: boolean) => void,
) {
  const { surfaces } = x;
  const phone = useIslandPhone({
    app: x.app,
    engine: x.engine,
    langs: x.langs,
    pop: surfaces.pop,
    setPop: surfaces.setPop,
    setOpened: x.setOpened,
    showToast: x.showToast,
    balanceS: surfaces.world.minutes.view?.secondsLeft ?? null,
    onBuy: () => void surfaces.world.minutes.openBilling(),
    sala: x.rooms.sala,
  });
  useEffect(() => setPhoneLive(phone.live), [phone.live, setPhoneLive]);
  return phone;
}

// What the island shows, read from the settings, the engine and the start issue through the pure
// `islandLook`. An issue that asks something of the user opens the island.
function useIslandLook(phoneLive: boolean) {
  const store = useSettings();
  // A record from an older native side may lack newer fields.
  const settings = useMemo(() => ({ ...pageSettingsDefaults(), ...store.settings }), [store.settings]);
  const system = useSystemLocale(settings.uiLocale);
  const langs = useMemo(() => languagePair(settings, system.lang), [settings, system.lang]);
  // Captions do not render the whole island: the parts that show them follow the engine alone.
  const engine = useEngineShell();
  const start = useStartIssue(engine);
  const [opened, setOpened] = useState(false);
  const cablePresent = useCablePresent();
  const cableMissing = cablePresent === false;

  const { state, sessions } = engine;
  const firstSession = (sessions.room ?? sessions.out)?.state ?? "";
  const look = islandLook({
    status: state.status,
    passthrough: state.passthrough,
    alert: Boolean(state.alert),
    pttEnabled: state.pttEnabled,
    pttLatched: engine.ptt.latched,
    pttTail: engine.ptt.tail,
    firstSession,
    voice: engine.voice,
    readiness: engine.readiness,
    cableMissing,
    issue: start.issue,
    opened,
    loaded: store.loaded,
    phoneLive,
    settings,
  });
  useEffect(() => {
    if (asksForUser(start.issue)) setOpened(true);
  }, [start.issue?.kind]); // eslint-disable-line react-hooks/exhaustive-deps
  return { store, settings, langs, engine, start, opened, setOpened, cablePresent, cableMissing, look, firstSession };
}

export type IslandModel = ReturnType<typeof useIslandModel>;

// The captions button: the next caption mode, kept by the native side too, named in a toast.
function captionCycle(
  mode: CaptionMode,
  update: (patch: Partial<PageSettings>) => void,
  showToast: (t: string) => void,
) {
  return () => {
    const next = nextCaptionMode(mode);
    update({ captionMode: next });
    if (inDesktopShell) quiet(nativeCommands.saveSettingsPatch({ captionMode: next }));
    showToast(translate(`captions.btn.${next}`));
  };
}

// The meter follows translation, rooms and the camera on air, which adds its video factor.
function useUsageMeter(translating: boolean, roomSession: boolean, camera: { onAir: boolean; videoFactor: number }) {
  const usageOn = usageMeterOn({ translating, roomSession, cameraOnAir: camera.onAir });
  return {
    usageOn,
    usageClock: useUsageClock(usageOn),
    usageFactor: usageFactor({ cameraOnAir: camera.onAir, videoFactor: camera.videoFactor }),
  };
}

function useDefaultMe(u: { name: string; email: string; avatarUrl: string } | null) {
  useEffect(() => {
    setDefaultMe(meOf(u));
  }, [u]);
}

// Collapses the opened island a while after the newest caption arrived.
function useAutoCollapse(setOpened: (v: boolean) => void) {
  const auto = useMemo(
    () =>
      new AutoCollapse(setOpened, {
        setTimeout: (fn, ms) => window.setTimeout(fn, ms),
        clearTimeout: (h) => window.clearTimeout(h as number),
      }),
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );
  useEffect(() => () => auto.cancel(), [auto]);
  return auto;
}

function useToast(set: (text: string) => void) {
  const timer = useRef<number | null>(null);
  useEffect(() => () => void (timer.current !== null && window.clearTimeout(timer.current)), []);
  return useCallback(
    (text: string) => {
      set(text);
      if (timer.current !== null) window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => set(""), 2_600);
    },
    [set],
  );
}

function useIslandKeys({
  opened,
  setOpened,
  opacity,
  setOpacity,
  tour,
  pop,
  closePop,
  panel,
  closePanel,
}: {
  opened: boolean;
  setOpened: (v: boolean) => void;
  opacity: number;
  setOpacity: (v: number) => void;
  tour: boolean;
  pop: boolean;
  closePop: () => void;
  panel: boolean;
  closePanel: () => void;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      const action = escapeAction({ tour, pop, panel, opened });
      if (action === "pop") closePop();
      else if (action === "panel") closePanel();
      else if (action === "collapse") setOpened(false);
      else if (action === "hide" && inDesktopShell) quiet(nativeCommands.hideBar());
    };
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey) return;
      e.preventDefault();
      const next = opacityAfterWheel(opacity, e.deltaY);
      if (next !== opacity) setOpacity(next);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("wheel", onWheel);
    };
  }, [opened, setOpened, opacity, setOpacity, tour, pop, closePop, panel, closePanel]);
}

// A press on the island drags the window once it moves past the threshold; a press released
// without moving toggles. Controls keep their presses. The pointer's move is read on the screen:
// the window itself moves and resizes under a still pointer (docking, re-centring as the island
// grows), which is no drag.
function usePressToggle(beforeDrag: () => void, toggle: () => void) {
  return (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement;
    if (target.closest(CONTROL) || window.getSelection()?.toString()) return;
    const toggles = !target.closest("[data-no-toggle]");
    const x0 = e.screenX;
    const y0 = e.screenY;
    let dragged = false;
    const move = (m: PointerEvent) => {
      if (dragged || !isDrag(m.screenX - x0, m.screenY - y0)) return;
      dragged = true;
      beforeDrag();
      if (inDesktopShell) quiet(currentWindow.startDragging());
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (!dragged && toggles) toggle();
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
}

// The power button and the retry buttons: sign in, open the company page, rejoin a room, or
// start and stop the engine.
function usePowerAction(
  engine: EngineShell,
  start: StartIssueModel,
  voiceMode: string,
  minutes: { refused: boolean; open: () => void },
) {
  const signIn = () => inDesktopShell && quiet(nativeCommands.showLogin());
  const onPower = () => {
    const { issue } = start;
    const running = engine.state.status === "running";
    const decision = powerDecision({
      issue,
      status: engine.state.status,
      minutesRefused: minutes.refused,
      voiceMode,
      rememberedRoom: engine.salaJoin !== null,
    });
    if (decision === "sign_in") return signIn();
    if (decision === "minutes_notice") return minutes.open();
    if (decision === "open_org") {
      start.cancel();
      if (inDesktopShell) quiet(nativeCommands.openWeb("org"));
      return;
    }
    if (decision === "rejoin" && engine.salaJoin) {
      start.noteManualStart();
      return quiet(engine.startSala(engine.salaJoin));
    }
    if (decision === "stop_slow") start.cancel();
    if (decision === "toggle" && !running) start.noteManualStart();
    if (decision === "toggle" || decision === "stop_slow") quiet(engine.toggle());
  };
  return { signIn, onPower };
}
