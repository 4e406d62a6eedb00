// The pages' model of the virtual camera: its status store, the actions that answer a fresh
// status, the preview poll, and the rules of the picture delay.
import type { CameraDelay } from "../../settings/types";

export const DELAY_MAX_MS = 4000;
export const DELAY_STEP_MS = 100;
const DELAY_DEFAULT_MS = 1500;
const MEASURED_FALLBACK_MS = 1200;

export const PREVIEW_WIDTH = 320;
export const PREVIEW_HEIGHT = 180;
export const PREVIEW_BYTES = PREVIEW_WIDTH * PREVIEW_HEIGHT * 4;
export const PREVIEW_NEXT_MS = 100;
export const PREVIEW_RETRY_MS = 1000;

export type VcamStatus = {
  supported?: boolean;
  installed?: boolean;
  enabled?: boolean;
  state?: string;
  source?: string;
  bankReady?: boolean;
  bankAvatar?: string | null;
  [key: string]: unknown;
};

const clampDelay = (ms: number) => Math.min(DELAY_MAX_MS, Math.max(0, Math.round(ms)));

export function parseCameraDelay(stored: unknown): CameraDelay {
  const s = (stored ?? {}) as Partial<Record<keyof CameraDelay, unknown>>;
  const ms = s.manualMs;
  return {
    enabled: s.enabled !== false,
    auto: s.auto !== false,
    manualMs: typeof ms === "number" && Number.isFinite(ms) ? clampDelay(ms) : DELAY_DEFAULT_MS,
  };
}

// Tenths of a second, one decimal in the interface locale's style.
export function formatDelaySeconds(ms: number, locale: string): string {
  const tenths = Math.round(ms / 100) / 10;
  return new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(tenths);
}

export type DelayModes = { videoSource: string; translated: boolean };

// The camera waits for the translated voice only when there is one and the picture is the
// webcam; an avatar moves with the voice already.
export function effectiveCameraDelay(modes: DelayModes, delay: unknown, measuredMs: number | null | undefined): number {
  const d = parseCameraDelay(delay);
  if (!d.enabled || modes.videoSource !== "camera" || !modes.translated) return 0;
  if (!d.auto) return clampDelay(d.manualMs);
  return clampDelay(typeof measuredMs === "number" && Number.isFinite(measuredMs) ? measuredMs : MEASURED_FALLBACK_MS);
}

export function sentenceLatencyMs(sentence: { dir?: unknown; latency?: Record<string, unknown> } | null | undefined) {
  if (sentence?.dir !== "out") return undefined;
  const total = sentence.latency?.total_ms;
  return typeof total === "number" && Number.isFinite(total) ? total : undefined;
}

// A preview is exactly one 320 x 180 RGBA picture; anything else is no picture.
export function previewFrame(answer: unknown): Uint8ClampedArray | null {
  if (!(answer instanceof Uint8Array) || answer.length !== PREVIEW_BYTES) return null;
  return new Uint8ClampedArray(answer.buffer, answer.byteOffset, answer.byteLength);
}

const PREVIEW_STATES = ["live", "starting", "original", "busy"];

export function previewWanted(s: VcamStatus | null): boolean {
  return !!s && s.enabled === true && s.installed === true && PREVIEW_STATES.includes(String(s.state));
}

// One status for the whole page, with listeners.
export class VcamStatusStore {
  private value: VcamStatus | null = null;
  private listeners = new Set<() => void>();
  get = () => this.value;
  set = (value: VcamStatus | null) => {
    this.value = value;
    for (const fn of this.listeners) fn();
  };
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
}

export type VcamPending = "toggle" | "source" | "camera" | "install" | null;

export type VcamActionCommands = {
  setEnabled(enabled: boolean): Promise<unknown>;
  setSource(source: string): Promise<unknown>;
  setCamera(id: string | null): Promise<unknown>;
  install(): Promise<unknown>;
  openPrivacy(): Promise<unknown>;
};

const asStatus = (v: unknown): VcamStatus | null => (v && typeof v === "object" ? (v as VcamStatus) : null);

// Each action marks itself pending, lets its answer replace the status and records a failure.
export class VcamControls {
  pending: VcamPending = null;
  failed = false;
  private listeners = new Set<() => void>();

  constructor(
    private readonly cmds: VcamActionCommands,
    private readonly store: VcamStatusStore,
  ) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  private changed() {
    for (const fn of this.listeners) fn();
  }

  private async act(kind: Exclude<VcamPending, null>, call: () => Promise<unknown>) {
    this.pending = kind;
    this.failed = false;
    this.changed();
    try {
      const status = asStatus(await call());
      if (status) this.store.set(status);
    } catch {
      this.failed = true;
    }
    this.pending = null;
    this.changed();
  }

  setEnabled = (on: boolean) => this.act("toggle", () => this.cmds.setEnabled(on));
  setCamera = (id: string | null) => this.act("camera", () => this.cmds.setCamera(id));
  install = () => this.act("install", () => this.cmds.install());
  // Avatar sources are not offered: whatever was asked, the webcam is selected.
  setSource = (source: string) => {
    void source;
    return this.act("source", () => this.cmds.setSource("camera"));
  };
  openPrivacy = async () => {
    try {
      await this.cmds.openPrivacy();
    } catch {
      this.failed = true;
      this.changed();
    }
  };
}

export type PreviewDeps = {
  read(): Promise<unknown>;
  draw(frame: Uint8ClampedArray | null): void;
  hidden(): boolean;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
};

// Reads one preview after another: the next read 100 ms after an answer, a second after a
// failure; none while the page is hidden, which it looks at again once a second.
export class PreviewPoller {
  private timer: unknown = null;
  private running = false;

  constructor(private readonly deps: PreviewDeps) {}

  start() {
    if (this.running) return;
    this.running = true;
    this.next(0);
  }

  stop() {
    this.running = false;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
  }

  private next(ms: number) {
    this.timer = this.deps.setTimeout(() => {
      this.timer = null;
      void this.read();
    }, ms);
  }

  private async read() {
    if (!this.running) return;
    if (this.deps.hidden()) return this.next(PREVIEW_RETRY_MS);
    let wait = PREVIEW_NEXT_MS;
    try {
      const frame = previewFrame(await this.deps.read());
      if (this.running) this.deps.draw(frame);
    } catch {
      wait = PREVIEW_RETRY_MS;
      if (this.running) this.deps.draw(null);
    }
    if (this.running) this.next(wait);
  }
}
