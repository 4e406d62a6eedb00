// The in-page voice recorder: read the script aloud for 30 to 60 seconds while the words
// light up, hear the recording before and after cleaning, see its grade, and save the voice.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { Voice } from "../api/voice";
import { formatDecimal } from "../i18n/format";
import { translate } from "../i18n/translate";
import { Button, Progress } from "../kit/controls";
import { CodeForm } from "../kit/forms";
import { MicIcon } from "../kit/icons";
import { LangField, LangSheet } from "../kit/LangPick";
import { LevelMeter, useMeterReading, type MeterCopy } from "../kit/LevelMeter";
import { BeforeAfterPlayer, QualityIssues, Tips } from "../kit/media";
import type { VoiceAccount } from "./account";
import { pageRecorderDeps } from "./capture";
import { MAX_RECORDING_S, MIN_RECORDING_S, RecorderModel, scriptLanguage, type RecorderState } from "./recorder";
import { ScriptCaption } from "./ScriptCaption";
import { scriptDirection } from "./scripts";
import { qualityTexts } from "./quality";

export type VoiceRecorderProps = {
  account: VoiceAccount;
  lang: string;
  compact?: boolean;
  onCancel?: () => void;
  onDone?: () => void;
  onSaved?: (voice: Voice) => void;
};

const TIPS = ["quiet", "door", "fan", "distance", "mic", "normal"] as const;
const meterCopy = (): MeterCopy => ({
  ok: translate("meter.ok"),
  wait: translate("meter.wait"),
  low: translate("meter.low"),
  hot: translate("meter.hot"),
  noise: translate("meter.noise"),
  dead: translate("meter.dead"),
  lowTip: translate("meter.low.tip"),
  hotTip: translate("meter.hot.tip"),
  noiseTip: translate("meter.noise.tip"),
  deadTip: translate("meter.dead.tip"),
  scaleLow: translate("meter.scale.low"),
  scaleOk: translate("meter.scale.ok"),
  scaleHot: translate("meter.scale.hot"),
});

function RecorderTips({ compact }: { compact: boolean }) {
  const [all, setAll] = useState(!compact);
  const tips = TIPS.map((t) => translate(`recorder.tip.${t}`));
  if (!compact) return <Tips title={translate("recorder.tips.title")} tips={tips} />;
  return (
    <div data-recorder-tips={all ? "all" : "short"} className="space-y-1">
      <p className="flex items-center gap-2 text-caption text-muted">
        <span>{translate("rec.tips.short")}</span>
        <button type="button" className="text-accent" onClick={() => setAll(!all)}>
          {translate(all ? "rec.tips.less" : "rec.tips.all")}
        </button>
      </p>
      {all && <Tips tips={tips} />}
    </div>
  );
}

function TimeRow({ state }: { state: RecorderState }) {
  const recording = state.stage === "recording";
  const left = Math.max(0, Math.ceil(MAX_RECORDING_S - state.elapsed));
  return (
    <div className="space-y-1">
      <p className="flex text-caption text-muted">
        <span data-recorder-time className="flex-1 tabular-nums">
          {recording
            ? translate("recorder.remaining", { s: left })
            : translate("recorder.elapsed", { s: formatDecimal(state.elapsed) })}
        </span>
        <span>{translate("recorder.elapsed", { s: "30–60" })}</span>
      </p>
      <Progress value={state.elapsed / MAX_RECORDING_S} />
    </div>
  );
}

function Review({ model, state }: { model: RecorderModel; state: RecorderState }) {
  const short = state.elapsed < MIN_RECORDING_S;
  return (
    <div data-recorder-review className="space-y-2">
      {state.url && (
        <BeforeAfterPlayer
          beforeUrl={state.url}
          afterUrl={state.prepared?.afterUrl}
          disabled={state.stage !== "recorded"}
          labels={{
            before: translate("recorder.before"),
            after: translate("recorder.after"),
            play: translate("recorder.play"),
            pause: translate("recorder.pause"),
          }}
        />
      )}
      {state.prepared?.afterUrl && <p className="text-caption text-muted">{translate("recorder.beforeAfterHint")}</p>}
      {state.quality && !short && (
        <div data-recorder-grade={state.quality.grade}>
          <QualityIssues quality={state.quality} copy={qualityTexts()} onRerecord={model.rerecord} />
        </div>
      )}
      {short && state.stage !== "recording" && (
        <p data-recorder-short className="text-caption text-warning">
          {translate("recorder.tooShort", { min: MIN_RECORDING_S })}
        </p>
      )}
      <label className="block space-y-1">
        <span className="text-caption text-muted">{translate("recorder.name")}</span>
        <input
          data-recorder-name
          value={state.name}
          maxLength={60}
          onChange={(e) => model.setName(e.target.value)}
          className="h-8 w-full rounded-sm bg-surface-2 px-2 text-body text-ink"
        />
      </label>
    </div>
  );
}

function saveLabel(stage: RecorderState["stage"]) {
  if (stage === "analyzing") return translate("recorder.analyzing");
  if (stage === "upload") return translate("recorder.uploading");
  if (stage === "clone") return translate("recorder.saving");
  return translate("recorder.save");
}

function Buttons(p: {
  model: RecorderModel;
  state: RecorderState;
  busy: boolean;
  supported: boolean;
  compact: boolean;
  onDone?: () => void;
  onSaved?: (voice: Voice) => void;
}) {
  const { model, state } = p;
  const { stage } = state;
  if (stage === "idle" || stage === "done")
    return (
      <div className="flex flex-wrap items-center gap-2">
        <Button icon={<MicIcon />} disabled={!p.supported || p.busy} onClick={() => void model.start()}>
          {translate("recorder.start")}
        </Button>
        {stage === "done" && !p.compact && p.onDone && (
          <Button variant="secondary" onClick={p.onDone}>
            {translate("recorder.close")}
          </Button>
        )}
      </div>
    );
  if (stage === "recording")
    return (
      <Button variant="danger" onClick={model.stop}>
        {translate("recorder.stop")}
      </Button>
    );
  // A take too short to save keeps its way back to a new one, whatever its grade.
  const poor = state.quality?.grade === "poor" && state.elapsed >= MIN_RECORDING_S;
  const working = stage === "analyzing" || stage === "upload" || stage === "clone";
  const save = async () => {
    const voice = await model.save();
    if (voice) p.onSaved?.(voice);
  };
  return (
    <div className="flex flex-wrap items-center gap-2">
      {!poor && (
        <Button variant="secondary" data-recorder-rerecord disabled={working} onClick={model.rerecord}>
          {translate("recorder.rerecord")}
        </Button>
      )}
      {
        <Button
          data-recorder-save
          variant={poor ? "outline" : "primary"}
          loading={working}
          disabled={stage !== "recorded" || state.elapsed < MIN_RECORDING_S}
          onClick={() => void save()}
        >
          {saveLabel(stage)}
        </Button>
      }
    </div>
  );
}

function useRecorder(account: VoiceAccount, lang: string) {
  const session = account.session;
  const model = useMemo(() => new RecorderModel(pageRecorderDeps(session), lang), [session]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => model.attach(), [model]);
  // A hidden window must not keep the microphone.
  useEffect(() => {
    const onHide = () => document.visibilityState === "hidden" && model.stop();
    document.addEventListener("visibilitychange", onHide);
    return () => document.removeEventListener("visibilitychange", onHide);
  }, [model]);
  const state = useSyncExternalStore(model.subscribe, model.get);
  return { model, state };
}

function RecorderHeader(p: {
  compact: boolean;
  lang: string;
  locked: boolean;
  onLanguage: () => void;
  onCancel?: () => void;
}) {
  const field = (
    <LangField
      value={p.lang}
      label={translate("recorder.language")}
      quality={!p.compact}
      disabled={p.locked}
      onOpen={p.onLanguage}
    />
  );
  if (!p.compact)
    return (
      <div className="space-y-1">
        <p className="font-head text-body text-ink">{translate("recorder.language")}</p>
        <p className="text-caption text-muted">{translate("recorder.language.detail")}</p>
        {field}
      </div>
    );
  return (
    <div className="flex items-center gap-2">
      <MicIcon className="text-accent" />
      <span className="whitespace-nowrap font-head text-body text-ink">{translate("rec.new")}</span>
      <span className="ms-auto w-40 min-w-0">{field}</span>
      {p.onCancel && !p.locked && (
        <Button size="sm" variant="ghost" onClick={p.onCancel}>
          {translate("common.cancel")}
        </Button>
      )}
    </div>
  );
}

export function VoiceRecorder({ account, lang, compact = false, onCancel, onDone, onSaved }: VoiceRecorderProps) {
  const { model, state } = useRecorder(account, lang);
  const [language, setLanguage] = useState(scriptLanguage(lang));
  const [picking, setPicking] = useState(false);
  const reading = useMeterReading(state.level, state.stage === "recording");
  const supported = useMemo(() => pageRecorderDeps(account.session).supported(), [account.session]);
  model.lang = language;
  const { stage } = state;
  const locked = stage !== "idle" && stage !== "done";
  if (picking)
    return (
      <LangSheet
        back={translate("rec.new")}
        title={translate("recorder.language")}
        onBack={() => setPicking(false)}
        value={language}
        onPick={(code: string) => (setLanguage(scriptLanguage(code)), setPicking(false))}
      />
    );
  const showScript = stage === "idle" || stage === "recording" || stage === "done";
  return (
    <div data-recorder={compact ? "compact" : "full"} data-stage={stage} className="space-y-3">
      <RecorderHeader
        compact={compact}
        lang={language}
        locked={locked}
        onLanguage={() => setPicking(true)}
        onCancel={onCancel}
      />
      {stage === "idle" && <RecorderTips compact={compact} />}
      {showScript && (
        <div className="space-y-1">
          {!compact && <p className="text-caption text-muted">{translate("recorder.readThis")}</p>}
          <ScriptCaption
            text={model.script}
            lang={language}
            dir={scriptDirection(language)}
            follower={model.follower}
            live={stage === "recording"}
            label={translate("recorder.readThis")}
          />
        </div>
      )}
      {stage === "recording" && state.finished && (
        <p data-recorder-enough className="text-caption text-ink-2">
          {state.elapsed < MIN_RECORDING_S
            ? translate("recorder.tooShort", { min: MIN_RECORDING_S })
            : translate("calib.voiceEnough", { s: Math.round(state.elapsed) })}
        </p>
      )}
      {stage === "recording" && <LevelMeter size={compact ? "row" : "full"} reading={reading} copy={meterCopy()} />}
      <TimeRow state={state} />
      {state.blob && stage !== "recording" && <Review model={model} state={state} />}
      {state.stepUp && <StepUp model={model} />}
      {state.error && (
        <p role="alert" className="text-caption text-danger">
          {state.error}
        </p>
      )}
      {stage === "done" && <p className="text-body text-success">{translate("recorder.done")}</p>}
      <Buttons
        model={model}
        state={state}
        busy={account.busy}
        supported={supported}
        compact={compact}
        onDone={onDone}
        onSaved={onSaved}
      />
    </div>
  );
}

function StepUp({ model }: { model: RecorderModel }) {
  return (
    <div data-recorder-stepup className="space-y-2 rounded-md bg-surface-2 p-3">
      <p className="text-body text-ink">{translate("mfa.stepup")}</p>
      <CodeForm
        length={6}
        onVerify={model.verify}
        copy={{
          label: translate("mfa.code"),
          hint: translate("mfa.hint"),
          submit: translate("mfa.submit"),
          verifying: translate("mfa.verifying"),
        }}
      />
    </div>
  );
}
