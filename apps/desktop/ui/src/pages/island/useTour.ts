// The guided tour as the island runs it: when it starts by itself, where each tip sits, and
// what finishing it records.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { PageSettings } from "../../settings/types";
import {
  ADVANCE_MS,
  MISSING_ANCHOR_MS,
  TOUR_ROW_W,
  TourRun,
  TourSync,
  tourDue,
  tourSteps,
  type TourBackend,
  type TourContext,
  type TourRemote,
} from "./tour";

const timers = {
  setTimeout: (fn: () => void, ms: number) => window.setTimeout(fn, ms),
  clearTimeout: (h: unknown) => window.clearTimeout(h as number),
};
const storage = () => {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
};

// The remote "seen" state of the signed-in user.
function useTourRemote(backend: TourBackend | null, uid: string) {
  const [remote, setRemote] = useState<TourRemote>("unknown");
  const sync = useMemo(() => (backend && uid ? new TourSync(backend, storage(), uid, timers) : null), [backend, uid]);
  useEffect(() => {
    setRemote("unknown");
    if (!sync) return;
    let live = true;
    void sync.check().then((r) => live && setRemote(r));
    return () => void (live = false);
  }, [sync]);
  const mark = useCallback(() => {
    if (!sync) return;
    const done = sync.mark();
    setRemote(sync.remote);
    void done.then(() => setRemote(sync.remote));
  }, [sync]);
  return { remote, mark };
}

export type TourInput = {
  loaded: boolean;
  settings: PageSettings;
  update: (p: Partial<PageSettings>) => void;
  backend: TourBackend | null;
  uid: string;
  ctx: TourContext;
  idle: boolean;
  busy: boolean;
  held: boolean;
  shown: boolean;
  surfaceOpen: boolean;
  open: () => void;
  closeSurfaces: () => void;
  row: () => HTMLElement | null;
};

export function useTour(x: TourInput) {
  const { remote, mark } = useTourRemote(x.backend, x.uid);
  const run = useMemo(() => new TourRun(), []);
  const [index, setIndex] = useState(-1);
  const [requested, setRequested] = useState(false);
  const [centre, setCentre] = useState<number | null>(null);
  // The steps follow the context's values, not its object, which each render builds anew.
  const { original, inRoom, camera, phoneVisible, phoneReason } = x.ctx;
  const steps = useMemo(
    () => tourSteps({ original, inRoom, camera, phoneVisible, phoneReason }),
    [original, inRoom, camera, phoneVisible, phoneReason],
  );
  const step = index >= 0 ? (steps[index] ?? null) : null;
  const latest = useRef(x);
  latest.current = x;

  const finish = useCallback(() => {
    const counts = run.finish();
    setIndex(-1);
    setRequested(false);
    if (counts) {
      latest.current.update({ tourState: "done" });
      mark();
    }
  }, [run, mark]);

  const advance = useCallback(() => {
    if (run.advance(steps.length)) return finish();
    setIndex(run.step);
  }, [run, steps.length, finish]);

  const begin = useCallback(() => {
    latest.current.open();
    latest.current.closeSurfaces();
    run.start();
    setIndex(0);
  }, [run]);

  // A remote "seen" settles a pending local state.
  useEffect(() => {
    if (remote === "seen" && x.settings.tourState === "pending") x.update({ tourState: "done" });
  }, [remote, x.settings.tourState]); // eslint-disable-line react-hooks/exhaustive-deps

  const due = requested || tourDue(remote, x.settings.tourState);
  useEffect(() => {
    if (!x.loaded || run.running || !due || (run.closedThisLife && !requested)) return;
    if (x.busy || x.held || !x.idle) return;
    begin();
  }, [x.loaded, due, x.busy, x.held, x.idle, requested, run, begin]);

  // Where the tip sits: under its anchor; a missing anchor moves on after a while.
  useEffect(() => {
    if (!step || !x.shown) return setCentre(null);
    const measure = () => {
      const row = latest.current.row();
      const el = document.querySelector<HTMLElement>(`[data-tour="${step.anchor}"]`);
      if (!row || !el) return null;
      const r = el.getBoundingClientRect();
      const base = row.getBoundingClientRect();
      return Math.min(TOUR_ROW_W, Math.max(0, r.left + r.width / 2 - base.left));
    };
    const c = measure();
    setCentre(c);
    if (c !== null) {
      run.shown();
      return;
    }
    const id = window.setTimeout(() => (measure() === null ? advance() : setCentre(measure())), MISSING_ANCHOR_MS);
    return () => window.clearTimeout(id);
  }, [step, x.shown, run, advance]);

  // Clicking the anchored control, Enter and Escape.
  useEffect(() => {
    if (!step) return;
    let pending: number | null = null;
    const onClick = (e: MouseEvent) => {
      const hit = (e.target as HTMLElement | null)?.closest?.(`[data-tour="${step.anchor}"]`);
      if (!hit || pending !== null) return;
      pending = window.setTimeout(() => {
        pending = null;
        if (latest.current.surfaceOpen) return;
        advance();
      }, ADVANCE_MS);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") return finish();
      const focused = document.activeElement && document.activeElement !== document.body;
      if (e.key === "Enter" && !focused) advance();
    };
    document.addEventListener("click", onClick, true);
    window.addEventListener("keydown", onKey);
    return () => {
      if (pending !== null) window.clearTimeout(pending);
      document.removeEventListener("click", onClick, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [step, advance, finish]);

  // A start asked for elsewhere: the profile card, the settings panel, other windows.
  const request = useCallback((toast: () => void) => {
    const free = !latest.current.busy && !latest.current.held;
    if (!free) toast();
    setRequested(true);
    return free;
  }, []);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === "vq-island-pop" && e.newValue?.startsWith("tour:")) setRequested(true);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  return { step, index, total: steps.length, centre, running: index >= 0, advance, finish, request, remote };
}
