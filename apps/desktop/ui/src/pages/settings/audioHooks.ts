// React faces of the audio section: the virtual-audio status poll, the installs and the
// microphone test.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { pollWhileVisible } from "../../runtime/visiblePoll";
import { cableInstallError, driverFailText, type VirtualAudioStatus } from "./audio";
import { MicTestModel, type MicTestState } from "./micTest";

export const VIRTUAL_AUDIO_POLL_MS = 4000;

const CANNED_VIRTUAL_AUDIO: VirtualAudioStatus = {
  platform: "linux",
  micReady: true,
  micLabel: "Tolvera Microfone",
  driver: false,
  driverInfo: { supported: false, installed: false },
};

export type VirtualAudio = { status: VirtualAudioStatus | null; refresh: () => void };

// Re-read every four seconds while shown; a failed read keeps the last status.
export function useVirtualAudio(): VirtualAudio {
  const [status, setStatus] = useState<VirtualAudioStatus | null>(inDesktopShell ? null : CANNED_VIRTUAL_AUDIO);
  const live = useRef(true);
  const refresh = useCallback(() => {
    if (!inDesktopShell) return;
    nativeCommands.virtualAudioStatus<VirtualAudioStatus>().then(
      (s) => live.current && s && typeof s === "object" && setStatus(s),
      () => undefined,
    );
  }, []);
  useEffect(() => {
    live.current = true;
    if (!inDesktopShell) return;
    const stop = pollWhileVisible(refresh, VIRTUAL_AUDIO_POLL_MS);
    return () => {
      live.current = false;
      stop();
    };
  }, [refresh]);
  return { status, refresh };
}

// The virtual cable's install: busy while it runs, then the refusal's text or nothing.
export function useCableInstall(after: () => void) {
  const [state, setState] = useState<{ busy: boolean; error: string }>({ busy: false, error: "" });
  const run = useCallback(async () => {
    setState({ busy: true, error: "" });
    let error = "";
    try {
      const there = await nativeCommands.installVbcable<unknown>();
      if (there !== true) error = cableInstallError("");
    } catch (e) {
      error = cableInstallError(e);
    }
    setState({ busy: false, error });
    after();
  }, [after]);
  const clear = useCallback(() => setState((s) => (s.busy || !s.error ? s : { busy: false, error: "" })), []);
  return { ...state, run, clear };
}

// The own driver's install: message null while idle, "" while busy, else the failure's text.
export function useDriverInstall(after: () => void) {
  const [message, setMessage] = useState<string | null>(null);
  const run = useCallback(async () => {
    setMessage("");
    try {
      await nativeCommands.installDriver();
      setMessage(null);
    } catch (e) {
      setMessage(driverFailText(e));
    }
    after();
  }, [after]);
  return { busy: message === "", message: message || null, run };
}

const outside = () => Promise.reject(new Error("outside the application"));

export function useMicTest(): MicTestState & { model: MicTestModel } {
  const model = useMemo(
    () =>
      new MicTestModel(
        inDesktopShell
          ? {
              calibStart: (hold) => nativeCommands.calibStart(hold),
              calibBegin: (idx) => nativeCommands.calibBegin(idx),
              calibEnd: (idx, forced) => nativeCommands.calibEnd(idx, forced),
              calibStop: () => nativeCommands.calibStop(),
              calibCancel: () => nativeCommands.calibCancel(),
              calibPlay: (idx) => nativeCommands.calibPlay(idx),
              calibStatus: () => nativeCommands.calibStatus(),
              micTestEcho: (input, output) => nativeCommands.micTestEcho(input, output),
              micTestClear: () => nativeCommands.micTestClear(),
            }
          : {
              calibStart: outside,
              calibBegin: outside,
              calibEnd: outside,
              calibStop: outside,
              calibCancel: () => Promise.resolve(),
              calibPlay: outside,
              calibStatus: outside,
              micTestEcho: outside,
              micTestClear: () => Promise.resolve(),
            },
        { setTimeout: (fn, ms) => window.setTimeout(fn, ms), clearTimeout: (h) => window.clearTimeout(h as number) },
      ),
    [],
  );
  useEffect(() => () => model.close(), [model]);
  const state = useSyncExternalStore(model.subscribe, model.get);
  return { ...state, model };
}

// Whether the page is shown; a test left open in a window that hides is closed with it.
export function usePageShown(): boolean {
  const [shown, setShown] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const sync = () => setShown(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", sync);
    return () => document.removeEventListener("visibilitychange", sync);
  }, []);
  return shown;
}
