// Step 4: one sentence of the user's own voice, translated and heard.
import { useMemo, type ReactNode } from "react";
import { Flag } from "../../i18n";
import { Button, LevelMeter, Notice, Spinner, useMeterReading } from "../../kit";
import { nativeCommands } from "../../runtime/bridge";
import { readinessSteps, type EngineModel } from "../../state";
import { meterCopy, Ok, type T } from "./common";
import { failView, routeMarks, type RouteMark } from "./firstTest";
import { useFirstTest, type FirstTest } from "./useFirstTest";

export type TestStepProps = {
  mine: string;
  target: string;
  phones: string;
  foot: string;
  neverHadMinutes: boolean;
  label: (code: string) => string;
  os: string;
  t: T;
  onBack: () => void;
  onNext: () => void;
  onPlans: () => void;
  onLegal: () => void;
  onReinstall: () => void;
};

export function TestStep(props: TestStepProps) {
  const test = useFirstTest();
  const { t, state } = { t: props.t, state: test.state };
  return (
    <div className="flex h-full flex-col gap-3" data-testid="onb-test" data-state={state}>
      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto">
        <TestBody test={test} {...props} />
        {state !== "miss" && state !== "fail" && <Routes test={test} phones={props.phones} t={t} />}
      </div>
      <footer className="flex items-center justify-end gap-2">
        <Button
          variant="secondary"
          data-testid="onb-back"
          onClick={() => {
            test.stop();
            props.onBack();
          }}
        >
          {t("onb.back")}
        </Button>
        {state === "heard" ? (
          <Button data-testid="onb-next" onClick={props.onNext}>
            {t("onb.test.yes")}
          </Button>
        ) : (
          <Button variant="ghost" data-testid="onb-next" onClick={props.onNext}>
            {t("onb.test.skip")}
          </Button>
        )}
      </footer>
    </div>
  );
}

function TestBody({
  test,
  t,
  mine,
  target,
  label,
  os,
  phones,
  foot,
  neverHadMinutes,
  ...on
}: TestStepProps & { test: FirstTest }) {
  const startButton = (key: string) => (
    <Button data-testid="onb-test-start" onClick={test.start}>
      {t(key)}
    </Button>
  );
  switch (test.state) {
    case "ready":
      return (
        <div className="space-y-2">
          <p className="text-body text-ink">{t("onb.test.speakIn", { lang: label(mine), target: label(target) })}</p>
          <p className="text-caption text-muted">{t("onb.test.example")}</p>
          {test.noSpeech && <Notice variant="warning">{t("onb.test.noSpeech")}</Notice>}
          {startButton("onb.test.start")}
          <p className="text-caption text-subtle">{foot}</p>
        </div>
      );
    case "prep":
      return <Preparing engine={test.engine} t={t} />;
    case "speak":
      return <Speaking engine={test.engine} t={t} />;
    case "play":
    case "heard":
      return (
        <div className="space-y-2">
          <Said test={test} mine={mine} target={target} label={label} t={t} />
          {test.state === "heard" && (
            <div className="flex flex-wrap items-center gap-2 text-body">
              <span>{t("onb.test.ask")}</span>
              <Button size="sm" variant="secondary" onClick={test.replay}>
                {t("onb.test.again")}
              </Button>
              <Button size="sm" variant="secondary" data-testid="onb-test-miss" onClick={test.miss}>
                {t("onb.sound.no")}
              </Button>
            </div>
          )}
        </div>
      );
    case "miss":
      return (
        <div className="space-y-2" data-testid="onb-test-missed">
          <h2 className="font-head text-h2">{t("onb.test.miss.title")}</h2>
          <ol className="list-decimal space-y-1 ps-5 text-body">
            <li>{t("onb.test.miss.1")}</li>
            <li>
              {test.vmic === false ? (
                <button type="button" className="underline" onClick={on.onReinstall}>
                  {t("onb.test.reinstall")}
                </button>
              ) : (
                <>
                  {t("onb.test.miss.2", { os })} {t("onb.test.miss.now", { name: phones })}{" "}
                  <button
                    type="button"
                    className="underline"
                    onClick={() => void nativeCommands.openSoundSettings().catch(() => undefined)}
                  >
                    {t("audio.system.open", { os })}
                  </button>
                </>
              )}
            </li>
            <li>{t("onb.test.miss.3")}</li>
          </ol>
          {startButton("onb.test.retest")}
        </div>
      );
    case "fail":
      return <Failed test={test} neverHadMinutes={neverHadMinutes} t={t} retry={startButton} {...on} />;
  }
}

function Failed({
  test,
  neverHadMinutes,
  t,
  retry,
  onPlans,
  onLegal,
}: {
  test: FirstTest;
  neverHadMinutes: boolean;
  t: T;
  retry: (key: string) => ReactNode;
  onPlans: () => void;
  onLegal: () => void;
}) {
  const view = failView(test.error, neverHadMinutes);
  if (view.kind === "minutes")
    return (
      <Notice variant="warning" title={t(view.title)}>
        <div className="mt-2">
          <Button size="sm" data-testid="onb-test-plans" onClick={onPlans}>
            {t("onb.test.plans")}
          </Button>
        </div>
      </Notice>
    );
  if (view.kind === "legal")
    return (
      <Notice variant="warning" title={t("legal.notice.title")}>
        <p>{t("legal.notice.detail")}</p>
        <div className="mt-2 flex gap-2">
          <Button size="sm" data-testid="onb-test-legal" onClick={onLegal}>
            {t("legal.notice.open")}
          </Button>
          {retry("onb.test.retry")}
        </div>
      </Notice>
    );
  return (
    <Notice variant="danger" title={t("onb.test.fail.title")}>
      <p>{t("onb.test.fail.detail")}</p>
      <div className="mt-2">{retry("onb.test.retry")}</div>
    </Notice>
  );
}

function Preparing({ engine, t }: { engine: EngineModel; t: T }) {
  const connected = (engine.sessions.out?.state ?? engine.sessions.in?.state) === "ready";
  const steps = readinessSteps(connected, engine.voice, engine.readiness);
  const firstWaiting = steps.findIndex((s) => s.state !== "ready");
  return (
    <div className="space-y-2" data-testid="onb-test-prep">
      <p className="text-body text-ink">{t("onb.test.prep")}</p>
      <div className="flex flex-wrap gap-2">
        {steps.map((s, i) => (
          <span
            key={s.name}
            className="inline-flex items-center gap-1 rounded-pill bg-surface-2 px-2 py-1 text-caption"
          >
            {s.state === "ready" ? <Ok /> : i === firstWaiting ? <Spinner size={12} /> : null}
            {t(`onb.test.prep.${s.name}`)}
          </span>
        ))}
      </div>
      <p className="text-caption text-muted">{t("onb.test.prep.first")}</p>
    </div>
  );
}

function isNoisePoor(quality: unknown): boolean {
  const q = quality as { level?: unknown; reason?: unknown } | null;
  return q?.level === "poor" && q.reason === "noise";
}

function Speaking({ engine, t }: { engine: EngineModel; t: T }) {
  const s = engine.state;
  const noisePoor = isNoisePoor(s.micQuality);
  // One sample per reading: a new object each render would feed the meter without end.
  const sample = useMemo(
    () => ({ levelDb: s.micDb, peakDb: s.micPeakDb, clip: s.micClip, voice: s.micVoice, noisePoor }),
    [s.micDb, s.micPeakDb, s.micClip, s.micVoice, noisePoor],
  );
  const reading = useMeterReading(sample, true);
  return (
    <div className="space-y-2" data-testid="onb-test-speak">
      <p className="font-head text-h2 text-ink">{t("onb.test.speak")}</p>
      <LevelMeter size="row" reading={reading} copy={meterCopy(t)} />
      <p className="text-caption text-muted">{t("onb.test.listening")}</p>
      <p className="min-h-5 text-body text-ink-2">{engine.partials.out?.text}</p>
    </div>
  );
}

function Said({
  test,
  mine,
  target,
  label,
  t,
}: {
  test: FirstTest;
  mine: string;
  target: string;
  label: (c: string) => string;
  t: T;
}) {
  return (
    <div className="space-y-2 rounded-lg bg-surface-2 p-3">
      <p className="text-caption text-muted">{t("onb.test.said")}</p>
      <p className="flex items-center gap-2 text-body text-ink-2">
        <Flag lang={mine} />
        {test.sentence?.src}
      </p>
      <p className="text-caption text-muted">{t("onb.test.in", { lang: label(target) })}</p>
      <p className="flex items-center gap-2 text-body">
        <Flag lang={target} />
        <strong className="text-ink">{test.sentence?.dst}</strong>
      </p>
    </div>
  );
}

const ROUTE_TEXT: Record<RouteMark, string> = {
  waiting: "onb.test.waiting",
  playing: "onb.test.playing",
  receiving: "onb.test.receiving",
  worked: "onb.test.worked",
};

function Routes({ test, phones, t }: { test: FirstTest; phones: string; t: T }) {
  const marks = routeMarks(test.state, test.vmic);
  const mark = (m: RouteMark, testId: string) => (
    <span className="text-caption" data-testid={testId} data-mark={m}>
      {m === "worked" ? <Ok label={t(ROUTE_TEXT[m])} /> : <span className="text-muted">{t(ROUTE_TEXT[m])}</span>}
    </span>
  );
  return (
    <div className="space-y-2 rounded-lg border border-line p-3">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <p className="text-body text-ink">{t("onb.test.phones")}</p>
          <p className="truncate text-caption text-muted">{phones}</p>
        </div>
        {marks.phones === "playing" && <WaveMark />}
        {mark(marks.phones, "onb-route-phones")}
      </div>
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <p className="text-body text-ink">{t("onb.sound.vmic")}</p>
          <p className="text-caption text-muted">{t("onb.test.vmicNote")}</p>
        </div>
        {mark(marks.vmic, "onb-route-vmic")}
      </div>
    </div>
  );
}

function WaveMark() {
  return (
    <svg width="18" height="14" viewBox="0 0 18 14" aria-hidden className="animate-pulse text-accent">
      <path d="M1 7h2M5 3v8M9 1v12M13 4v6M17 6v2" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}
