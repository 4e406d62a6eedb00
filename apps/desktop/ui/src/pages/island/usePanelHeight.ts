// Keeps the island's panel height in step with the monitor the window stands on: recomputed
// when surfaces change, on page resize, when the pill changes size and after a move.
import { useCallback, useEffect, useRef, type RefObject } from "react";
import { inDesktopShell } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { useSteadyState } from "../../state/useSteadyState";
import { PANEL_START, panelMaxHeight, placementOf, type Placement } from "./panel";

const MOVE_SETTLE_MS = 120;

export type PanelRoom = { maxHeight: number; avail: number | null; pillHeight: number };
const sameRoom = (a: PanelRoom, b: PanelRoom) =>
  a.maxHeight === b.maxHeight && a.avail === b.avail && a.pillHeight === b.pillHeight;

async function placement(): Promise<Placement | null> {
  if (!inDesktopShell) return null;
  try {
    const [monitor, outer] = await Promise.all([currentWindow.currentMonitor(), currentWindow.outerPosition()]);
    return placementOf(monitor, outer);
  } catch {
    return null;
  }
}

export function usePanelHeight(pill: RefObject<HTMLElement>, scale: number, triggers: readonly unknown[]): PanelRoom {
  const [room, setRoom] = useSteadyState<PanelRoom>({ maxHeight: PANEL_START, avail: null, pillHeight: 0 }, sameRoom);
  const asked = useRef(0);
  const place = useRef<Placement | null>(null);
  // A change of the pill's size recomputes from the last known placement instead of asking
  // native code again.
  const compute = useCallback(() => {
    const pillHeight = pill.current?.offsetHeight ?? 0;
    const p = place.current;
    // Without the work area the screen's free height stands in, measured from the top.
    const workBottom = p?.workBottom ?? window.screen.availHeight;
    const windowTop = p?.windowTop ?? 0;
    setRoom({
      maxHeight: panelMaxHeight({ pillHeight, scale, workBottom, windowTop }),
      avail: p?.avail ?? null,
      pillHeight,
    });
  }, [pill, scale, setRoom]);
  const measure = useCallback(async () => {
    const turn = ++asked.current;
    const found = await placement();
    if (turn !== asked.current) return;
    place.current = found;
    compute();
  }, [compute]);

  useEffect(() => void measure(), [measure, ...triggers]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const again = () => void measure();
    window.addEventListener("resize", again);
    const obs = new ResizeObserver(() => compute());
    if (pill.current) obs.observe(pill.current);
    let settle: number | undefined;
    let stopMoved: (() => void) | null = null;
    let gone = false;
    if (inDesktopShell) {
      currentWindow
        .onMoved(() => {
          window.clearTimeout(settle);
          settle = window.setTimeout(again, MOVE_SETTLE_MS);
        })
        .then((stop) => (gone ? stop() : (stopMoved = stop)))
        .catch(() => undefined);
    }
    return () => {
      gone = true;
      window.removeEventListener("resize", again);
      obs.disconnect();
      window.clearTimeout(settle);
      stopMoved?.();
    };
  }, [pill, measure, compute]);

  return room;
}
