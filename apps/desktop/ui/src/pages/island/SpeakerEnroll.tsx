// The speaker filter's enrollment: a short take of the user's voice, recorded by the native side
// and handed to the filter.
import { useEffect, useRef, useState } from "react";
import type { SpeakerFilter } from "../../api/records";
import { translate } from "../../i18n/translate";
import { Button, Progress } from "../../kit";
import { CloseIcon } from "../../kit/icons";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { ENROLL_MAX_S, ENROLL_TICK_MS, EnrollTake, enrollVerdict, takeIsShort } from "./langs";
import { wavBytesOf } from "./onlyme";
import { cleanDeviceName } from "./status";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export type OnlyMeModel = {
  state: SpeakerFilter | null;
  device: string;
  busy: boolean;
  turnOn: () => Promise<"on" | "enroll" | "failed">;
  turnOff: () => void;
  refresh: () => void;
  enroll: (wav: Uint8Array, durationS: number) => Promise<string>;
};

type EnrollState = "idle" | "recording" | "saving" | "done" | "short" | "error";

export function SpeakerEnroll({
  model,
  lang,
  onClose,
  onSkip,
  onDone,
}: {
  model: OnlyMeModel;
  lang: string;
  onClose: () => void;
  onSkip: () => void;
  onDone: () => void;
}) {
  const { state, elapsed, level, start } = useEnrollTake(model, onDone);
  const status =
    state === "idle"
      ? translate("onlyMe.enroll.intro", {
          device: model.device ? cleanDeviceName(model.device) : translate("ctx.mic.default"),
        })
      : state === "recording"
        ? translate("micEnroll.recording", { s: Math.floor(elapsed) })
        : translate(`micEnroll.${state}`);
  return (
    <div data-enroll={state} className="w-[340px] space-y-2 rounded-lg bg-surface p-3 text-ink shadow-card">
      <div className="flex items-center">
        <p className="flex-1 font-head text-body">{translate("onlyMe.enroll.title")}</p>
        <button type="button" aria-label={translate("lang.card.close")} onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
      <p className="text-caption text-ink-2">{status}</p>
      <p lang={lang} className="rounded-sm bg-surface-2 p-2 text-body">
        {translate("mic.test.phrase")}
      </p>
      {state === "recording" && (
        <>
          <Progress value={level} label="level" />
          <Progress value={elapsed / ENROLL_MAX_S} tone="muted" />
        </>
      )}
      <p className="text-micro text-muted">{translate("micEnroll.consent")}</p>
      <div className="flex gap-2">
        <Button disabled={state === "recording" || state === "saving"} onClick={() => void start()}>
          {translate(
            state === "recording"
              ? "micEnroll.listening"
              : state === "short" || state === "error"
                ? "micEnroll.retry"
                : "micEnroll.recordAllow",
          )}
        </Button>
        <Button variant="ghost" onClick={onSkip}>
          {translate("micEnroll.skip")}
        </Button>
      </div>
      <p className="text-micro text-muted">{translate("onlyMe.skipHint")}</p>
    </div>
  );
}

// One take: the native side records while the status is polled; the take saves itself once it
// has enough voice or the recording ends, and leaving the card cancels it.
function useEnrollTake(model: OnlyMeModel, onDone: () => void) {
  const [state, setState] = useState<EnrollState>("idle");
  const [elapsed, setElapsed] = useState(0);
  const [level, setLevel] = useState(0);
  const take = useRef(new EnrollTake());
  const saving = useRef(false);
  const timer = useRef<number | null>(null);
  const stopTicks = () => {
    if (timer.current !== null) window.clearInterval(timer.current);
    timer.current = null;
  };
  useEffect(
    () => () => {
      stopTicks();
      if (inDesktopShell) quiet(nativeCommands.calibCancel());
    },
    [],
  );

  const save = async () => {
    if (saving.current) return;
    saving.current = true;
    stopTicks();
    setState("saving");
    try {
      const stop = (await nativeCommands.calibStop()) as { durationS?: unknown } | null;
      const durationS = typeof stop?.durationS === "number" ? stop.durationS : 0;
      if (takeIsShort(durationS, take.current.voiceMs)) return setState("short");
      const wav = wavBytesOf(await nativeCommands.calibWav());
      if (!wav) return setState("error");
      const verdict = enrollVerdict(await model.enroll(wav, durationS));
      setState(verdict);
      if (verdict === "done") window.setTimeout(onDone, 900);
    } catch {
      setState("error");
    } finally {
      saving.current = false;
    }
  };

  const start = async () => {
    take.current = new EnrollTake();
    setElapsed(0);
    try {
      await nativeCommands.calibStart(false);
    } catch {
      return setState("error");
    }
    setState("recording");
    timer.current = window.setInterval(async () => {
      const s = (await nativeCommands.calibStatus().catch(() => null)) as {
        recording?: unknown;
        elapsedS?: unknown;
        voice?: unknown;
        level?: unknown;
      } | null;
      if (!s || timer.current === null) return;
      if (s.recording === false) return void save();
      const elapsedS = typeof s.elapsedS === "number" ? s.elapsedS : 0;
      setElapsed(elapsedS);
      setLevel(typeof s.level === "number" ? s.level : 0);
      if (take.current.tick({ elapsedS, voice: s.voice === true }) === "save") void save();
    }, ENROLL_TICK_MS);
  };

  return { state, elapsed, level, start };
}
