// Hooks that keep native code in step with the island: window size, click-through, tray
// tone, caption layout, the cable poll and a restart when the activation changes.
import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { startHitRects } from "./dom";
import { BarSizer, barSizeOf } from "./shell";
import { changeFilter, type TrayTone } from "./status";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

// Observes the scaled content and asks native code for a window that holds it, clipped to
// the free height below the window when that is known.
export function useBarSize(
  content: RefObject<HTMLElement>,
  scale: number,
  limit?: { avail: number | null; pillHeight: number },
) {
  const sizer = useMemo(
    () =>
      new BarSizer((w, h) => inDesktopShell && quiet(nativeCommands.setBarSize(w, h)), {
        setTimeout: (fn, ms) => window.setTimeout(fn, ms),
        clearTimeout: (h) => window.clearTimeout(h as number),
      }),
    [],
  );
  const free = limit && limit.avail !== null ? { avail: limit.avail, pillHeight: limit.pillHeight } : undefined;
  const freeRef = useRef(free);
  freeRef.current = free;
  const clipped = useRef(false);
  const measureRef = useRef<(() => void) | null>(null);
  useEffect(() => () => sizer.dispose(), [sizer]);
  useEffect(() => {
    const el = content.current;
    if (!el) return;
    const measure = () => {
      const size = barSizeOf(el.offsetWidth, el.offsetHeight, scale, freeRef.current);
      clipped.current = size.clipped;
      sizer.measure(size.width, size.height);
    };
    measureRef.current = measure;
    measure();
    const obs = new ResizeObserver(measure);
    obs.observe(el);
    return () => {
      obs.disconnect();
      measureRef.current = null;
    };
  }, [content, scale, sizer]);
  // A new free height sends the size again when the last one was clipped or now has to be.
  useEffect(() => {
    const el = content.current;
    if (!free || !el || !measureRef.current) return;
    if (clipped.current || barSizeOf(el.offsetWidth, el.offsetHeight, scale, free).clipped) measureRef.current();
  }, [free?.avail, free?.pillHeight]); // eslint-disable-line react-hooks/exhaustive-deps
}

export function useHitRects() {
  useEffect(() => {
    if (!inDesktopShell) return;
    return startHitRects((rects) => nativeCommands.setBarHitRects(rects));
  }, []);
}

export function useTrayTone(tone: TrayTone) {
  const send = useMemo(() => changeFilter<TrayTone>((t) => inDesktopShell && quiet(nativeCommands.setTrayTone(t))), []);
  useEffect(() => send(tone), [send, tone]);
}

export function useCaptionLayout(mode: string, loaded: boolean) {
  useEffect(() => {
    if (loaded && inDesktopShell) quiet(nativeCommands.setCaptionLayout(mode));
  }, [mode, loaded]);
}

// Whether the virtual cable is present: at start and every 10 s.
export function useCablePresent(): boolean | null {
  const [present, setPresent] = useState<boolean | null>(null);
  useEffect(() => {
    if (!inDesktopShell) return;
    const poll = () =>
      nativeCommands
        .vbcableStatus<unknown>()
        .then((v) => setPresent(v === true))
        .catch(() => undefined);
    poll();
    const id = window.setInterval(poll, 10_000);
    return () => window.clearInterval(id);
  }, []);
  return present;
}

// Restarts a running engine outside a room when the activation text changes after load.
export function useRestartOnActivation(
  key: string,
  loaded: boolean,
  runningOutsideRoom: boolean,
  restart: () => Promise<void>,
) {
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (!loaded) return;
    const prev = last.current;
    last.current = key;
    if (prev !== null && prev !== key && runningOutsideRoom) quiet(restart());
  }, [key, loaded, runningOutsideRoom, restart]);
}
