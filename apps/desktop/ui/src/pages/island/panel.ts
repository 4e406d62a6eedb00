// How tall the island's cards and panels may grow: what fits between the window's top and the
// bottom of the work area of the monitor it stands on, within a fixed cap.
import { TOP_MARGIN } from "./shell";

export const PANEL_START = 560;
export const PANEL_MIN = 220;
export const PANEL_CAP = 900;
const GAP = 8;

export type MonitorRecord = {
  workArea?: { position?: { x?: number; y?: number }; size?: { width?: number; height?: number } };
  scaleFactor?: number;
};

// Where the window stands, in logical pixels; null when native code gave nothing usable.
export type Placement = { workBottom: number; windowTop: number; avail: number };

export function placementOf(monitor: unknown, outer: unknown): Placement | null {
  const m = monitor as MonitorRecord | null;
  const o = outer as { y?: unknown } | null;
  const top = m?.workArea?.position?.y;
  const height = m?.workArea?.size?.height;
  const scale = m?.scaleFactor;
  const y = o?.y;
  if (![top, height, scale, y].every((v) => typeof v === "number" && Number.isFinite(v))) return null;
  if (!((scale as number) > 0) || !((height as number) > 0)) return null;
  const workBottom = ((top as number) + (height as number)) / (scale as number);
  const windowTop = (y as number) / (scale as number);
  return { workBottom, windowTop, avail: workBottom - windowTop + TOP_MARGIN };
}

export const panelTopOf = (pillHeight: number, scale: number) => TOP_MARGIN + (pillHeight + GAP) * scale;

export function panelMaxHeight(x: {
  pillHeight: number;
  scale: number;
  workBottom: number;
  windowTop: number;
}): number {
  const s = x.scale > 0 ? x.scale : 1;
  const top = panelTopOf(x.pillHeight, s);
  const fits = (x.workBottom - x.windowTop - top - TOP_MARGIN - GAP) / s;
  const cap = (PANEL_CAP - top - TOP_MARGIN) / s;
  const h = Math.floor(Math.min(fits, cap));
  return Number.isFinite(h) ? Math.max(PANEL_MIN, h) : PANEL_START;
}
