// The island: one bar that starts and stops the translation, shows what is heard and said,
// warns when something is wrong and lets every click outside it through.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { pageSettingsDefaults } from "../../settings/defaults";
import { useSettings } from "../../settings/useSettings";
import { enginePhase, readinessSteps } from "../../state/phase";
import type { EngineShell, EngineSource, EngineView, ReadinessStep, Sentence } from "../../state/types";
import { useEngineSelect, useEngineShell } from "../../state/useEngine";
import { FADE_END_MS, nextCaptionMode, pairFromSentence, readCaptionMode, shownPairs, type CaptionMode, type CaptionPair } from "../../captions/pairs";
import { CaptionHistoryView, CaptionModeButton, CaptionPairsView, CaptionsElsewhere, setDefaultMe, useFadeClock } from "../../captions/views";
import { asksForUser, powerDecision, type StartIssue } from "./issues";
import { IssuePanel, IssuePill, LangChip, PowerButton, PrepSteps } from "./parts";
import { AutoCollapse, accentOf, barStateOf, escapeAction, isDrag, islandViewOf, opacityAfterWheel } from "./shell";
import { activationKey, cleanDeviceName, powerStatus, trayTone } from "./status";
import { useBarSize, useCablePresent, useCaptionLayout, useHitRects, useRestartOnActivation, useTrayTone } from "./sync";
import { useStartIssue, type StartIssueModel } from "./useStartIssue";
import { currentUiLocale } from "../../i18n/locales";
import { LevelWave } from "./LevelWave";
import { ListeningView } from "./ListeningView";
import { usageFactor, usageMeterOn } from "./usage";
import { UsageMeterView, useUsageClock } from "./UsageMeterView";
import { usePanelHeight } from "./usePanelHeight";
import { IslandSurfaces, useSurfaces } from "./surfaces";
import { useIslandRooms } from "./rooms";
import { SettingsPanel, useSettingsPanel } from "./SettingsPanel";

const CONTROL = "button, a, input, select, textarea, [role=button], [role=slider], [role=switch], [role=option], [role=listbox], [contenteditable=true], [data-no-drag]";
const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function IslandApp() {
  const store = useSettings();
  const { update, loaded } = store;
  // A record from an older native side may lack newer fields.
  const settings = useMemo(() => ({ ...pageSettingsDefaults(), ...store.settings }), [store.settings]);
  // Captions do not render the whole island: the parts that show them follow the engine alone.
  const engine = useEngineShell();
  const app = useApp();
  const start = useStartIssue(engine);
  const [opened, setOpened] = useState(false);
  const [toast, setToast] = useState("");
  const cable = useCablePresent();
  const content = useRef<HTMLDivElement>(null);
  const pillRow = useRef<HTMLDivElement>(null);

  const { state, sessions } = engine;
  const running = state.status === "running";
  const first = sessions.room ?? sessions.out;
  const connected = first?.state === "ready";
  const phase = enginePhase({ running, passthrough: state.passthrough, connected, voice: engine.voice, readiness: engine.readiness });
  const bar = barStateOf({
    status: state.status, alert: Boolean(state.alert), cableMissing: cable === false, translateOut: settings.translateOut,
    cableBusy: false, pttEnabled: state.pttEnabled, pttLatched: engine.ptt.latched, pttTail: engine.ptt.tail,
  });
  const issue = start.issue;
  const attention = (bar === "alert" && !state.alert) || asksForUser(issue);
  const view = islandViewOf({ forced: null, phoneLive: false, opened, attention, bar });
  const power = powerStatus({ issue, status: state.status, bar, passthrough: state.passthrough, phase });
  const mode = readCaptionMode(settings.captionMode);
  const scale = settings.barScale > 0 ? settings.barScale : 1;

  useEffect(() => {
    if (asksForUser(issue)) setOpened(true);
  }, [issue?.kind]); // eslint-disable-line react-hooks/exhaustive-deps
  useDefaultMe(app.user);
  const auto = useAutoCollapse(setOpened);
  const autoOptions = { captionMode: mode, pillShowsCaptions: settings.barCompact !== "buttons", collapseS: settings.barAutoCollapseS, panelOpen: false };

  useHitRects();
  useTrayTone(trayTone({ bar, minutesEmpty: false, firstSession: first?.state ?? "", phase }));
  useCaptionLayout(mode, loaded);
  useRestartOnActivation(activationKey(settings), loaded, running && !sessions.room, engine.restart);

  const showToast = useToast(setToast);
  const surfaces = useSurfaces({
    app, engine, settings, loaded, update, issue, cableMissing: cable === false, opened, setOpened, view, showToast,
  });
  const panel = useSettingsPanel({ setOpened, pop: surfaces.pop !== null, closePop: surfaces.closePop });
  const panelRoom = usePanelHeight(pillRow, scale, [surfaces.pop, panel.open, view, opened]);
  useBarSize(content, scale, panelRoom);
  const rooms = useIslandRooms({
    app, engine, setOpened, showToast, minutesLeftS: surfaces.world.minutes.view?.secondsLeft ?? null, callKey: surfaces.world.call.key,
    target: settings.targetLang, lead: surfaces.pillLead, actions: surfaces.stripActions, onTarget: surfaces.openLangs,
    onBuy: () => void surfaces.world.minutes.openBilling(),
  });
  const { signIn, onPower } = usePowerAction(engine, start, settings.voiceMode, surfaces.minutesGate);
  const cycleCaptions = () => {
    const next = nextCaptionMode(mode);
    update({ captionMode: next });
    if (inDesktopShell) quiet(nativeCommands.saveSettingsPatch({ captionMode: next }));
    showToast(translate(`captions.btn.${next}`));
  };

  useIslandKeys({
    opened, setOpened, opacity: settings.barOpacity, setOpacity: (v) => update({ barOpacity: v }),
    tour: surfaces.tourRunning, pop: surfaces.pop !== null, closePop: surfaces.closePop, panel: panel.open, closePanel: panel.close,
  });
  const pointer = usePressToggle(surfaces.beforeDrag, () => {
    if (view === "transcript" || view === "listening" || view === null) {
      auto.cancel();
      setOpened((o) => !o);
    }
  });

  const connecting = state.status === "starting" || (running && !state.passthrough && phase === "connecting");
  const steps = readinessSteps(connected, engine.voice, engine.readiness);
  const liveCaptions = (phase === "voice" || phase === "live") && !state.passthrough;
  // No camera in this build: the meter follows translation and rooms at the plain rate.
  const usageOn = usageMeterOn({ translating: liveCaptions, roomSession: Boolean(sessions.room), cameraOnAir: false });
  const usageClock = useUsageClock(usageOn);
  const usage = (form: "timer" | "label") => (
    <UsageMeterView clock={usageClock} on={usageOn} factor={usageFactor({ cameraOnAir: false, videoFactor: 0 })} locale={currentUiLocale()} form={form} />
  );
  const wave = <IslandWave source={engine.source} db={state.micDb} voice={state.micVoice} />;

  const pill = (
    <div ref={pillRow} className="flex items-center gap-2" data-pill>
      {surfaces.pillLead}
      {rooms.pill ?? (
        <>
          <PowerButton status={power} running={running} disabled={!loaded || bar === "busy"} title={issue ? translate(power.text) : ""} onPress={onPower}>
            {(power.tone === "live" || power.tone === "voice") && (
              <>
                {wave}
                {usage("timer")}
              </>
            )}
          </PowerButton>
          <LangChip mine={settings.myLang} target={settings.targetLang} original={settings.voiceMode === "original"} compact={false} onPress={surfaces.openLangs} />
        </>
      )}
      {issue && <IssuePill issue={issue} onCancel={start.cancel} onPower={onPower} onSignIn={signIn} />}
      <span data-testid="engine-status" className="sr-only">{state.status}</span>
      <span data-phase-dot={bar} className={`h-2 w-2 rounded-pill ${bar === "alert" ? "bg-danger" : bar === "busy" || phase === "connecting" ? "bg-info" : phase === "voice" ? "bg-warning" : phase === "live" ? "bg-accent" : "bg-control-off"}`} />
    </div>
  );

  return (
    <div className="flex w-full justify-center" style={{ paddingTop: 32 }}>
      <NewCaptionWatch source={engine.source} auto={auto} options={autoOptions} />
      <div
        ref={content}
        style={{ transform: `scale(${scale})`, transformOrigin: "top center", opacity: (Number.isFinite(settings.barOpacity) ? settings.barOpacity : 85) / 100, ["--accent" as string]: accentOf(settings.barAccent), ["--panel-max" as string]: `${panelRoom.maxHeight}px` }}
        className="inline-flex flex-col items-center gap-2"
      >
        <div data-island data-view={view ?? "compact"} onPointerDown={pointer} className="flex min-h-[37px] min-w-[126px] max-w-[660px] flex-col gap-2 rounded-[32px] bg-black px-3 py-2 text-ink shadow-island">
          {pill}
          {view === null &&
            (connecting ? (
              <PrepSteps steps={steps} issue={issue} onCancel={start.cancel} />
            ) : settings.barCompact !== "buttons" && mode === "island" && liveCaptions ? (
              <IslandCaptions source={engine.source} mine={settings.myLang} target={settings.targetLang} size="pill" />
            ) : (
              <span className="text-micro text-muted">{translate("bar.hint.ready")}</span>
            ))}
          {view === "listening" && <ListeningView engine={engine} pttKeys={settings.pttKeys} />}
          {view === "transcript" && rooms.view}
          {view === "transcript" && !rooms.active && surfaces.meetingView}
          {view === "transcript" && !rooms.active && !surfaces.meetingView && (
            <CommandStrip
              extras={surfaces.stripExtras} actions={surfaces.stripActions} usage={liveCaptions ? null : usage("label")}
              mode={mode} onCycle={cycleCaptions} onSettings={() => inDesktopShell && quiet(nativeCommands.openSettings())} onMic={() => panel.openSettingsFocus("mic")}
              onClose={() => setOpened(false)} lastError={engine.lastError} micInUse={state.micInUse} issue={issue}
              onCancel={start.cancel} onPower={onPower} onRetry={() => quiet(engine.restart())} connecting={connecting}
              steps={steps} liveCaptions={liveCaptions}
              captions={<IslandCaptions source={engine.source} mine={settings.myLang} target={settings.targetLang} size="island" />}
            />
          )}
        </div>
        <div data-panel-max={panelRoom.maxHeight} className="contents [&_[data-pop-card]]:max-h-[var(--panel-max)] [&_[data-pop-card]]:overflow-y-auto">
          <IslandSurfaces model={surfaces} />
          {panel.open && (
            <SettingsPanel
              settings={settings} update={update} loaded={loaded} warnings={store.warnings} engine={engine} app={app} minutes={surfaces.world.minutes}
              web={surfaces.world.web} onClose={panel.close}
              onTour={() => (panel.close(), surfaces.tour.request(() => showToast(translate("tour.wait"))))}
            />
          )}
          {rooms.cards}
        </div>
        {toast && <div data-pop-card className="rounded-pill bg-surface px-3 py-1 text-caption text-ink" role="status">{toast}</div>}
      </div>
    </div>
  );
}

function useDefaultMe(u: { name: string; email: string; avatarUrl: string } | null) {
  useEffect(() => {
    setDefaultMe({ name: u?.name ?? "", email: u?.email ?? "", picture: u?.avatarUrl ?? "" });
  }, [u]);
}

// Collapses the opened island a while after the newest caption arrived.
function useAutoCollapse(setOpened: (v: boolean) => void) {
  const auto = useMemo(
    () => new AutoCollapse(setOpened, { setTimeout: (fn, ms) => window.setTimeout(fn, ms), clearTimeout: (h) => window.clearTimeout(h as number) }),
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );
  useEffect(() => () => auto.cancel(), [auto]);
  return auto;
}

const newestKeyOf = (v: EngineView) => v.sentences[0]?.key ?? null;

// Tells the auto-collapse about each new caption; renders nothing, and alone.
function NewCaptionWatch({ source, auto, options }: { source: EngineSource; auto: AutoCollapse; options: Parameters<AutoCollapse["caption"]>[1] }) {
  const newestKey = useEngineSelect(source, newestKeyOf);
  useEffect(() => {
    auto.caption(newestKey, options);
  }, [auto, newestKey]); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}

const speakingOf = (v: EngineView) => v.partials.out.text !== "";

function IslandWave({ source, db, voice }: { source: EngineSource; db: number; voice: boolean }) {
  return <LevelWave db={db} voice={voice} partial={useEngineSelect(source, speakingOf)} bars={4} />;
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

function useIslandKeys({ opened, setOpened, opacity, setOpacity, tour, pop, closePop, panel, closePanel }: {
  opened: boolean; setOpened: (v: boolean) => void; opacity: number; setOpacity: (v: number) => void;
  tour: boolean; pop: boolean; closePop: () => void; panel: boolean; closePanel: () => void;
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

// The expanded island: commands, the context line, the notice, preparation and captions.
function CommandStrip(p: {
  extras: React.ReactNode; actions: React.ReactNode; usage: React.ReactNode; mode: CaptionMode; onCycle: () => void; onSettings: () => void; onMic: () => void; onClose: () => void; lastError: string; micInUse: string;
  issue: StartIssue | null; onCancel: () => void; onPower: () => void; onRetry: () => void; connecting: boolean;
  steps: ReadinessStep[]; liveCaptions: boolean; captions: React.ReactNode;
}) {
  const { mode, onCycle, onSettings, onClose, lastError, micInUse, issue, onCancel, onPower, onRetry, connecting, steps, liveCaptions } = p;
  return (
    <div data-strip className="flex w-[560px] max-w-full flex-col gap-2">
      <div className="flex items-center gap-2">
        {p.usage}
        <CaptionModeButton mode={mode} onCycle={onCycle} />
        <button type="button" data-tour="settings" className="text-caption text-ink-2" onClick={onSettings}>{translate("bar.settings")}</button>
        <span className="ml-auto" />
        {p.actions}
        <button type="button" className="text-caption text-ink-2" title={translate("island.close")} onClick={() => onClose()}>×</button>
      </div>
      <p className="text-caption text-muted">
        {lastError ? lastError : <MicChip name={micInUse ? cleanDeviceName(micInUse) : translate("ctx.mic.default")} onPress={p.onMic} />}
      </p>
      {issue && asksForUser(issue) && <IssuePanel issue={issue} onCancel={onCancel} onPower={onPower} onRetry={onRetry} />}
      {p.extras}
      {connecting && <PrepSteps steps={steps} issue={issue} onCancel={onCancel} />}
      {!connecting && liveCaptions && (mode === "island" ? p.captions : <CaptionsElsewhere mode={mode} />)}
    </div>
  );
}

// Pairs keep their identity while their sentence does, so unchanged rows skip rendering.
const pairCache = new WeakMap<Sentence, { mine: string; target: string; pair: CaptionPair }>();
function pairOf(s: Sentence, mine: string, target: string): CaptionPair {
  const hit = pairCache.get(s);
  if (hit && hit.mine === mine && hit.target === target) return hit.pair;
  const pair = pairFromSentence(s, { mine, target });
  pairCache.set(s, { mine, target, pair });
  return pair;
}

// The island's captions: the newest pair in the pill, or the history box in the strip. They
// hold their own fade clock, so a fade step renders them alone and not the whole island; the
// clock follows only the pairs on screen.
const sentencesOf = (v: EngineView) => v.sentences;
const liveOf = (v: EngineView) => v.live;

const IslandCaptions = memo(function IslandCaptions({ source, mine, target, size }: {
  source: EngineSource; mine: string; target: string; size: "pill" | "island";
}) {
  const sentences = useEngineSelect(source, sentencesOf);
  const live = useEngineSelect(source, liveOf);
  const pairs = useMemo(() => sentences.map((s) => pairOf(s, mine, target)), [sentences, mine, target]);
  const max = size === "pill" ? 1 : 3;
  const liveClosing = live?.closing === true;
  // The newest `max` whatever their age: once they are gone, every older pair is gone too.
  const now = useFadeClock(shownPairs(pairs, { max, liveClosing }).map((p) => p.pair.at));
  const recent = useMemo(() => pairs.filter((p) => now - p.at < FADE_END_MS), [pairs, now]);
  if (size === "pill") return <CaptionPairsView pairs={recent} live={live} now={now} size="pill" max={max} />;
  if (!recent.length && !live) return <span className="text-caption text-muted">{translate("bar.hint.ready")}</span>;
  return <CaptionHistoryView history={pairs} pairs={recent} live={live} now={now} size="island" max={max} />;
});

function MicChip({ name, onPress }: { name: string; onPress: () => void }) {
  return (
    <button type="button" data-mic-chip className="text-caption text-ink-2" title={translate("ctx.mic.title", { name })} onClick={onPress}>
      {name}
    </button>
  );
}

// The power button and the retry buttons: sign in, open the company page, rejoin a room, or
// start and stop the engine.
function usePowerAction(engine: EngineShell, start: StartIssueModel, voiceMode: string, minutes: { refused: boolean; open: () => void }) {
  const signIn = () => inDesktopShell && quiet(nativeCommands.showLogin());
  const onPower = () => {
    const { issue } = start;
    const running = engine.state.status === "running";
    const decision = powerDecision({ issue, status: engine.state.status, minutesRefused: minutes.refused, voiceMode, rememberedRoom: engine.salaJoin !== null });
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
