// The first-sentence test as it runs: native code translates one sentence of the user's, and
// this follows the engine from preparing to the translated voice heard.
import { useCallback, useEffect, useRef, useState } from "react";
import { enginePhase, useEngineFull, useEngineShell, type EngineModel, type Sentence } from "../../state";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { FIRST_TEST, playbackTick, testStatusOf, type Playback, type TestState } from "./firstTest";

export type FirstTest = {
  state: TestState;
  error: string;
  noSpeech: boolean;
  vmic: boolean | null;
  sentence: Sentence | null;
  engine: EngineModel;
  start: () => void;
  stop: () => void;
  miss: () => void;
  replay: () => void;
};

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function useFirstTest(): FirstTest {
  const engine = useEngineFull(useEngineShell());
  const [state, setState] = useState<TestState>("ready");
  const [error, setError] = useState("");
  const [noSpeech, setNoSpeech] = useState(false);
  const [vmic, setVmic] = useState<boolean | null>(null);
  const [sentence, setSentence] = useState<Sentence | null>(null);
  const startedAt = useRef(0);
  const stateRef = useRef(state);
  stateRef.current = state;

  const stop = useCallback(() => quiet(nativeCommands.firstTestStop()), []);
  const start = () => {
    startedAt.current = Date.now();
    setNoSpeech(false);
    setError("");
    setVmic(null);
    setSentence(null);
    setState("prep");
    nativeCommands.firstTestStart().catch((e: unknown) => {
      setError(inDesktopShell ? String(e) : "");
      setState("fail");
    });
  };

  // Leaving the step ends a test still running.
  useEffect(() => stop, [stop]);

  usePreparing(state, engine, setState, (code) => {
    setError(code);
    setState("fail");
  });
  useSpeaking(
    state,
    engine,
    startedAt.current,
    (s) => {
      setSentence(s);
      setState("play");
    },
    () => {
      setNoSpeech(true);
      setState("ready");
    },
  );
  usePlaying(state, () => setState("heard"), setVmic);

  return {
    state,
    error,
    noSpeech,
    vmic,
    sentence,
    engine,
    start,
    stop,
    miss: () => setState("miss"),
    replay: () => quiet(nativeCommands.firstTestReplay()),
  };
}

function usePreparing(
  state: TestState,
  engine: EngineModel,
  setState: (s: TestState) => void,
  fail: (code: string) => void,
) {
  const connected = (engine.sessions.out?.state ?? engine.sessions.in?.state) === "ready";
  const phase = enginePhase({
    running: engine.state.status === "running",
    passthrough: engine.state.passthrough,
    connected,
    voice: engine.voice,
    readiness: engine.readiness,
  });
  const failed = engine.state.status === "error";
  useEffect(() => {
    if (state !== "prep" && state !== "speak") return;
    if (failed) fail(engine.state.errorCode ?? "");
    else if (state === "prep" && (phase === "live" || phase === "voice")) {
      setState("speak");
      quiet(nativeCommands.firstTestListening());
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- acts on the phase and the status only
  }, [state, phase, failed]);
  // A start that never gets ready is given up.
  useEffect(() => {
    if (state !== "prep") return;
    const timer = setTimeout(() => {
      quiet(nativeCommands.firstTestStop());
      fail("");
    }, FIRST_TEST.prepMs);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- one limit per attempt
  }, [state]);
}

function useSpeaking(
  state: TestState,
  engine: EngineModel,
  since: number,
  onSentence: (s: Sentence) => void,
  onNothing: () => void,
) {
  // A sentence stamped in the start's own millisecond is this test's: the clock may not have
  // moved since (coarse or held clocks), and one from before the start is at least a tick older.
  const first = engine.sentences.find((s) => s.direction === "out" && s.at >= since && s.dst.trim() !== "");
  const idle = engine.state.status === "idle";
  useEffect(() => {
    if (state !== "speak") return;
    if (first) onSentence(first);
    else if (idle) onNothing();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- acts on the sentence and the status only
  }, [state, first, idle]);
}

// While the translation plays: the status every 200 ms until it was heard, and the virtual
// microphone checked for the same voice until it hears it.
function usePlaying(state: TestState, onHeard: () => void, setVmic: (v: boolean) => void) {
  useEffect(() => {
    if (state !== "play") return;
    let live = true;
    let track: Playback = { since: Date.now(), playedAt: null };
    const timer = setInterval(() => {
      void nativeCommands.firstTestStatus<unknown>().then(
        (value) => {
          if (!live) return;
          const tick = playbackTick(track, testStatusOf(value), Date.now());
          track = tick.track;
          if (!tick.over) return;
          live = false;
          clearInterval(timer);
          quiet(nativeCommands.firstTestStop());
          onHeard();
        },
        () => undefined,
      );
    }, FIRST_TEST.statusMs);
    const probe = () => {
      void nativeCommands.firstTestVmic<unknown>().then(
        (heard) => {
          if (heard === true) return setVmic(true);
          setVmic(false);
          if (live) probe();
        },
        () => undefined,
      );
    };
    probe();
    return () => {
      live = false;
      clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- one run per playing state
  }, [state]);
}
