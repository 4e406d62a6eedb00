// The calibration recorder: short prompts read aloud, each take rated by native code; the
// good takes become the user's own voice.
import { useEffect, useState } from "react";
import { formatDate, formatDecimal, isRightToLeft } from "../../i18n";
import {
  BeforeAfterPlayer,
  Button,
  CodeForm,
  LangField,
  LangSheet,
  LevelMeter,
  Notice,
  QualityIssues,
  TakeVerdict,
  TextInput,
  Tips,
  useMeterReading,
} from "../../kit";
import { nativeCommands } from "../../runtime/bridge";
import { useEngineFull, useEngineShell } from "../../state";
import { CALIB, calibrationLanguage, canSave, finishOffer, type ReadingTexts } from "./calibration";
import { meterCopy, takeCopy, type T } from "./common";
import { useReview, useTakes, type Recording } from "./useCalibration";
import type { VoiceBackend } from "./voiceBackend";

export type CalibrationProps = {
  backend: VoiceBackend | null;
  lang: string;
  texts: ReadingTexts;
  locale: string;
  t: T;
  onDone: () => void;
  onCancel?: () => void;
};

export function CalibrationRecorder({ backend, lang: given, texts, locale, t, onDone, onCancel }: CalibrationProps) {
  const [lang, setLang] = useState(calibrationLanguage(given));
  const takes = useTakes(lang, texts);
  const { review, analyse, forget } = useReview(backend);
  const { rec, patch } = takes;

  // Leaving the view mid-take releases the microphone and the held translation.
  useEffect(() => () => void nativeCommands.calibCancel().catch(() => undefined), []);

  const finish = async () => {
    if (rec.listening) await takes.end(true);
    patch({ stage: "analyzing", listening: false });
    try {
      await analyse(lang);
      patch({ stage: "review" });
    } catch {
      patch({ stage: "intro", error: "calib.error" });
    }
  };
  const cancel = () => {
    void nativeCommands.calibCancel().catch(() => undefined);
    forget();
    patch({ stage: "intro", listening: false, error: "" });
    onCancel?.();
  };
  const restart = () => {
    forget();
    void takes.start();
  };

  // Enough voice ends the recording by itself.
  useEffect(() => {
    if (rec.stage === "recording" && !rec.listening && rec.good >= CALIB.maxVoiceS) void finish();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- on a newly judged take
  }, [rec.stage, rec.listening, rec.good]);
  useRecordingKeys(rec, {
    next: () => takes.next(() => void finish()),
    prev: () => takes.goTo(rec.index - 1),
    redo: takes.redo,
    play: takes.play,
  });

  return (
    <div className="space-y-3" data-testid="calib" data-stage={rec.stage}>
      {rec.stage === "intro" && (
        <Intro lang={lang} setLang={setLang} t={t} busy={rec.busy} start={takes.start} cancel={onCancel && cancel} />
      )}
      {rec.stage === "recording" && (
        <Recorder rec={rec} lang={lang} locale={locale} t={t} takes={takes} finish={finish} cancel={cancel} />
      )}
      {rec.stage === "analyzing" && (
        <div className="flex items-center justify-between gap-2">
          <p className="text-body text-muted">{t("recorder.analyzing")}</p>
          <Button variant="ghost" onClick={cancel}>
            {t("calib.cancel")}
          </Button>
        </div>
      )}
      {(rec.stage === "review" || rec.stage === "saving" || rec.stage === "done") && (
        <ReviewView
          backend={backend}
          rec={rec}
          patch={patch}
          review={review}
          lang={lang}
          locale={locale}
          t={t}
          redo={restart}
          cancel={cancel}
          onDone={onDone}
        />
      )}
      {rec.error && (
        <p role="alert" className="text-caption text-danger">
          {t(rec.error)}
        </p>
      )}
    </div>
  );
}

type Takes = ReturnType<typeof useTakes>;

function useRecordingKeys(
  rec: Recording,
  on: { next: () => void; prev: () => void; redo: () => void; play: () => void },
) {
  const recording = rec.stage === "recording";
  const judged = recording && !rec.listening;
  const act = { ...on };
  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || e.altKey || e.ctrlKey || e.metaKey) return;
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable)) return;
      const handler =
        e.key === "Enter"
          ? act.next
          : e.key === "ArrowLeft"
            ? act.prev
            : judged && (e.key === "r" || e.key === "R")
              ? act.redo
              : judged && e.key === " "
                ? act.play
                : null;
      if (!handler) return;
      e.preventDefault();
      handler();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
}

function Intro({
  lang,
  setLang,
  t,
  busy,
  start,
  cancel,
}: {
  lang: string;
  setLang: (l: string) => void;
  t: T;
  busy: boolean;
  start: () => Promise<void>;
  cancel?: () => void;
}) {
  const [picking, setPicking] = useState(false);
  if (picking)
    return (
      <LangSheet
        back={t("onb.back")}
        title={t("recorder.language")}
        onBack={() => setPicking(false)}
        value={lang}
        onPick={(code) => {
          setLang(code);
          setPicking(false);
        }}
      />
    );
  return (
    <div className="space-y-3" data-testid="calib-intro">
      <p className="text-body text-ink">{t("calib.intro")}</p>
      <div className="space-y-1">
        <p className="text-body text-ink">{t("recorder.language")}</p>
        <p className="text-caption text-muted">{t("recorder.language.detail")}</p>
        <LangField value={lang} label={t("recorder.language")} quality onOpen={() => setPicking(true)} />
      </div>
      <Tips tips={[t("recorder.tip.quiet"), t("recorder.tip.distance"), t("recorder.tip.normal")]} />
      <div className="flex justify-end gap-2">
        {cancel && (
          <Button variant="secondary" onClick={cancel}>
            {t("calib.cancel")}
          </Button>
        )}
        <Button data-testid="calib-start" loading={busy} onClick={() => void start()}>
          {t("calib.start")}
        </Button>
      </div>
    </div>
  );
}

function Recorder({
  rec,
  lang,
  locale,
  t,
  takes,
  finish,
  cancel,
}: {
  rec: Recording;
  lang: string;
  locale: string;
  t: T;
  takes: Takes;
  finish: () => Promise<void>;
  cancel: () => void;
}) {
  const prompt = rec.script[rec.index];
  const take = rec.takes.get(rec.index);
  const total = rec.script.length;
  const good = Math.round(rec.good);
  const reading = useMeterReading(rec.sample, rec.listening);
  const nearEnd = rec.index >= total - 3 && rec.good < CALIB.minVoiceS;
  // Finishing short of a voice would end on a recording that cannot be saved.
  const offer = finishOffer(rec.good);
  return (
    <div className="space-y-3" data-testid="calib-recording" data-index={rec.index} data-listening={rec.listening}>
      <div className="flex items-center justify-between text-caption text-muted">
        <span>{t("calib.progress", { n: Math.min(rec.index + 1, total), total })}</span>
        <span className="flex items-center gap-1">
          <span className={`h-2 w-2 rounded-pill bg-danger ${rec.listening ? "animate-pulse" : ""}`} />
          {rec.good >= CALIB.minVoiceS
            ? t("calib.voiceEnough", { s: good })
            : t("calib.voiceSoFar", { s: good, min: CALIB.minVoiceS })}
        </span>
      </div>
      <PromptDots rec={rec} t={t} goTo={takes.goTo} />
      <div className="space-y-1 rounded-lg bg-surface-2 p-4" data-testid="calib-prompt">
        <p className="text-caption text-muted">{t(`calib.kind.${prompt?.kind ?? "read"}`)}</p>
        <p className="font-head text-h2 text-ink" lang={lang} dir={isRightToLeft(lang) ? "rtl" : "ltr"}>
          {prompt?.text}
        </p>
        {rec.engineRunning ? (
          <HeardLine since={rec.takeStartedAt} t={t} />
        ) : (
          <p className="text-caption text-muted">
            {rec.listening ? t(rec.sample?.voice ? "calib.listening" : "calib.speak") : ""}
          </p>
        )}
      </div>
      {rec.listening || !take ? (
        <LevelMeter reading={reading} copy={meterCopy(t)} device={rec.device} />
      ) : (
        <TakeVerdict
          verdict={take.verdict}
          blocksDb={take.blocksDb}
          length={`${formatDecimal(take.durationS, 1, locale)} s`}
          copy={takeCopy(t)}
          onPlay={takes.play}
          onRedo={takes.redo}
          playing={rec.playing}
          keys={{ play: t("key.space"), redo: "R" }}
        />
      )}
      <p className="text-caption text-subtle">{t(rec.listening ? "calib.offline" : "calib.offline.idle")}</p>
      {nearEnd && (
        <p className="text-caption text-warning-ink">
          {t("calib.tooShort", { s: Math.ceil(CALIB.minVoiceS - rec.good) })}
        </p>
      )}
      <div className="flex flex-wrap justify-end gap-2">
        <Button variant="ghost" onClick={cancel} data-testid="calib-cancel">
          {t("calib.cancel")}
        </Button>
        <Button variant="secondary" disabled={rec.index === 0} onClick={() => takes.goTo(rec.index - 1)}>
          {t("calib.prev")}
        </Button>
        <Button variant="secondary" data-testid="calib-finish" disabled={!offer.ready} onClick={() => void finish()}>
          {offer.ready ? t("calib.finish") : t("calib.finish.left", { s: offer.left })}
        </Button>
        <Button
          variant={take?.verdict === "good" && !rec.listening ? "primary" : "secondary"}
          data-testid="calib-next"
          onClick={() => takes.next(() => void finish())}
        >
          {t("calib.next")}
        </Button>
      </div>
    </div>
  );
}

// With a translation running during the calibration, what it heard of the current take.
function HeardLine({ since, t }: { since: number; t: T }) {
  const engine = useEngineFull(useEngineShell());
  const sentence = engine.sentences.find((s) => s.direction === "out" && s.at >= since);
  const text = engine.partials.out?.text || sentence?.src || "";
  return <p className="text-caption text-muted">{text ? t("calib.heard", { text }) : t("calib.speak")}</p>;
}

function PromptDots({ rec, t, goTo }: { rec: Recording; t: T; goTo: (i: number) => void }) {
  return (
    <div className="flex flex-wrap gap-1">
      {rec.script.map((_, i) => {
        const verdict = rec.takes.get(i)?.verdict;
        const tone = verdict === "good" ? "bg-accent" : verdict ? "bg-warning" : "bg-line-strong";
        const label = verdict === "good" ? "calib.dot.good" : verdict ? "calib.dot.bad" : "calib.dot.todo";
        return (
          <button
            key={i}
            type="button"
            aria-label={t(label, { n: i + 1 })}
            onClick={() => goTo(i)}
            className={`h-2.5 w-2.5 rounded-pill ${tone} ${i === rec.index ? "ring-2 ring-ink ring-offset-1" : ""}`}
          />
        );
      })}
    </div>
  );
}

type ReviewProps = {
  backend: VoiceBackend | null;
  rec: Recording;
  patch: (p: Partial<Recording>) => void;
  review: ReturnType<typeof useReview>["review"];
  lang: string;
  locale: string;
  t: T;
  redo: () => void;
  cancel: () => void;
  onDone: () => void;
};

function ReviewView({ backend, rec, patch, review, lang, locale, t, redo, cancel, onDone }: ReviewProps) {
  const [name, setName] = useState("");
  const [recognize, setRecognize] = useState(false);
  const [stepUp, setStepUp] = useState(false);
  const [enrolled, setEnrolled] = useState<"" | "ok" | "failed">("");
  const summary = review.summary;
  const short = !summary || !canSave(summary.durationS);
  const save = async () => {
    if (short || !review.wav || !summary) return;
    patch({ stage: "saving", error: "" });
    try {
      if (!backend) throw new Error("calib.error");
      const date = formatDate(Date.now(), locale);
      await backend.cloneVoice({
        file: review.wav,
        name: name.trim() || t("recorder.defaultName", { date }),
        language: lang,
        durationS: summary.durationS,
        recordingId: review.prepared?.recordingId,
      });
      backend.chooseOwnVoice();
      patch({ stage: "done" });
      if (recognize && summary.device) {
        const source = "desktop_calibration";
        const answer = await backend.enrollSpeaker({
          file: review.wav,
          device: summary.device,
          durationS: summary.durationS,
          source,
        });
        setEnrolled(answer === "ok" ? "ok" : "failed");
      }
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      if (text.includes("step_up_required")) setStepUp(true);
      patch({ stage: "review", error: text.includes("step_up_required") ? "" : text });
    }
  };
  if (rec.stage === "done")
    return (
      <div className="space-y-3" data-testid="calib-done">
        <Notice variant="success">{t("calib.done")}</Notice>
        {enrolled && (
          <p className="text-caption text-muted">{t(enrolled === "ok" ? "micEnroll.done" : "micEnroll.error")}</p>
        )}
        <div className="flex justify-end">
          <Button onClick={onDone}>{t("recorder.close")}</Button>
        </div>
      </div>
    );
  return (
    <div className="space-y-3" data-testid="calib-review">
      <p className="text-caption text-muted">
        {summary?.device} · {Math.round(summary?.speechS ?? 0)} s
      </p>
      {review.url && (
        <BeforeAfterPlayer
          beforeUrl={review.url}
          afterUrl={review.prepared?.afterUrl}
          labels={{
            before: t("recorder.before"),
            after: t("recorder.after"),
            play: t("recorder.play"),
            pause: t("recorder.pause"),
          }}
        />
      )}
      {review.prepared?.cleaned && <p className="text-caption text-muted">{t("recorder.beforeAfterHint")}</p>}
      {short ? (
        <Notice variant="warning">{t("recorder.tooShort", { min: CALIB.minVoiceS })}</Notice>
      ) : (
        <ReviewForm
          name={name}
          setName={setName}
          recognize={recognize}
          setRecognize={setRecognize}
          review={review}
          t={t}
          redo={redo}
        />
      )}
      {stepUp && backend && (
        <StepUp
          t={t}
          verify={async (code) => {
            await backend.verifyMfa(code);
            setStepUp(false);
            await save();
          }}
        />
      )}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={cancel}>
          {t("calib.cancel")}
        </Button>
        <Button variant="secondary" onClick={redo}>
          {t("calib.redo")}
        </Button>
        <Button data-testid="calib-save" disabled={short || rec.stage === "saving"} onClick={() => void save()}>
          {rec.stage === "saving" ? t("recorder.saving") : t("recorder.save")}
        </Button>
      </div>
    </div>
  );
}

function ReviewForm({
  name,
  setName,
  recognize,
  setRecognize,
  review,
  t,
  redo,
}: {
  name: string;
  setName: (n: string) => void;
  recognize: boolean;
  setRecognize: (r: boolean) => void;
  review: ReviewProps["review"];
  t: T;
  redo: () => void;
}) {
  const quality = review.prepared?.quality;
  const issues = ["noisy", "echo", "clipping", "too_quiet", "too_short"] as const;
  return (
    <>
      {quality && (
        <QualityIssues
          quality={quality}
          onRerecord={redo}
          copy={{
            good: t("recorder.quality.good"),
            fair: t("recorder.quality.fair"),
            poor: t("recorder.quality.poor"),
            canContinue: t("recorder.quality.canContinue"),
            rerecord: t("calib.redo"),
            issues: Object.fromEntries(issues.map((i) => [i, t(`recorder.issue.${i}`)])) as Record<
              (typeof issues)[number],
              string
            >,
          }}
        />
      )}
      <label className="block space-y-1">
        <span className="text-caption text-muted">{t("recorder.name")}</span>
        <TextInput value={name} maxLength={60} onChange={(e) => setName(e.target.value.slice(0, 60))} />
      </label>
      <label className="flex items-start gap-2 text-body">
        <input type="checkbox" checked={recognize} onChange={(e) => setRecognize(e.target.checked)} className="mt-1" />
        <span>
          {t("calib.recognize")}
          <span className="block text-caption text-muted">{t("micEnroll.consent")}</span>
        </span>
      </label>
    </>
  );
}

function StepUp({ t, verify }: { t: T; verify: (code: string) => Promise<void> }) {
  return (
    <div className="space-y-2 rounded-lg border border-line p-3">
      <p className="text-body">{t("mfa.stepup")}</p>
      <CodeForm
        length={6}
        onVerify={async (code) => {
          try {
            await verify(code);
            return null;
          } catch {
            return t("mfa.err.code");
          }
        }}
        copy={{ label: t("mfa.code"), hint: t("mfa.hint"), submit: t("mfa.submit"), verifying: t("mfa.verifying") }}
      />
    </div>
  );
}
