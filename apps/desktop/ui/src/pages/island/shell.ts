// The island's view model: bar state, the view it shows, which surface is open, and the
// window size, click-through rectangles and pointer rules it keeps native code in step with.

export type BarState = "alert" | "busy" | "off" | "listening" | "on";
export type IslandView = "transcript" | "phone" | "listening" | null;
export const POP_NAMES = [
  "lang",
  "monitor",
  "link",
  "profile",
  "notifs",
  "camera",
  "phone",
  "close",
  "opacity",
] as const;
export type PopName = (typeof POP_NAMES)[number];
export type SurfaceName = PopName | "settings" | "sala" | null;

export const TOP_MARGIN = 32;
export const WINDOW_SLACK = 64;
export const DRAG_THRESHOLD = 4;
export const SHRINK_DELAY_MS = 750;
export const HIT_TICK_MS = 80;

export function barStateOf(x: {
  status: string;
  alert: boolean;
  cableMissing: boolean;
  translateOut: boolean;
  cableBusy: boolean;
  pttEnabled: boolean;
  pttLatched: boolean;
  pttTail: boolean;
}): BarState {
  if (x.alert || (x.cableMissing && x.translateOut && !x.cableBusy)) return "alert";
  if (x.status === "starting" || x.status === "stopping") return "busy";
  if (x.status !== "running") return "off";
  if (x.pttEnabled) return x.pttLatched || x.pttTail ? "listening" : "off";
  return "on";
}

export function islandViewOf(x: {
  forced: "listening" | "alert" | null;
  phoneLive: boolean;
  opened: boolean;
  attention: boolean;
  bar: BarState;
}): IslandView {
  if (x.forced) return x.forced === "alert" ? "transcript" : x.forced;
  if (x.phoneLive && x.opened) return "phone";
  if (x.attention) return "transcript";
  if (x.bar === "listening" && !x.opened) return "listening";
  return x.opened ? "transcript" : null;
}

export type Surfaces = { pop: PopName | null; panel: boolean; entry: boolean };
export const noSurface: Surfaces = { pop: null, panel: false, entry: false };

export function surfaceName(s: Surfaces): SurfaceName {
  return s.entry ? "sala" : s.panel ? "settings" : s.pop;
}

export function nextSurface(current: Surfaces, name: SurfaceName, toggle: boolean): SurfaceName {
  if (name === null) return null;
  return toggle && surfaceName(current) === name ? null : name;
}

export function surfacesOf(name: SurfaceName): Surfaces {
  if (name === "sala") return { pop: null, panel: false, entry: true };
  if (name === "settings") return { pop: null, panel: true, entry: false };
  return { pop: name, panel: false, entry: false };
}

// Whether opening `name` hides the settings window (the close menu and opacity card sit beside it).
export const hidesSettings = (name: SurfaceName) => name !== null && name !== "close" && name !== "opacity";

// The window request for content of width x height page pixels at scale s.
export function barSizeOf(
  width: number,
  height: number,
  scale: number,
  limit?: { avail: number; pillHeight: number },
): { width: number; height: number; clipped: boolean } {
  const s = scale > 0 ? scale : 1;
  const w = Math.ceil(width * s);
  let h = Math.ceil(height * s);
  let clipped = false;
  if (limit && limit.avail - WINDOW_SLACK >= limit.pillHeight * s + 8 + 220 * s) {
    const max = Math.floor(limit.avail - WINDOW_SLACK - 2);
    if (h > max) {
      h = max;
      clipped = true;
    }
  }
  return { width: w + WINDOW_SLACK, height: h + WINDOW_SLACK, clipped };
}

export type Timers = {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
};

// Growth goes out at once so nothing is cut; a shrink waits 750 ms after the last change so
// an animated close resizes the window once. Growth and shrink are against the size the window
// was given: while captions flow the content breathes inside it every tenth of a second, and
// content that still fits needs no resize at once, nor the same size sent again.
export class BarSizer {
  private sent: { width: number; height: number } | null = null;
  private timer: unknown = null;
  constructor(
    private readonly send: (width: number, height: number) => void,
    private readonly timers: Timers,
  ) {}

  measure(width: number, height: number) {
    const sent = this.sent;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    if (sent && width === sent.width && height === sent.height) return;
    if (!sent || width > sent.width || height > sent.height) {
      this.deliver(width, height);
      return;
    }
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.deliver(width, height);
    }, SHRINK_DELAY_MS);
  }

  dispose() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private deliver(width: number, height: number) {
    this.sent = { width, height };
    this.send(width, height);
  }
}

export type Rect = { x: number; y: number; width: number; height: number };
// A rectangle as the native hit test reads it; any other keys make it refuse the whole list
// and the window then takes every click, its transparent margins included.
export type HitRect = { x: number; y: number; w: number; h: number };

// Each rectangle grown by 2 px on every side: left and top down, width and height up.
export function grownRects(rects: readonly Rect[]): HitRect[] {
  return rects
    .filter((r) => r.width > 0 && r.height > 0)
    .map((r) => {
      const x = Math.floor(r.x - 2);
      const y = Math.floor(r.y - 2);
      return { x, y, w: Math.ceil(r.x + r.width + 2) - x, h: Math.ceil(r.y + r.height + 2) - y };
    });
}

// Sends a rectangle list only when it differs from the last one that went through; a failed
// send forgets it so the next tick tries again.
export class HitRectSender {
  private lastSent: string | null = null;
  private inFlight = 0;
  constructor(private readonly send: (rects: HitRect[]) => Promise<unknown>) {}

  // True when the list differed from the last one that went through.
  offer(raw: readonly Rect[]): boolean {
    const rects = grownRects(raw);
    const text = JSON.stringify(rects);
    if (text === this.lastSent) return false;
    this.lastSent = text;
    this.inFlight++;
    this.send(rects)
      .catch(() => {
        if (this.lastSent === text) this.lastSent = null;
      })
      .finally(() => this.inFlight--);
    return true;
  }

  // The last list went through and nothing else is on its way.
  settled(): boolean {
    return this.inFlight === 0 && this.lastSent !== null;
  }

  // The empty list went through and nothing else is on its way: the window lets every click
  // pass, as it should while the page marks nothing.
  settledEmpty(): boolean {
    return this.settled() && this.lastSent === "[]";
  }
}

export const isDrag = (dx: number, dy: number) => Math.hypot(dx, dy) > DRAG_THRESHOLD;

// One notch of Ctrl+wheel: up (negative deltaY) raises by 5, within 40..100.
export function opacityAfterWheel(opacity: number, deltaY: number): number {
  const step = deltaY < 0 ? 5 : deltaY > 0 ? -5 : 0;
  return Math.max(40, Math.min(100, Math.round(opacity) + step));
}

export type EscapeAction = "tour" | "pop" | "panel" | "collapse" | "hide";
export function escapeAction(x: { tour: boolean; pop: boolean; panel: boolean; opened: boolean }): EscapeAction {
  if (x.tour) return "tour";
  if (x.pop) return "pop";
  if (x.panel) return "panel";
  if (x.opened) return "collapse";
  return "hide";
}

export const ACCENTS: Record<string, string> = {
  green: "#76b900",
  blue: "#0a84ff",
  orange: "#ff9f0a",
  pink: "#ff375f",
  purple: "#bf5af2",
};
export const accentOf = (name: unknown) => ACCENTS[typeof name === "string" ? name : ""] ?? ACCENTS.green;

// Opens the island when a caption arrives that the compact pill cannot show, and collapses it
// again after `barAutoCollapseS` seconds (a newer caption restarts the wait).
export class AutoCollapse {
  private lastKey: string | null = null;
  private timer: unknown = null;
  constructor(
    private readonly setOpened: (open: boolean) => void,
    private readonly timers: Timers,
  ) {}

  caption(
    key: string | null,
    x: { captionMode: string; pillShowsCaptions: boolean; collapseS: number; panelOpen: boolean },
  ) {
    const prev = this.lastKey;
    this.lastKey = key;
    if (key === null || key === prev) return;
    if (x.captionMode !== "island" || x.pillShowsCaptions) return;
    this.setOpened(true);
    this.cancel();
    if (x.collapseS > 0 && !x.panelOpen) {
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        this.setOpened(false);
      }, x.collapseS * 1000);
    }
  }

  cancel() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
