// The page side of the settings: shows changes at once, sends them to native code as one
// patch per 300 ms of quiet, and keeps its own unsent changes on top of whatever native code
// broadcasts meanwhile.
import { pageSettingsDefaults } from "./defaults";
import type { PageSettings, SettingsChange } from "./types";

export const SAVE_QUIET_MS = 300;

type Unsubscribe = () => void;

// Everything the store needs from outside, so tests can drive it in virtual time.
export type SettingsPort = {
  inShell: boolean;
  getSettings(): Promise<PageSettings>;
  saveSettingsPatch(patch: Record<string, unknown>): Promise<PageSettings>;
  checkDevices(settings: PageSettings): Promise<unknown>;
  onSettings(callback: (settings: PageSettings) => void): Promise<Unsubscribe>;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  logError(what: string, error: unknown): void;
};

export type SettingsState = {
  settings: PageSettings;
  loaded: boolean;
  savedAt: number;
  warnings: string[];
};

function warningsOf(answer: unknown): string[] {
  return Array.isArray(answer) ? answer.filter((w): w is string => typeof w === "string") : [];
}

export class SettingsStore {
  private state: SettingsState;
  private pending: Record<string, unknown> = {};
  private timer: unknown = undefined;
  private listeners = new Set<() => void>();
  private stopEvents: Promise<Unsubscribe> | undefined;
  private stopped = false;

  constructor(
    private readonly port: SettingsPort,
    preview?: PageSettings,
  ) {
    this.state = port.inShell
      ? { settings: pageSettingsDefaults(), loaded: false, savedAt: 0, warnings: [] }
      : { settings: preview ?? pageSettingsDefaults(), loaded: true, savedAt: 0, warnings: [] };
  }

  getState = (): SettingsState => this.state;

  subscribe = (listener: () => void): Unsubscribe => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  // Inside the shell: first answer, device check, then every broadcast.
  start() {
    // A view mounted again (React's strict mode does so at once) takes events again.
    this.stopped = false;
    if (!this.port.inShell) return;
    this.port.getSettings().then(
      (answer) => {
        this.set({ settings: this.withPending(answer), loaded: true });
        this.recheckWith(answer);
      },
      () => this.set({ loaded: true }),
    );
    this.stopEvents = this.port.onSettings((answer) => this.set({ settings: this.withPending(answer) }));
    this.stopEvents.catch(() => undefined);
  }

  // The view goes away: no more broadcasts; a pending save still goes out.
  stop() {
    this.stopped = true;
    this.stopEvents?.then((f) => f()).catch(() => undefined);
  }

  update = (change: SettingsChange) => {
    const current = this.state.settings;
    const next = typeof change === "function" ? change(current) : { ...current, ...change };
    for (const key of Object.keys(next)) {
      if (JSON.stringify(next[key]) !== JSON.stringify(current[key])) this.pending[key] = next[key];
    }
    if (this.timer !== undefined) this.port.clearTimeout(this.timer);
    this.timer = this.port.setTimeout(() => this.saveNow(), SAVE_QUIET_MS);
    this.set({ settings: next });
  };

  saveNow = () => {
    if (this.timer !== undefined) this.port.clearTimeout(this.timer);
    this.timer = undefined;
    const patch = this.pending;
    this.pending = {};
    if (Object.keys(patch).length === 0 || !this.port.inShell) return;
    this.port.saveSettingsPatch(patch).then(
      (answer) => {
        this.set({ settings: this.withPending(answer), savedAt: this.port.now() });
        this.recheckWith(answer);
      },
      // Not resent: the next broadcast or read shows what is really stored.
      (error) => this.port.logError("save_settings_patch", error),
    );
  };

  recheck = () => this.recheckWith(this.state.settings);

  private recheckWith(settings: PageSettings) {
    if (!this.port.inShell) return;
    this.port.checkDevices(settings).then(
      (answer) => this.set({ warnings: warningsOf(answer) }),
      () => undefined,
    );
  }

  private withPending(answer: PageSettings): PageSettings {
    return Object.keys(this.pending).length ? { ...answer, ...this.pending } : answer;
  }

  private set(change: Partial<SettingsState>) {
    if (this.stopped && change.settings === undefined && change.savedAt === undefined) return;
    this.state = { ...this.state, ...change };
    for (const l of [...this.listeners]) l();
  }
}
