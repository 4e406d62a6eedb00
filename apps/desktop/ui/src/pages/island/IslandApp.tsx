// The island: one bar that starts and stops the translation, shows what is heard and said,
// warns when something is wrong and lets every click outside it through. It draws what
// `useIslandModel` gathers and `islandLook` decides.
import { memo, useEffect, useMemo } from "react";
import { currentUiLocale } from "../../i18n/locales";
import { translate } from "../../i18n/translate";
import { CloseIcon } from "../../kit/icons";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import type { EngineSource, EngineView, ReadinessStep, Sentence } from "../../state/types";
import { useEngineSelect } from "../../state/useEngine";
import { FADE_END_MS, pairFromSentence, shownPairs, type CaptionMode, type CaptionPair } from "../../captions/pairs";
import {
  CaptionHistoryView,
  CaptionModeButton,
  CaptionsElsewhere,
  useFadeClock,
  type CaptionLive,
} from "../../captions/views";
import { asksForUser, type StartIssue } from "./issues";
import { LevelWave } from "./LevelWave";
import { ListeningView } from "./ListeningView";
import { PillCaptions } from "./PillCaptions";
import { IssuePanel, IssuePill, LangChip, PowerButton, PrepSteps } from "./parts";
import { SettingsPanel } from "./SettingsPanel";
import type { AutoCollapse } from "./shell";
import { cleanDeviceName } from "./status";
import { IslandSurfaces } from "./surfaces";
import { UsageMeterView } from "./UsageMeterView";
import { useIslandModel, type IslandModel } from "./useIslandModel";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

const DOT_CLASS = {
  alert: "bg-danger",
  busy: "bg-info",
  voice: "bg-warning",
  live: "bg-accent",
  off: "bg-control-off",
} as const;

export function IslandApp() {
  const m = useIslandModel();
  const { settings, update, engine, look, surfaces, panel, rooms, langs } = m;
  const { state } = engine;
  const { view, mode } = look;
  const issue = m.start.issue;
  const captions = (size: "pill" | "island") => (
    <IslandCaptions
      source={engine.source}
      mine={langs.mine}
      target={langs.target}
      size={size}
      scale={look.scale}
      opacity={look.opacity}
    />
  );
  return (
    <div className="flex w-full justify-center" style={{ paddingTop: 32 }}>
      <NewCaptionWatch source={engine.source} auto={m.auto} options={m.autoOptions} />
      <div
        ref={m.content}
        style={{
          transform: `scale(${look.scale})`,
          transformOrigin: "top center",
          opacity: look.opacity,
          ["--accent" as string]: look.accent,
          ["--panel-max" as string]: `${m.panelRoom.maxHeight}px`,
        }}
        className="inline-flex flex-col items-center gap-2"
      >
        <div
          data-island
          data-view={view ?? "compact"}
          onPointerDown={m.pointer}
          className="flex min-h-[37px] min-w-[126px] max-w-[660px] flex-col gap-2 rounded-[32px] bg-black px-3 py-2 text-ink shadow-island"
        >
          <Pill m={m} />
          {view === null &&
            (look.pillBody.kind === "prep" ? (
              <PrepSteps steps={look.steps} issue={issue} onCancel={m.start.cancel} />
            ) : look.pillBody.kind === "captions" ? (
              captions("pill")
            ) : (
              <span data-pill-hint className="text-micro text-muted">
                {translate(look.pillBody.key)}
              </span>
            ))}
          {view === "listening" && <ListeningView engine={engine} pttKeys={settings.pttKeys} />}
          {view === "phone" && m.phone.view}
          {view === "transcript" && rooms.view}
          {view === "transcript" && rooms.active && surfaces.cameraRow}
          {view === "transcript" && !rooms.active && surfaces.meetingView}
          {view === "transcript" && !rooms.active && !surfaces.meetingView && (
            <CommandStrip
              extras={surfaces.stripExtras}
              actions={
                <>
                  {surfaces.cameraButton}
                  {m.phone.button}
                  {surfaces.stripActions}
                </>
              }
              usage={look.liveCaptions ? null : <Usage m={m} form="label" />}
              mode={mode}
              onCycle={m.cycleCaptions}
              onSettings={() => inDesktopShell && quiet(nativeCommands.openSettings())}
              onMic={() => panel.openSettingsFocus("mic")}
              onClose={() => m.setOpened(false)}
              lastError={engine.lastError}
              micInUse={state.micInUse}
              issue={issue}
              onCancel={m.start.cancel}
              onPower={m.onPower}
              onRetry={() => quiet(engine.restart())}
              connecting={look.connecting}
              steps={look.steps}
              liveCaptions={look.liveCaptions}
              captions={captions("island")}
            />
          )}
        </div>
        <div
          data-panel-max={m.panelRoom.maxHeight}
          className="contents [&_[data-pop-card]]:max-h-[var(--panel-max)] [&_[data-pop-card]]:overflow-y-auto [&_[data-pop-card]]:overflow-x-hidden"
        >
          <IslandSurfaces model={surfaces} />
          {m.phone.cards}
          {panel.open && (
            <SettingsPanel
              settings={settings}
              update={update}
              loaded={m.loaded}
              warnings={m.store.warnings}
              engine={engine}
              app={m.app}
              minutes={surfaces.world.minutes}
              web={surfaces.world.web}
              onClose={panel.close}
              onTour={() => (panel.close(), surfaces.tour.request(() => m.showToast(translate("tour.wait"))))}
            />
          )}
          {rooms.cards}
        </div>
        {m.toast && (
          <div data-pop-card className="rounded-pill bg-surface px-3 py-1 text-caption text-ink" role="status">
            {m.toast}
          </div>
        )}
      </div>
    </div>
  );
}

// The compact row: the lead (picture, meeting), the power button and language chip or the room
// pill, the issue pill and the phase dot.
function Pill({ m }: { m: IslandModel }) {
  const { look, engine, settings, surfaces, rooms, langs } = m;
  const issue = m.start.issue;
  const power = look.power;
  return (
    <div ref={m.pillRow} className="flex items-center gap-2" data-pill>
      {surfaces.pillLead}
      {m.phone.pill ?? rooms.pill ?? (
        <>
          <PowerButton
            status={power}
            running={look.running}
            disabled={look.powerDisabled}
            title={issue ? translate(power.text) : ""}
            onPress={m.onPower}
          >
            {(power.tone === "live" || power.tone === "voice") && (
              <>
                <IslandWave source={engine.source} db={engine.state.micDb} voice={engine.state.micVoice} />
                <Usage m={m} form="timer" tint={power.tone} />
              </>
            )}
          </PowerButton>
          <LangChip
            mine={langs.mine}
            target={langs.target}
            original={settings.voiceMode === "original"}
            compact={false}
            onPress={surfaces.openLangs}
          />
        </>
      )}
      {issue && <IssuePill issue={issue} onCancel={m.start.cancel} onPower={m.onPower} onSignIn={m.signIn} />}
      <span data-testid="engine-status" className="sr-only">
        {engine.state.status}
      </span>
      <span data-phase-dot={look.bar} className={`h-2 w-2 rounded-pill ${DOT_CLASS[look.dot]}`} />
    </div>
  );
}

function Usage({ m, form, tint }: { m: IslandModel; form: "timer" | "label"; tint?: string }) {
  return (
    <UsageMeterView
      clock={m.usageClock}
      on={m.usageOn}
      factor={m.usageFactor}
      locale={currentUiLocale()}
      form={form}
      tint={tint}
    />
  );
}

const newestKeyOf = (v: EngineView) => v.sentences[0]?.key ?? null;

// Tells the auto-collapse about each new caption; renders nothing, and alone.
function NewCaptionWatch({
  source,
  auto,
  options,
}: {
  source: EngineSource;
  auto: AutoCollapse;
  options: Parameters<AutoCollapse["caption"]>[1];
}) {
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

// The expanded island: commands, the context line, the notice, preparation and captions.
function CommandStrip(p: {
  extras: React.ReactNode;
  actions: React.ReactNode;
  usage: React.ReactNode;
  mode: CaptionMode;
  onCycle: () => void;
  onSettings: () => void;
  onMic: () => void;
  onClose: () => void;
  lastError: string;
  micInUse: string;
  issue: StartIssue | null;
  onCancel: () => void;
  onPower: () => void;
  onRetry: () => void;
  connecting: boolean;
  steps: ReadinessStep[];
  liveCaptions: boolean;
  captions: React.ReactNode;
}) {
  const {
    mode,
    onCycle,
    onSettings,
    onClose,
    lastError,
    micInUse,
    issue,
    onCancel,
    onPower,
    onRetry,
    connecting,
    steps,
    liveCaptions,
  } = p;
  return (
    <div data-strip className="flex w-[560px] max-w-full flex-col gap-2">
      <div className="flex items-center gap-2">
        {p.usage}
        <CaptionModeButton mode={mode} onCycle={onCycle} />
        <button type="button" data-tour="settings" className="text-caption text-ink-2" onClick={onSettings}>
          {translate("bar.settings")}
        </button>
        <span className="ml-auto" />
        {p.actions}
        <button
          type="button"
          className="text-caption text-ink-2"
          title={translate("island.close")}
          onClick={() => onClose()}
        >
          <CloseIcon />
        </button>
      </div>
      <p className="text-caption text-muted">
        {lastError ? (
          lastError
        ) : (
          <MicChip name={micInUse ? cleanDeviceName(micInUse) : translate("ctx.mic.default")} onPress={p.onMic} />
        )}
      </p>
      {issue && asksForUser(issue) && (
        <IssuePanel issue={issue} onCancel={onCancel} onPower={onPower} onRetry={onRetry} />
      )}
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

// The island's captions: the newest pair in the pill, drawn by the program, or the history box
// in the strip. The box holds its own fade clock, so a fade step renders it alone and not the
// whole island; the clock follows only the pairs on screen.
const sentencesOf = (v: EngineView) => v.sentences;
const liveOf = (v: EngineView) => v.live;

const IslandCaptions = memo(function IslandCaptions({
  source,
  mine,
  target,
  size,
  scale,
  opacity,
}: {
  source: EngineSource;
  mine: string;
  target: string;
  size: "pill" | "island";
  scale: number;
  opacity: number;
}) {
  const sentences = useEngineSelect(source, sentencesOf);
  const live = useEngineSelect(source, liveOf);
  const pairs = useMemo(() => sentences.map((s) => pairOf(s, mine, target)), [sentences, mine, target]);
  if (size === "pill") return <PillCaptions pairs={pairs} live={live} scale={scale} opacity={opacity} />;
  return <CaptionHistory pairs={pairs} live={live} />;
});

function CaptionHistory({ pairs, live }: { pairs: CaptionPair[]; live: CaptionLive | null }) {
  const max = 3;
  const liveClosing = live?.closing === true;
  // The newest `max` whatever their age: once they are gone, every older pair is gone too.
  const now = useFadeClock(shownPairs(pairs, { max, liveClosing }).map((p) => p.pair.at));
  const recent = useMemo(() => pairs.filter((p) => now - p.at < FADE_END_MS), [pairs, now]);
  if (!recent.length && !live) return <span className="text-caption text-muted">{translate("bar.hint.ready")}</span>;
  return <CaptionHistoryView history={pairs} pairs={recent} live={live} now={now} size="island" max={max} />;
}

function MicChip({ name, onPress }: { name: string; onPress: () => void }) {
  return (
    <button
      type="button"
      data-mic-chip
      className="text-caption text-ink-2"
      title={translate("ctx.mic.title", { name })}
      onClick={onPress}
    >
      {name}
    </button>
  );
}
