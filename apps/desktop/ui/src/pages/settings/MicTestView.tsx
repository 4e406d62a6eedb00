// The microphone test row: a stage card with a live meter while recording, then the take's
// verdict, play-back, the echo test and a comparison of the microphones tried.
import { useEffect } from "react";
import { currentUiLocale } from "../../i18n/locales";
import { translate as t } from "../../i18n/translate";
import {
  Button,
  LevelMeter,
  Progress,
  TakeVerdict,
  useMeterReading,
  type MeterCopy,
  type TakeVerdictName,
} from "../../kit";
import { cx } from "../../kit/cx";
import { useMicTest } from "./audioHooks";
import { NOISE_SECONDS, SPEECH_SECONDS, type MicResult, type MicTestState } from "./micTest";

export const meterCopy = (): MeterCopy => ({
  ok: t("meter.ok"),
  wait: t("meter.wait"),
  low: t("meter.low"),
  lowTip: t("meter.low.tip"),
  hot: t("meter.hot"),
  hotTip: t("meter.hot.tip"),
  noise: t("meter.noise"),
  noiseTip: t("meter.noise.tip"),
  dead: t("meter.dead"),
  deadTip: t("meter.dead.tip"),
  off: t("meter.off"),
  scaleSil: t("meter.scale.sil"),
  scaleLow: t("meter.scale.low"),
  scaleOk: t("meter.scale.ok"),
  scaleHot: t("meter.scale.hot"),
});

const VERDICTS: TakeVerdictName[] = ["good", "low", "hot", "noise", "cutEnd", "none"];

export function takeTexts() {
  const copy: Record<string, string> = { play: t("take.play"), playing: t("take.playing"), redo: t("take.redo") };
  for (const v of VERDICTS) {
    copy[v] = t(`take.${v}`);
    copy[`${v}Tip`] = t(`take.${v}.tip`);
  }
  return copy;
}

const ECHO_TEXT = { strong: "mic.test.echo.strong", some: "mic.test.echo.some", none: "mic.test.echo.none" };

const seconds1 = (s: number) =>
  `${new Intl.NumberFormat(currentUiLocale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(s)} s`;

// While the room's noise is measured, the meter asks for quiet in every state that would
// otherwise ask the user to speak or praise a voice it heard.
export const quietMeterCopy = (): MeterCopy => ({
  ...meterCopy(),
  wait: t("mic.test.quiet"),
  ok: t("mic.test.quiet"),
  low: t("mic.test.quiet"),
  lowTip: "",
});

function StageCard({ test }: { test: MicTestState }) {
  const reading = useMeterReading(test.reading, true);
  const speech = test.stage === "speech";
  const total = speech ? SPEECH_SECONDS : NOISE_SECONDS;
  return (
    <div data-testid="mic-test-stage" data-stage={test.stage} className="space-y-2 rounded-md bg-surface-2 p-3">
      <div className="flex items-center justify-between text-body">
        <span>{t(speech ? "mic.test.read" : "mic.test.silence")}</span>
        <span className="tabular-nums text-muted">{test.secondsLeft} s</span>
      </div>
      {speech && <p className="font-head text-body">“{t("mic.test.phrase")}”</p>}
      <Progress value={(total - test.secondsLeft) / total} />
      <LevelMeter reading={reading} copy={speech ? meterCopy() : quietMeterCopy()} />
    </div>
  );
}

const verdictTone = (v: TakeVerdictName) =>
  v === "good" ? "text-accent-ink" : v === "none" ? "text-danger" : "text-warning-ink";

type ResultActions = { onPlay: () => void; onEcho: () => void; onRedo: () => void };

function ResultCard({ test, onPlay, onEcho, onRedo }: { test: MicTestState } & ResultActions) {
  const result = test.result as MicResult;
  const busy = test.stage === "playing" || test.stage === "echo";
  return (
    <div data-testid="mic-test-result" className="space-y-2 rounded-md bg-surface-2 p-3">
      <p className="text-caption text-muted">{result.device}</p>
      <TakeVerdict
        verdict={result.take.verdict}
        blocksDb={result.take.blocksDb}
        length={seconds1(result.take.durationS)}
        copy={takeTexts()}
        playing={test.stage === "playing"}
        disabled={busy}
        onPlay={onPlay}
        onRedo={onRedo}
      />
      {result.take.verdict !== "good" && <p className="text-caption text-muted">{t("mic.test.tip")}</p>}
      {result.echo && (
        <p
          data-testid="mic-test-echo-result"
          className={cx("text-caption", result.echo === "strong" ? "text-warning-ink" : "text-muted")}
        >
          {t(ECHO_TEXT[result.echo])}
        </p>
      )}
      <div className="flex items-center gap-2">
        <Button data-testid="mic-test-echo" size="sm" variant="secondary" disabled={busy} onClick={onEcho}>
          {t(test.stage === "echo" ? "mic.test.echo.running" : "mic.test.echo")}
        </Button>
        {test.echoRan && <span className="text-caption text-subtle">{t("mic.test.echo.hint")}</span>}
      </div>
    </div>
  );
}

function Comparison({ history }: { history: MicResult[] }) {
  if (history.length < 2) return null;
  return (
    <div data-testid="mic-test-compare" className="space-y-1">
      <p className="text-caption text-muted">{t("mic.test.compare")}</p>
      {history.map((r) => (
        <p key={r.device} className="flex justify-between gap-2 text-caption">
          <span className="truncate">{r.device}</span>
          <span className={verdictTone(r.take.verdict)}>{t(`take.${r.take.verdict}`)}</span>
        </p>
      ))}
    </div>
  );
}

// Whether a test is under way: it holds the microphone (or plays its take) until it settles.
export const micTestActive = (stage: MicTestState["stage"]) => stage !== "idle" && stage !== "result";

export function MicTest(p: { device: string; engineStatus: string; os: string; onActive?: (active: boolean) => void }) {
  const { device, engineStatus, os, onActive } = p;
  const test = useMicTest();
  const { model } = test;
  const recording = test.stage === "noise" || test.stage === "speech";
  const active = micTestActive(test.stage);
  useEffect(() => {
    onActive?.(active);
    return () => onActive?.(false);
  }, [active, onActive]);
  const shownDevice = test.device || device;
  const translating = engineStatus === "running" || engineStatus === "starting";
  return (
    <div data-testid="mic-test" className="space-y-2">
      <p className="text-caption text-muted">{t("audio.system.named", { os, name: shownDevice || t("audio.none") })}</p>
      {translating && <p className="text-caption text-muted">{t("mic.test.running")}</p>}
      {test.error ? (
        <p data-testid="mic-test-error" className="text-caption text-warning-ink">
          {t(test.error)}
        </p>
      ) : (
        test.stage === "idle" && <p className="text-caption text-muted">{t("mic.test.intro")}</p>
      )}
      {recording && <StageCard test={test} />}
      {test.result && !recording && (
        <ResultCard test={test} onPlay={model.play} onEcho={model.echo} onRedo={() => void model.start()} />
      )}
      {(test.stage === "idle" || test.stage === "result") && (
        <Button
          data-testid="mic-test-start"
          size="sm"
          variant={test.result ? "secondary" : "primary"}
          onClick={() => void model.start()}
        >
          {t(test.result ? "mic.test.again" : "mic.test.start")}
        </Button>
      )}
      <Comparison history={test.history} />
    </div>
  );
}
