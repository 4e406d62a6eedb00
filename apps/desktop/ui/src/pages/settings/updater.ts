// The self-update flow as pages follow it: check, install with progress, and the automatic
// install that waits for the translation to stop.
export type UpdateFound = { version: string; currentVersion?: string; notes?: string; date?: string };
export type UpdateProgress = {
  stage: "download" | "install" | "restart" | (string & {});
  downloaded?: number;
  total?: number | null;
};

export type UpdaterState = {
  available: UpdateFound | null;
  checking: boolean;
  upToDate: boolean;
  installing: boolean;
  progress: UpdateProgress | null;
  error: string | null;
  updateAuto: boolean;
};

export const FIRST_CHECK_MS = 8000;
export const CHECK_EVERY_MS = 6 * 3600 * 1000;
// The bar while the download's size is not known yet.
export const UNKNOWN_SIZE_BAR = 8;

export function updatePercent(progress: UpdateProgress | null | undefined): number | null {
  if (!progress || progress.stage !== "download") return null;
  const total = progress.total;
  if (typeof total !== "number" || !(total > 0)) return null;
  const pct = Math.round(((progress.downloaded ?? 0) / total) * 100);
  return Math.min(100, Math.max(0, pct));
}

export function updateBarPercent(progress: UpdateProgress | null | undefined): number {
  const pct = updatePercent(progress);
  if (pct !== null) return pct;
  return !progress || progress.stage === "download" ? UNKNOWN_SIZE_BAR : 100;
}

export type Text = { key: string; params?: Record<string, unknown> };

export function updateStatusText(progress: UpdateProgress | null | undefined): Text {
  if (progress?.stage === "restart") return { key: "update.restarting" };
  if (progress?.stage === "install") return { key: "update.installing" };
  return { key: "update.downloading", params: { pct: updatePercent(progress) ?? 0 } };
}

const refusedWhileOn = (error: string) => error.includes("translation_on");

export function updateErrorText(error: string): Text {
  return refusedWhileOn(error) ? { key: "update.whileOn" } : { key: "update.failed", params: { error } };
}

// The About section's detail line.
export function aboutDetail(state: UpdaterState): Text | null {
  if (state.installing) return updateStatusText(state.progress);
  if (state.error) {
    // A command's own text (e.g. a build without the updater) is no sentence for the user.
    return refusedWhileOn(state.error) ? { key: "update.whileOn" } : { key: "update.checkError" };
  }
  if (state.available) return { key: "update.available", params: { version: state.available.version } };
  if (state.upToDate) return { key: "update.upToDate" };
  return null;
}

export type UpdaterPort = {
  inShell: boolean;
  updateCheck(): Promise<unknown>;
  updateInstall(): Promise<unknown>;
  appInfo(): Promise<unknown>;
  onProgress(callback: (progress: UpdateProgress) => void): Promise<() => void>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
};

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

function foundOf(answer: unknown): UpdateFound | null {
  if (!answer || typeof answer !== "object") return null;
  const version = (answer as { version?: unknown }).version;
  return typeof version === "string" && version ? (answer as UpdateFound) : null;
}

export class UpdaterModel {
  private state: UpdaterState = {
    available: null,
    checking: false,
    upToDate: false,
    installing: false,
    progress: null,
    error: null,
    updateAuto: false,
  };
  private readonly listeners = new Set<() => void>();
  private translating = false;
  private timer: unknown = undefined;
  private unlisten: Promise<() => void> | null = null;
  private stopped = false;

  constructor(
    private readonly port: UpdaterPort,
    private readonly periodic = false,
  ) {}

  get = () => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<UpdaterState>) {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
    this.maybeAutoInstall();
  }

  start() {
    this.stopped = false;
    if (!this.port.inShell) return;
    this.unlisten = this.port.onProgress((progress) => this.set({ progress }));
    this.unlisten.catch(() => undefined);
    this.port.appInfo().then(
      (info) => this.set({ updateAuto: (info as { updateAuto?: unknown } | null)?.updateAuto === true }),
      () => undefined,
    );
    if (this.periodic) this.schedule(FIRST_CHECK_MS);
  }

  stop() {
    this.stopped = true;
    if (this.timer !== undefined) this.port.clearTimeout(this.timer);
    this.unlisten?.then((f) => f()).catch(() => undefined);
  }

  private schedule(ms: number) {
    this.timer = this.port.setTimeout(() => {
      if (this.stopped) return;
      void this.check();
      this.schedule(CHECK_EVERY_MS);
    }, ms);
  }

  setTranslating(translating: boolean) {
    if (translating === this.translating) return;
    this.translating = translating;
    this.maybeAutoInstall();
  }

  check = async (): Promise<UpdateFound | null> => {
    if (!this.port.inShell || this.state.checking) return null;
    this.set({ checking: true, error: null, upToDate: false });
    try {
      const found = foundOf(await this.port.updateCheck());
      this.set({ available: found, upToDate: found === null, checking: false });
      return found;
    } catch (e) {
      this.set({ error: text(e), checking: false });
      return null;
    }
  };

  install = async () => {
    if (!this.port.inShell) return;
    this.set({ error: null, installing: true });
    try {
      await this.port.updateInstall();
    } catch (e) {
      this.set({ error: text(e), installing: false, progress: null });
    }
  };

  private maybeAutoInstall() {
    const s = this.state;
    if (s.updateAuto && s.available && !this.translating && !s.installing && !s.error) void this.install();
  }
}
