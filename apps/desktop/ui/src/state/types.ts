// The engine as pages see it: the native status record, the per-direction session records
// and what the engine model derives from the server's events.

export type EngineStatusName = "idle" | "starting" | "running" | "stopping" | "error" | (string & {});

export type MicIssue = { kind: "unavailable" | "silent" | "fallback"; device: string; wanted?: string };

export type EngineStatus = {
  status: EngineStatusName;
  error: string;
  errorCode: string;
  warnings: string[];
  wiring: string[];
  micLevel: number;
  callLevel: number;
  micRms: number;
  micSilent: boolean;
  micDb: number;
  micPeakDb: number;
  micClip: boolean;
  micVoice: boolean;
  alert: unknown;
  defaultInput: string;
  defaultOutput: string;
  micInUse: string;
  phonesInUse: string;
  cableInUse: string;
  outBufferedS: number;
  inBufferedS: number;
  outSentS: number;
  inSentS: number;
  outMutedS: number;
  inMutedS: number;
  droppedFrames: number;
  underruns: number;
  pttEnabled: boolean;
  pttActive: boolean;
  heldS: number;
  micMuted: boolean;
  micMutedS: number;
  room: string;
  listeners: number;
  sala: ({ participantId?: string } & Record<string, unknown>) | null;
  passthrough: boolean;
  echoCancel: boolean;
  echoRemovedDb: number;
  speakerEcho: boolean;
  micQuality: unknown;
  micPoor: boolean;
  micIssue?: MicIssue;
  [key: string]: unknown;
};

export type Direction = "out" | "in";
export type SessionDirection = Direction | "room";

export type SessionEvent = {
  direction: SessionDirection;
  state: string;
  detail?: string;
  src?: string;
  dst?: string;
  voice?: string;
  engines?: Record<string, unknown>;
  stage?: string;
  [key: string]: unknown;
};

export type Sentence = {
  key: string;
  direction: Direction;
  seq: number;
  src: string;
  dst: string;
  reason: string;
  latency: Record<string, number>;
  spoken: boolean;
  at: number;
  srcLang?: string;
  mtPending: boolean;
  voiceAt?: number;
  voiceUntil?: number;
};

export type PartialLine = { text: string; changedAt: number };

export type EngineStage = "connecting" | "text_ready" | "ready";
export type EngineReadiness = "starting" | "ready" | "down";
export type Readiness = {
  known: boolean;
  stage: EngineStage;
  stt: EngineReadiness;
  mt: EngineReadiness;
  voice: EngineReadiness;
};

export type SpeakerFilter = { shown: boolean; on: boolean; enrolled: boolean; mode: "off" | "log" | "drop" };

export type RoomRoster = {
  listeners: number;
  langs: string[];
  names: { name: string; lang: string }[];
  visibility: "private" | "public" | "";
};

export type LiveLine = {
  key: string;
  self: boolean;
  name: string;
  srcLang: string;
  text: string;
  closing: boolean;
};

export type SalaJoin = Record<string, unknown>;

export type EngineView = {
  state: EngineStatus;
  sessions: Partial<Record<SessionDirection, SessionEvent>>;
  sentences: Sentence[];
  partials: Record<Direction, PartialLine>;
  ttsChars: Record<Direction, number>;
  logs: string[];
  lastError: string;
  ptt: { latched: boolean; tail: boolean };
  room: RoomRoster;
  voice: "ready" | "warming";
  readiness: Readiness;
  voicePrep: boolean;
  speakerFilter: SpeakerFilter | null;
  voiceUnrecognized: boolean;
  langSuggest: string;
  salaJoin: SalaJoin | null;
  live: LiveLine | null;
};

// What `useEngineFull` answers: the view and its operations.
export type EngineModel = EngineView & {
  start(): Promise<void>;
  startSala(join: SalaJoin): Promise<void>;
  stop(): Promise<void>;
  leaveSala(): Promise<void>;
  toggle(): Promise<void>;
  restart(): Promise<void>;
  clearLog(): void;
  dismissLangSuggest(): void;
};

// What the view says while captions flow: the lines being heard and said, and the log.
export type CaptionField = "sentences" | "partials" | "live" | "logs" | "ttsChars";
// The engine without its captions, for views that must not render again ten times a second.
export type EngineShell = Omit<EngineModel, CaptionField>;
// The whole view on demand, for the parts of such a view that do show captions.
export type EngineSource = { subscribe(listener: () => void): () => void; getView(): EngineView };

export type EnginePhase = "off" | "live" | "connecting" | "voice";
export type ReadinessStep = { name: "stt" | "mt" | "voice"; state: "ready" | "down" | "wait" };
