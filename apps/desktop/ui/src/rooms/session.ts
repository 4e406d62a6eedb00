// The room the user is in or about to enter, framework-free: room events become a roster and
// captions, the owner's knocks are polled, received room links are decided, rooms are created
// and entered, and the call voice is chosen automatically. `useSala` wraps it for views.
import type { RoomMember } from "../api/records";
import { readEventPayload } from "../state/messages";
import type { EngineStatus, SalaJoin, SessionEvent } from "../state/types";
import {
  applySpeaking,
  applyVoiceState,
  callVoiceStep,
  capText,
  decideSalaLink,
  emptyBook,
  emptyRoster,
  entryFromLink,
  expirePartials,
  hostOutOfMinutes,
  initialCallVoice,
  isApprovalDetail,
  isPhoneRoomId,
  isRoomId,
  parseRoster,
  PARTIAL_SWEEP_MS,
  randomRoomId,
  readSalaLink,
  reduceCaptions,
  rosterOf,
  type CallVoiceAuto,
  type CaptionBook,
  type Roster,
  type RoomStats,
  type SalaEntry,
  type SalaLink,
} from "./model";

export const KNOCK_POLL_MS = 5_000;
export const CALL_VOICE_MS = 500;

type Unsub = () => void;
type Listen<T> = (callback: (payload: T) => void) => Promise<Unsub>;
type Obj = Record<string, unknown>;

export type SalaPort = {
  inShell: boolean;
  newSalaId(): Promise<unknown>;
  takeSalaLinks(): Promise<unknown>;
  setSalaHears(code: string): Promise<unknown>;
  setSalaCallVoice(mode: string): Promise<unknown>;
  onEvent: Listen<{ direction?: unknown; event?: unknown }>;
  onSalaLink: Listen<unknown>;
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  log(level: "info" | "warn" | "error", event: string, message: string, context?: Obj): void;
  random?: () => number;
};

export type RoomsWeb = {
  registerRoom(room: { id: string; visibility: string; active?: boolean; name?: string }): Promise<unknown>;
  listRoomMembers(room: string): Promise<RoomMember[]>;
  decideRoomMember(room: string, userId: string, action: "approve" | "deny"): Promise<unknown>;
};

export type SalaEngine = {
  state: EngineStatus;
  sessions: { room?: SessionEvent };
  salaJoin: SalaJoin | null;
  startSala(join: SalaJoin): Promise<void>;
  leaveSala(): Promise<void>;
  stop(): Promise<void>;
};

export type SalaInputs = {
  engine: SalaEngine;
  mode: "supabase" | "mock";
  signedIn: boolean;
  web: RoomsWeb | null;
  displayName: string;
  openMeeting(room: string): Promise<boolean>;
};

export type SalaJoinRequest = {
  room: string;
  speaks: string;
  hears: string;
  callVoice: string;
  visibility: "private" | "public";
  role: "participant" | "listener";
};

export type SalaModelState = {
  roster: Roster;
  captions: CaptionBook;
  ready: { payer: "host" | "self" } | null;
  stats: RoomStats | null;
  paused: boolean;
  knocks: RoomMember[];
  entry: SalaEntry | null;
  switchTo: SalaLink | null;
  busy: boolean;
  error: string | null;
  waitingSince: number | null;
  inviteOpen: boolean;
  callVoice: CallVoiceAuto | null;
};

const textOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
export const salaOf = (state: EngineStatus): Obj | null =>
  state.sala && typeof state.sala === "object" ? (state.sala as Obj) : null;

export class SalaStore {
  private s: SalaModelState = {
    roster: emptyRoster(),
    captions: emptyBook(),
    ready: null,
    stats: null,
    paused: false,
    knocks: [],
    entry: null,
    switchTo: null,
    busy: false,
    error: null,
    waitingSince: null,
    inviteOpen: false,
    callVoice: null,
  };
  private inputs: SalaInputs | null = null;
  private listeners = new Set<() => void>();
  private stops: Promise<Unsub>[] = [];
  private room: string | null = null;
  private pollKey = "";
  private pollTimer: unknown = undefined;
  private pollGeneration = 0;
  private voiceKey = "";
  private voiceTimer: unknown = undefined;
  private sweepTimer: unknown = undefined;
  private pausedFor = "";
  private alive = true;

  constructor(
    private readonly port: SalaPort,
    private readonly options: { drainLinks: boolean; preview?: boolean },
  ) {}

  get = () => this.s;
  subscribe = (listener: () => void): Unsub => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<SalaModelState>) {
    if (!this.alive) return;
    this.s = { ...this.s, ...patch };
    this.sweep();
    for (const l of [...this.listeners]) l();
  }

  // Canned states for design previews outside the application.
  seed(patch: Partial<SalaModelState>) {
    this.s = { ...this.s, ...patch };
  }

  start() {
    this.alive = true;
    if (!this.port.inShell) return;
    this.stops.push(this.port.onEvent((e) => this.takeEvent(e)));
    if (this.options.drainLinks) {
      this.stops.push(this.port.onSalaLink(() => void this.drainLinks()));
      void this.drainLinks();
    }
    for (const s of this.stops) s.catch(() => undefined);
  }

  stop() {
    this.alive = false;
    for (const s of this.stops) s.then((u) => u()).catch(() => undefined);
    this.stops = [];
    this.stopPoll();
    for (const t of [this.voiceTimer, this.sweepTimer]) if (t !== undefined) this.port.clearInterval(t);
    this.voiceTimer = this.sweepTimer = undefined;
    this.pollKey = this.voiceKey = "";
  }

  // --- inputs ---

  update(inputs: SalaInputs) {
    this.inputs = inputs;
    if (this.options.preview || !this.alive) return;
    const state = inputs.engine.state;
    const sala = salaOf(state);
    const room = typeof sala?.room === "string" ? sala.room : "";
    if (room !== this.room) {
      const first = this.room === null;
      // The room's own events can arrive before the state names the room: what they brought
      // while no room was named belongs to the one now named, not to one that was left.
      const entering = !this.room && room !== "";
      this.room = room;
      if (entering) {
        const roster = parseRoster(sala?.roster);
        this.set({ roster: roster.participants.length ? roster : this.s.roster, knocks: [] });
      } else if (!first || room) {
        this.set({
          roster: parseRoster(sala?.roster),
          captions: emptyBook(),
          stats: null,
          knocks: [],
          ...(room ? {} : { ready: null }),
        });
      }
    }
    this.trackWaiting(sala, inputs.engine.sessions.room);
    this.trackHostMinutes(state, inputs.engine.salaJoin);
    this.trackPoll(sala, room, state.status);
    this.trackCallVoice(sala, room);
  }

  private trackWaiting(sala: Obj | null, session: SessionEvent | undefined) {
    const waiting = sala !== null && session?.state === "connecting" && isApprovalDetail(session.detail);
    if (waiting && this.s.waitingSince === null) this.set({ waitingSince: this.port.now() });
    else if (!waiting && this.s.waitingSince !== null) this.set({ waitingSince: null });
  }

  private trackHostMinutes(state: EngineStatus, join: SalaJoin | null) {
    const payer = this.s.ready?.payer ?? "self";
    const out = state.status === "error" && join !== null && hostOutOfMinutes(state.errorCode, payer);
    const key = out ? `${state.errorCode}|${state.error}` : "";
    if (key && key !== this.pausedFor) {
      this.set({ paused: true });
      this.port.log("info", "sala.paused", "host out of minutes", { code: state.errorCode });
    }
    this.pausedFor = key;
  }

  takeEvent(payload: unknown) {
    const read = this.alive ? readEventPayload(payload) : null;
    if (!read || read.direction !== "room") return;
    const m = read.message;
    switch (m.type) {
      case "ready":
        return this.set({ ready: { payer: m.payer }, paused: false });
      case "roster":
        return this.set({ roster: rosterOf(m) });
      case "speaking":
        return this.set({ roster: applySpeaking(this.s.roster, m) });
      case "voice_state":
        return this.set({ roster: applyVoiceState(this.s.roster, m) });
      case "caption":
      case "caption_tr":
        return this.set({ captions: reduceCaptions(this.s.captions, m, this.port.now()) });
      case "stats":
        return this.set({ stats: { chargedS: m.chargedS } });
      case "error":
        if (m.code !== null && m.stage === null) {
          this.port.log("warn", "sala.ended", m.message ?? m.code, { code: m.code });
        }
    }
  }

  // Partials are swept only while there are any.
  private sweep() {
    const any = Object.keys(this.s.captions.partials).length > 0;
    if (any && this.sweepTimer === undefined && this.port.inShell) {
      this.sweepTimer = this.port.setInterval(() => {
        const captions = expirePartials(this.s.captions, this.port.now());
        if (captions !== this.s.captions) this.set({ captions });
      }, PARTIAL_SWEEP_MS);
    } else if (!any && this.sweepTimer !== undefined) {
      this.port.clearInterval(this.sweepTimer);
      this.sweepTimer = undefined;
    }
  }

  // --- knocks ---

  private trackPoll(sala: Obj | null, room: string, status: string) {
    const key = sala?.owner === true && room && !isPhoneRoomId(room) && status === "running" ? room : "";
    if (key === this.pollKey) return;
    this.stopPoll();
    this.pollKey = key;
    if (!key || !this.port.inShell) return;
    const generation = this.pollGeneration;
    const fetch = () => {
      const web = this.inputs?.web;
      if (!web) return;
      web.listRoomMembers(key).then(
        (members) => {
          if (generation !== this.pollGeneration || !this.alive) return;
          this.set({
            knocks: members
              .filter((m) => m.status === "pending")
              .map((m) => ({ ...m, name: capText(m.name), email: capText(m.email, 120) })),
          });
        },
        () => undefined,
      );
    };
    fetch();
    this.pollTimer = this.port.setInterval(fetch, KNOCK_POLL_MS);
  }

  private stopPoll() {
    this.pollGeneration++;
    if (this.pollTimer !== undefined) this.port.clearInterval(this.pollTimer);
    this.pollTimer = undefined;
  }

  admit = (userId: string) => this.decide(userId, "approve");
  deny = (userId: string) => this.decide(userId, "deny");

  private async decide(userId: string, action: "approve" | "deny") {
    this.set({ knocks: this.s.knocks.filter((k) => k.userId !== userId) });
    const room = this.room;
    const web = this.inputs?.web;
    if (!room || !web) return;
    try {
      await web.decideRoomMember(room, userId, action);
    } catch (e) {
      this.port.log("warn", "sala.decide_failed", textOf(e), { action });
    }
  }

  // --- automatic call voice ---

  private trackCallVoice(sala: Obj | null, room: string) {
    const key = sala?.callVoiceAuto === true ? room || "-" : "";
    if (key === this.voiceKey) return;
    this.voiceKey = key;
    if (this.voiceTimer !== undefined) this.port.clearInterval(this.voiceTimer);
    this.voiceTimer = undefined;
    if (!key) {
      if (this.s.callVoice) this.set({ callVoice: null });
      return;
    }
    this.set({ callVoice: initialCallVoice(this.port.now()) });
    if (this.port.inShell) this.voiceTimer = this.port.setInterval(() => this.voiceTick(), CALL_VOICE_MS);
  }

  private voiceTick() {
    const sala = this.inputs ? salaOf(this.inputs.engine.state) : null;
    if (!sala || !this.s.callVoice) return;
    const next = callVoiceStep(this.s.callVoice, {
      now: this.port.now(),
      callSpeech: sala.callSpeech === true,
      someoneSpeaking: this.s.roster.participants.some((p) => p.speaking),
      roomVoicePlaying: sala.roomVoicePlaying === true,
    });
    this.set({ callVoice: next });
    if (next.mode === sala.callVoice) return;
    this.port.setSalaCallVoice(next.mode).then(
      (ok) => ok === true && this.port.log("info", "sala.call_voice", next.mode, { reason: next.reason }),
      () => undefined,
    );
  }

  // --- links ---

  private running() {
    const status = this.inputs?.engine.state.status;
    return status === "running" || status === "starting";
  }

  private currentRoom() {
    const join = this.inputs?.engine.salaJoin;
    if (join && typeof join.room === "string" && join.room) return join.room;
    return this.room ?? "";
  }

  async drainLinks() {
    const links = await this.port.takeSalaLinks().catch(() => null);
    if (!Array.isArray(links) || links.length === 0 || !this.alive) return;
    const link = readSalaLink(links[links.length - 1]);
    if (!link) return;
    this.set({ error: null });
    const signedIn = this.inputs?.mode === "mock" || this.inputs?.signedIn === true;
    const action = decideSalaLink(link, { running: this.running(), currentRoom: this.currentRoom(), signedIn });
    this.port.log("info", "sala.link", action, { go: link.go });
    if (action === "meeting") {
      this.set({ switchTo: null });
      await this.inputs?.openMeeting(link.room).catch(() => false);
    } else if (action === "ask") {
      this.set({ entry: null, switchTo: link });
    } else if (action === "open") {
      this.set({ switchTo: null, entry: entryFromLink(link) });
    }
  }

  confirmSwitch = async () => {
    const link = this.s.switchTo;
    if (!link) return;
    this.set({ switchTo: null });
    const signedIn = this.inputs?.mode === "mock" || this.inputs?.signedIn === true;
    if (link.go && signedIn) {
      await this.inputs?.openMeeting(link.room).catch(() => false);
      return;
    }
    if (this.running() && this.inputs) {
      await (this.inputs.engine.salaJoin ? this.inputs.engine.leaveSala() : this.inputs.engine.stop()).catch(
        () => undefined,
      );
    }
    this.set({ entry: entryFromLink(link) });
  };

  cancelSwitch = () => this.set({ switchTo: null });

  // --- entering ---

  openEntry = (params: Partial<SalaEntry> = {}) =>
    this.set({
      error: null,
      entry: {
        kind: params.kind ?? "call",
        mode: params.mode ?? "create",
        room: params.room ?? "",
        hear: params.hear ?? "",
        speak: params.speak ?? "",
        invalid: params.invalid === true,
      },
    });

  closeEntry = () => this.set({ entry: null });

  private joinOf(request: SalaJoinRequest, owner: boolean): SalaJoin {
    const { room, speaks, hears, role, callVoice } = request;
    return { room, speaks, hears, displayName: this.inputs?.displayName ?? "", role, callVoice, owner };
  }

  enter = async (request: SalaJoinRequest) => {
    if (!isRoomId(request.room)) {
      this.set({ error: "invalid_room" });
      return;
    }
    this.set({ busy: true, error: null, paused: false });
    try {
      await this.inputs?.engine.startSala(this.joinOf(request, false));
      this.set({ entry: null });
    } finally {
      this.set({ busy: false });
    }
  };

  create = async (request: SalaJoinRequest) => {
    this.set({ busy: true, error: null });
    try {
      const given = this.port.inShell ? await this.port.newSalaId() : randomRoomId(this.port.random);
      if (typeof given !== "string" || !isRoomId(given)) throw new Error("invalid room id");
      const id = given;
      const web = this.inputs?.web;
      if (!web && this.inputs?.mode !== "mock") throw new Error("not signed in");
      const name = this.inputs?.displayName ?? "";
      await web?.registerRoom({ id, visibility: request.visibility, active: true, ...(name ? { name } : {}) });
      this.set({ paused: false });
      await this.inputs?.engine.startSala(this.joinOf({ ...request, room: id }, true));
      this.set({ entry: null });
    } catch (e) {
      this.set({ error: textOf(e) });
      this.port.log("error", "sala.create_failed", textOf(e));
    } finally {
      this.set({ busy: false });
    }
  };

  setHears = async (code: string) => {
    const sala = this.inputs ? salaOf(this.inputs.engine.state) : null;
    if (!this.port.inShell || !sala || code === sala.hears) return;
    try {
      await this.port.setSalaHears(code);
      this.port.log("info", "sala.hears", code);
    } catch (e) {
      this.port.log("warn", "sala.hears_failed", textOf(e));
    }
  };

  leave = async () => {
    this.set({ knocks: [] });
    await this.inputs?.engine.leaveSala();
  };

  dismissPaused = () => this.set({ paused: false });
  setInviteOpen = (open: boolean) => this.set({ inviteOpen: open });
}
