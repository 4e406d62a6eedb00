// The calibration recorder as it runs: native code records and rates each take; this walks
// the prompts, ends takes, and turns the good ones into the user's voice.
import { useCallback, useEffect, useRef, useState } from "react";
import type { LevelSample } from "../../kit";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import {
  CALIB,
  calibrationLanguage,
  calibrationScript,
  canSave,
  goodSpeechS,
  moreToRead,
  pastScript,
  summaryOf,
  takeOf,
  takeTick,
  type CalibSummary,
  type CalibTake,
  type Prompt,
  type ReadingTexts,
  type TakeClock,
} from "./calibration";
import type { PreparedRecording, VoiceBackend } from "./voiceBackend";

export type Stage = "intro" | "recording" | "analyzing" | "review" | "saving" | "done";

export type Recording = {
  stage: Stage;
  listening: boolean;
  index: number;
  script: Prompt[];
  takes: Map<number, CalibTake>;
  good: number;
  device: string;
  engineRunning: boolean;
  sample: LevelSample | null;
  elapsedMs: number;
  takeStartedAt: number;
  playing: boolean;
  error: string;
  busy: boolean;
};

const FRESH: Recording = {
  stage: "intro",
  listening: false,
  index: 0,
  script: [],
  takes: new Map(),
  good: 0,
  device: "",
  engineRunning: false,
  sample: null,
  elapsedMs: 0,
  takeStartedAt: 0,
  playing: false,
  error: "",
  busy: false,
};

const sampleOf = (v: Record<string, unknown>): LevelSample => {
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : -100);
  const reading = v.reading as { level?: unknown; reason?: unknown } | null;
  return {
    levelDb: num(v.levelDb),
    peakDb: num(v.peakDb),
    clip: v.clip === true,
    voice: v.voice === true,
    noisePoor: reading?.level === "poor" && reading.reason === "noise",
  };
};

// The take loop and the prompts. `errorKey` is the text shown for any failed command.
export function useTakes(lang: string, texts: ReadingTexts) {
  const [rec, setRec] = useState<Recording>(FRESH);
  const now = useRef(rec);
  now.current = rec;
  const clock = useRef<TakeClock>({ voicedMs: 0, silenceMs: 0, startedAt: 0 });
  const ending = useRef(false);
  const patch = useCallback((p: Partial<Recording>) => setRec((r) => ({ ...r, ...p })), []);
  const fail = useCallback(() => patch({ error: "calib.error", busy: false }), [patch]);

  const begin = useCallback(
    (index: number) => {
      clock.current = { voicedMs: 0, silenceMs: 0, startedAt: Date.now() };
      ending.current = false;
      patch({ index, listening: true, elapsedMs: 0, sample: null, takeStartedAt: clock.current.startedAt });
      nativeCommands.calibBegin(index).catch(fail);
    },
    [patch, fail],
  );

  const end = useCallback(
    async (forced: boolean) => {
      const r = now.current;
      if (ending.current || !r.listening) return;
      ending.current = true;
      try {
        const take = takeOf(await nativeCommands.calibEnd<unknown>(r.index, forced), r.index);
        setRec((cur) => {
          const takes = new Map(cur.takes).set(take.idx, take);
          return { ...cur, takes, good: goodSpeechS(takes), listening: false };
        });
      } catch {
        patch({ listening: false });
        fail();
      }
      // `ending` stays set until the next take begins: the ended take still reads as listening
      // until the page renders again, and a poll answered in between must not end it twice.
    },
    [patch, fail],
  );

  useListenLoop(rec.stage === "recording" && rec.listening, now, clock, ending, end, patch, fail);

  const start = async () => {
    const script = calibrationScript(calibrationLanguage(lang), texts);
    patch({ ...FRESH, script, busy: true });
    try {
      const session = (await nativeCommands.calibStart(false)) as Record<string, unknown> | null;
      patch({
        stage: "recording",
        busy: false,
        device: typeof session?.device === "string" ? session.device : "",
        engineRunning: session?.engineRunning === true,
      });
      begin(0);
    } catch {
      patch({ ...FRESH, error: "calib.error" });
    }
  };

  const goTo = (index: number) => {
    const r = now.current;
    if (index < 0 || index >= r.script.length || r.busy) return;
    if (r.listening) nativeCommands.calibDrop(r.index).catch(fail);
    if (r.takes.has(index)) patch({ index, listening: false });
    else begin(index);
  };

  const redo = () => {
    const r = now.current;
    if (r.listening) return;
    nativeCommands.calibDrop(r.index).catch(fail);
    setRec((cur) => {
      const takes = new Map(cur.takes);
      takes.delete(cur.index);
      return { ...cur, takes, good: goodSpeechS(takes) };
    });
    begin(r.index);
  };

  const play = () => {
    const r = now.current;
    if (r.listening || r.playing) return;
    patch({ playing: true });
    nativeCommands
      .calibPlay(r.index)
      .catch(fail)
      .finally(() => patch({ playing: false }));
  };

  // Next: a listening take ends; past the script, more to read while the voice is short.
  const next = (finish: () => void) => {
    const r = now.current;
    if (r.listening) return void end(true);
    if (r.index + 1 < r.script.length) return goTo(r.index + 1);
    if (pastScript(r.good) === "finish") return finish();
    const extra = moreToRead(calibrationLanguage(lang), r.script, texts);
    if (extra.length === 0) return finish();
    setRec((cur) => ({ ...cur, script: [...cur.script, ...extra] }));
    begin(r.index + 1);
  };

  return { rec, patch, start, begin, end, goTo, redo, play, next, fail };
}

// Every 100 ms while a take listens: the meter, and whether the take has ended. A recording
// that native code reports stopped (the microphone went away) goes back to the start, and its
// session is let go so that it holds neither the translation nor the device.
function useListenLoop(
  listening: boolean,
  now: { current: Recording },
  clock: { current: TakeClock },
  ending: { current: boolean },
  end: (forced: boolean) => Promise<void>,
  patch: (p: Partial<Recording>) => void,
  fail: () => void,
) {
  useEffect(() => {
    if (!listening) return;
    const timer = setInterval(() => {
      void nativeCommands.calibStatus<Record<string, unknown>>().then((v) => {
        if (!now.current.listening || ending.current) return;
        if (v?.recording !== true) {
          // Polls already in flight answer the same until the page renders: cancel once.
          ending.current = true;
          void nativeCommands.calibCancel().catch(() => undefined);
          return patch({ ...FRESH, error: "calib.error" });
        }
        const sample = sampleOf(v);
        const tick = takeTick(clock.current, sample.voice, Date.now());
        clock.current = tick.clock;
        patch({ sample, elapsedMs: Date.now() - tick.clock.startedAt });
        if (tick.end) void end(tick.end === "cut");
      }, fail);
    }, CALIB.pollMs);
    return () => clearInterval(timer);
  }, [listening, now, clock, ending, end, patch, fail]);
}

export type Review = {
  summary: CalibSummary | null;
  wav: Blob | null;
  url: string;
  prepared: PreparedRecording | null;
};

const NO_REVIEW: Review = { summary: null, wav: null, url: "", prepared: null };

// After the takes: the joined recording, its preparation, and saving it as the user's voice.
export function useReview(backend: VoiceBackend | null) {
  const [review, setReview] = useState<Review>(NO_REVIEW);
  const current = useRef(review);
  current.current = review;
  const forget = useCallback(() => {
    const r = current.current;
    if (r.prepared) void backend?.discardRecording(r.prepared.recordingId);
    if (r.url) URL.revokeObjectURL(r.url);
    setReview(NO_REVIEW);
  }, [backend]);
  useEffect(() => forget, [forget]);

  const analyse = async (language: string): Promise<void> => {
    const summary = summaryOf(await nativeCommands.calibStop());
    const bytes = await nativeCommands.calibWav();
    // Anything but the host's bytes would be played, and uploaded, as the user's voice.
    if (!(bytes instanceof Uint8Array)) throw new Error("the recording did not arrive as bytes");
    const wav = new Blob([bytes], { type: "audio/wav" });
    const old = current.current;
    if (old.url) URL.revokeObjectURL(old.url);
    const url = URL.createObjectURL(wav);
    setReview({ summary, wav, url, prepared: null });
    if (!canSave(summary.durationS) || !backend) return;
    const prepared = await backend.prepareVoice({ file: wav, language, durationS: summary.durationS });
    setReview((r) => (r.wav === wav ? { ...r, prepared } : r));
  };

  return { review, analyse, forget, inShell: inDesktopShell };
}
