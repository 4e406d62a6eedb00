// The page's model of the translation engine: mirrors the native status, turns the server's
// events into sentences, live lines and readiness, and starts or stops a run. Framework-free:
// `useEngineShell` wraps it for views, tests drive it through its port in virtual time.
import { deriveLive, LIVE_CLOSING_MS, type PartialLines } from "./live";
import { applyReadiness, applyServerEvent } from "./events";
import { readEventPayload, readinessChangeOf, voiceReadyOf } from "./messages";
import type { CaptionField, EngineStatus, EngineView, LiveLine, SalaJoin, SessionEvent } from "./types";

// The program pushes every change of the engine's state; a shown page reads it this often
// during a run only in case a push was lost, and skips what did not change.
export const FALLBACK_POLL_MS = 5000;
export const RESTART_PAUSE_MS = 600;
export const MAX_LOGS = 80;

type Unsubscribe = () => void;
type Listen<T> = (callback: (payload: T) => void) => Promise<Unsubscribe>;

export type EnginePort = {
  inShell: boolean;
  getState(): Promise<EngineStatus>;
  startTranslation(): Promise<EngineStatus>;
  stopTranslation(): Promise<EngineStatus>;
  startSala(join: SalaJoin): Promise<EngineStatus>;
  onState: Listen<Partial<EngineStatus>>;
  onSession: Listen<SessionEvent>;
  onEvent: Listen<{ direction?: unknown; event?: unknown }>;
  onLog: Listen<unknown>;
  onAlert: Listen<unknown>;
  onPtt: Listen<{ latched?: unknown; releaseMs?: unknown } | null>;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  // Whether the page is on screen, and its changes; a port without them counts as shown.
  visible?(): boolean;
  onVisible?(callback: (visible: boolean) => void): Unsubscribe;
};

export function defaultEngineStatus(): EngineStatus {
  return {
    status: "idle",
    error: "",
    errorCode: "",
    warnings: [],
    wiring: [],
    micLevel: 0,
    callLevel: 0,
    micRms: 0,
    micSilent: false,
    micDb: -90,
    micPeakDb: -90,
    micClip: false,
    micVoice: false,
    alert: null,
    defaultInput: "",
    defaultOutput: "",
    micInUse: "",
    phonesInUse: "",
    cableInUse: "",
    outBufferedS: 0,
    inBufferedS: 0,
    outSentS: 0,
    inSentS: 0,
    outMutedS: 0,
    inMutedS: 0,
    droppedFrames: 0,
    underruns: 0,
    pttEnabled: false,
    pttActive: false,
    heldS: 0,
    micMuted: false,
    micMutedS: 0,
    room: "",
    listeners: 0,
    sala: null,
    passthrough: false,
    echoCancel: false,
    echoRemovedDb: 0,
    speakerEcho: false,
    micQuality: null,
    micPoor: false,
  };
}

export const defaultReadiness = () =>
  ({ known: false, stage: "connecting", stt: "starting", mt: "starting", voice: "starting" }) as const;

const emptyPartials = (): PartialLines => ({ out: { text: "", changedAt: 0 }, in: { text: "", changedAt: 0 } });
const emptyRoom = () => ({ listeners: 0, langs: [], names: [], visibility: "" }) as EngineView["room"];

export function initialEngineView(): EngineView {
  return {
    state: defaultEngineStatus(),
    sessions: {},
    sentences: [],
    partials: emptyPartials(),
    ttsChars: { out: 0, in: 0 },
    logs: [],
    lastError: "",
    ptt: { latched: false, tail: false },
    room: emptyRoom(),
    voice: "ready",
    readiness: { ...defaultReadiness() },
    voicePrep: false,
    speakerFilter: null,
    voiceUnrecognized: false,
    langSuggest: "",
    salaJoin: null,
    live: null,
  };
}

const KNOWN_ERROR_CODES = new Set([
  "no_minutes",
  "no_server",
  "not_configured",
  "unauthorized",
  "auth_required",
  "room_in_use",
  "billing_unavailable",
  "org_blocked",
]);

// A known code shows its translated text; anything else the native text.
export function engineErrorText(code: string, text: string, translate: (key: string) => string): string {
  return KNOWN_ERROR_CODES.has(code) ? translate(`engine.error.${code}`) : text;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

function sameStatus(a: EngineStatus, b: EngineStatus): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => k in b && sameValue(a[k], b[k]));
}

// Figures that grow all through a run; only the settings' status figures and the minutes left
// show them.
export const RUN_FIGURES = [
  "outBufferedS",
  "inBufferedS",
  "outSentS",
  "inSentS",
  "outMutedS",
  "inMutedS",
  "droppedFrames",
  "underruns",
  "heldS",
  "micMutedS",
] as const satisfies readonly (keyof EngineStatus)[];
const FIGURES = new Set<string>(RUN_FIGURES);

function sameBesideFigures(a: EngineStatus, b: EngineStatus): boolean {
  if (a === b) return true;
  const keys = Object.keys(a);
  return (
    keys.length === Object.keys(b).length && keys.every((k) => FIGURES.has(k) || (k in b && sameValue(a[k], b[k])))
  );
}

// The line as it stood when nothing in it changed, so that views can skip it by identity.
function sameLine(next: LiveLine | null, prev: LiveLine | null): LiveLine | null {
  if (!next || !prev) return next;
  const same = (Object.keys(next) as (keyof LiveLine)[]).every((k) => next[k] === prev[k]);
  return same && Object.keys(prev).length === Object.keys(next).length ? prev : next;
}

function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e);
}

function clock(ms: number): string {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

function alertLine(payload: unknown): string {
  const text =
    typeof payload === "string"
      ? payload
      : payload && typeof payload === "object"
        ? ((payload as { message?: unknown; text?: unknown }).message ?? (payload as { text?: unknown }).text)
        : undefined;
  return typeof text === "string" && text !== "" ? `alerta: ${text}` : "alerta encerrado";
}

export class EngineStore {
  private view: EngineView = initialEngineView();
  private listeners = new Set<() => void>();
  private stops: Promise<Unsubscribe>[] = [];
  private poll: unknown = undefined;
  private liveTimer: unknown = undefined;
  private tailTimer: unknown = undefined;
  private join: SalaJoin | null = null;
  private suggested = new Set<string>();
  private alive = true;
  private shown = true;
  private stopVisible: Unsubscribe | undefined = undefined;
  // Counts the statuses pushed by the native side; a read asked before the latest one is older
  // than what the view already shows.
  private pushed = 0;

  constructor(
    private readonly port: EnginePort,
    private readonly translate: (key: string) => string = (k) => k,
  ) {}

  getView = (): EngineView => this.view;

  // The view without its caption fields: the same object until another field changes. Its
  // status stays the one it holds while only the run's figures move (every read in a run
  // brings new ones): whoever shows them follows the whole view.
  private shell: Omit<EngineView, CaptionField> | null = null;
  getShellView = (): Omit<EngineView, CaptionField> => {
    const v = this.view;
    const kept = this.shell;
    const state = kept && sameBesideFigures(kept.state, v.state) ? kept.state : v.state;
    const same = (k: keyof Omit<EngineView, CaptionField>) => (k === "state" ? state : v[k]) === kept?.[k];
    if (kept && (Object.keys(kept) as (keyof typeof kept)[]).every(same)) return kept;
    const { sentences: _s, partials: _p, live: _l, logs: _g, ttsChars: _t, ...rest } = v;
    this.shell = { ...rest, state };
    return this.shell;
  };

  subscribe = (listener: () => void): Unsubscribe => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  start() {
    // A view mounted again (React's strict mode does so at once) takes events again.
    this.alive = true;
    if (!this.port.inShell) return;
    const p = this.port;
    this.stops = [
      p.onState((s) => {
        this.pushed++;
        this.takeStatus(s);
        // A push is as fresh as a read: the fallback waits its whole period after it.
        this.rearmPoll();
      }),
      p.onSession((s) => this.takeSession(s)),
      p.onEvent((e) => this.takeEvent(e)),
      p.onLog((text) => this.log(typeof text === "string" ? text : JSON.stringify(text))),
      p.onAlert((a) => this.log(alertLine(a))),
      p.onPtt((e) => this.takePtt(e)),
    ];
    for (const s of this.stops) s.catch(() => undefined);
    // The first read waits for the listeners: a status pushed before them would be lost.
    Promise.allSettled(this.stops).then(() => this.alive && this.refresh());
    this.shown = p.visible?.() ?? true;
    this.stopVisible = p.onVisible?.((visible) => {
      const appeared = visible && !this.shown;
      this.shown = visible;
      // What changed while hidden without a push (levels, buffers) is read as it shows.
      if (appeared && this.alive) this.refresh();
      this.syncPoll();
    });
    this.syncPoll();
  }

  stop() {
    this.alive = false;
    for (const s of this.stops) s.then((f) => f()).catch(() => undefined);
    this.stops = [];
    this.stopVisible?.();
    this.stopVisible = undefined;
    for (const t of [this.liveTimer, this.tailTimer]) if (t !== undefined) this.port.clearTimeout(t);
    if (this.poll !== undefined) this.port.clearInterval(this.poll);
    this.poll = undefined;
  }

  // The fallback poll is armed only while a run is under way: an idle page then wakes for
  // nothing. "stopping" too: a stop's answer may land after the final pushed phase. A page
  // off screen does not poll at all: it still takes every push.
  private syncPoll() {
    const status = this.view.state.status;
    const wanted =
      this.alive &&
      this.shown &&
      this.port.inShell &&
      (status === "running" || status === "starting" || status === "stopping");
    if (wanted && this.poll === undefined) {
      this.poll = this.port.setInterval(() => this.refresh(), FALLBACK_POLL_MS);
    } else if (!wanted && this.poll !== undefined) {
      this.port.clearInterval(this.poll);
      this.poll = undefined;
    }
  }

  private rearmPoll() {
    if (this.poll === undefined) return;
    this.port.clearInterval(this.poll);
    this.poll = undefined;
    this.syncPoll();
  }

  // --- operations ---

  startEngine = async (): Promise<void> => {
    if (this.join) return this.startSala(this.join);
    this.set({ lastError: "" });
    await this.call(this.port.startTranslation(), "não foi possível ligar: ");
  };

  startSala = async (join: SalaJoin): Promise<void> => {
    this.join = join;
    this.set({ salaJoin: join, lastError: "" });
    await this.call(this.port.startSala(join), "não foi possível entrar na Sala: ");
  };

  stopEngine = async (): Promise<void> => {
    await this.call(this.port.stopTranslation(), undefined);
  };

  leaveSala = async (): Promise<void> => {
    this.join = null;
    this.set({ salaJoin: null });
    await this.stopEngine();
  };

  toggle = async (): Promise<void> => {
    const status = this.view.state.status;
    if (status === "running" || status === "starting") return this.join ? this.leaveSala() : this.stopEngine();
    this.join = null;
    this.set({ salaJoin: null });
    return this.startEngine();
  };

  restart = async (): Promise<void> => {
    await this.stopEngine();
    await new Promise<void>((resolve) => this.port.setTimeout(resolve, RESTART_PAUSE_MS));
    await this.startEngine();
  };

  clearLog = () => this.set({ logs: [] });
  dismissLangSuggest = () => this.set({ langSuggest: "" });

  // --- inputs ---

  private refresh() {
    const asked = this.pushed;
    this.port.getState().then(
      (s) => asked === this.pushed && this.takeStatus(s),
      () => undefined,
    );
  }

  private async call(pending: Promise<EngineStatus>, failurePrefix: string | undefined) {
    // The answer travels apart from the pushed phases: one pushed meanwhile is at least as new.
    const asked = this.pushed;
    try {
      const status = await pending;
      if (asked === this.pushed) this.takeStatus(status);
    } catch (e) {
      if (failurePrefix === undefined || !this.alive) return;
      const text = errorText(e);
      this.set({ lastError: text });
      this.log(failurePrefix + text);
    }
  }

  takeStatus(payload: Partial<EngineStatus> | null | undefined) {
    if (!this.alive || !payload || typeof payload !== "object") return;
    const state = { ...defaultEngineStatus(), ...payload } as EngineStatus;
    const next: Partial<EngineView> = { state };
    if (state.status === "error" && (state.error || state.errorCode)) {
      next.lastError = engineErrorText(state.errorCode, state.error, this.translate);
    }
    if (state.status === "starting" || state.status === "idle") {
      Object.assign(next, { readiness: { ...defaultReadiness() }, voicePrep: false, voiceUnrecognized: false });
    }
    if (state.status === "idle") {
      Object.assign(next, {
        speakerFilter: null,
        sessions: {},
        ptt: { latched: false, tail: false },
        room: emptyRoom(),
        voice: "ready",
      });
    }
    // Only a run that begins starts clean: pushes and reads repeat "running" all along.
    if (state.status === "running" && this.view.state.status !== "running") {
      Object.assign(next, { lastError: "", partials: emptyPartials(), ttsChars: { out: 0, in: 0 } });
    }
    // A push or read that brings nothing new wakes no view: each would otherwise re-render
    // every subscriber for an unchanged status.
    if (Object.keys(next).length === 1 && sameStatus(state, this.view.state)) return;
    this.set(next);
  }

  takeSession(session: SessionEvent) {
    if (!this.alive || !session || typeof session !== "object") return;
    const dir = session.direction;
    if (dir !== "out" && dir !== "in" && dir !== "room") return;
    const next: Partial<EngineView> = { sessions: { ...this.view.sessions, [dir]: session } };
    if (session.state === "ready") {
      next.voice = voiceReadyOf(session) ?? "ready";
      // A session reports its stage and engines; a single engine's change comes as a message.
      const { stage, engines } = session as unknown as Record<string, unknown>;
      if (dir !== "room") next.readiness = applyReadiness(this.view.readiness, readinessChangeOf({ stage, engines }));
      const pair = [session.src, session.dst].filter((x) => typeof x === "string" && x).join("→");
      const voice = typeof session.voice === "string" && session.voice ? ` voz=${session.voice}` : "";
      this.set(next);
      this.log(`[${dir}] conectado ${pair}${voice}`);
      return;
    }
    this.set(next);
    if (session.state === "error" || session.state === "reconnecting") {
      this.log(`[${dir}] ${session.state}: ${session.detail ?? ""}`);
    }
  }

  takeEvent(payload: unknown) {
    const read = this.alive ? readEventPayload(payload) : null;
    const dir = read?.direction;
    if (!read || (dir !== "out" && dir !== "in" && dir !== "room")) return;
    const now = this.port.now();
    const update = applyServerEvent(this.view, dir, read.message, now, this.suggested);
    // One change for the event and its log lines: each notify re-renders every view.
    if (update.logs.length) update.view.logs = this.logged(update.logs);
    this.set(update.view);
  }

  takePtt(payload: { latched?: unknown; releaseMs?: unknown } | null) {
    if (!this.alive) return;
    if (this.tailTimer !== undefined) this.port.clearTimeout(this.tailTimer);
    this.tailTimer = undefined;
    if (payload?.latched === true) return this.set({ ptt: { latched: true, tail: false } });
    const releaseMs = typeof payload?.releaseMs === "number" ? payload.releaseMs : 0;
    this.set({ ptt: { latched: false, tail: releaseMs > 0 } });
    if (releaseMs > 0) {
      this.tailTimer = this.port.setTimeout(() => {
        this.tailTimer = undefined;
        this.set({ ptt: { latched: false, tail: false } });
      }, releaseMs);
    }
  }

  private log(text: string) {
    if (!this.alive) return;
    this.set({ logs: this.logged([text]) });
  }

  // The log with `texts` added, newest first.
  private logged(texts: string[]): string[] {
    const at = clock(this.port.now());
    return [...texts.map((t) => `${at} ${t}`).reverse(), ...this.view.logs].slice(0, MAX_LOGS);
  }

  // Every change recomputes the live line; a young partial gets one more look when it is
  // old enough to be closing.
  private set(change: Partial<EngineView>) {
    const merged = { ...this.view, ...change };
    const now = this.port.now();
    merged.live = sameLine(deriveLive(merged, this.port.inShell, now), this.view.live);
    this.view = merged;
    this.syncPoll();
    this.scheduleLive(now);
    for (const l of [...this.listeners]) l();
  }

  private scheduleLive(now: number) {
    if (this.liveTimer !== undefined) this.port.clearTimeout(this.liveTimer);
    this.liveTimer = undefined;
    const live = this.view.live;
    if (!this.port.inShell || !live || live.closing) return;
    const changedAt = this.view.partials[live.self ? "out" : "in"].changedAt;
    const wait = changedAt + LIVE_CLOSING_MS + 20 - now;
    this.liveTimer = this.port.setTimeout(
      () => {
        this.liveTimer = undefined;
        this.set({});
      },
      Math.max(0, wait),
    );
  }
}
