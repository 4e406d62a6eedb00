// The voice recorder's model: the page's own microphone and media recorder, the reading
// follower fed from an analyser, the local and server verdicts, and saving the voice. Kept
// free of React so its stages can be driven with a test's clock and devices.
import type { PreparedRecording } from "../api/records";
import type { Voice } from "../api/voice";
import { SUPPORTED_LANGS } from "../i18n/speechLangs";
import { translate } from "../i18n/translate";
import { levelSample, type LevelSample } from "../kit/meter";
import type { VoiceSession } from "./account";
import { ReadingFollower } from "./follower";
import { parseServerQuality, type RecordingQuality } from "./quality";
import { readingScript } from "./scripts";

export type RecorderStage = "idle" | "recording" | "analyzing" | "recorded" | "upload" | "clone" | "done";

export const MIN_RECORDING_S = 30;
export const MAX_RECORDING_S = 60;
const RECORDER_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/ogg;codecs=opus"];

export function pickRecorderMime(supported: (type: string) => boolean): string {
  return RECORDER_TYPES.find((t) => supported(t)) ?? "";
}

export function scriptLanguage(code: string): string {
  return SUPPORTED_LANGS.includes(code) ? code : "pt";
}

export type RecorderState = {
  stage: RecorderStage;
  elapsed: number;
  level: LevelSample | null;
  error: string | null;
  stepUp: boolean;
  blob: Blob | null;
  url: string | null;
  name: string;
  prepared: PreparedRecording | null;
  quality: RecordingQuality | null;
  finished: boolean;
};

// What the recorder needs of the page; a test hands its own.
export type Capture = { stop(): void; read(): { rms: number; peak: number } };
export type Recording = { stop(): void; type: string };
export type RecorderDeps = {
  session: Pick<VoiceSession, "prepareVoice" | "cloneVoice" | "discardRecording" | "verifyMfa">;
  supported: () => boolean;
  openMic: () => Promise<Capture>;
  record: (capture: Capture, onData: (piece: Blob) => void, onStop: () => void) => Recording;
  analyse: (blob: Blob) => Promise<RecordingQuality | null>;
  now: () => number;
  every: (ms: number, tick: () => void) => () => void;
  makeUrl: (blob: Blob) => string;
  freeUrl: (url: string) => void;
  today: () => string;
};

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class RecorderModel {
  private state: RecorderState = {
    stage: "idle",
    elapsed: 0,
    level: null,
    error: null,
    stepUp: false,
    blob: null,
    url: null,
    name: "",
    prepared: null,
    quality: null,
    finished: false,
  };
  private readonly listeners = new Set<() => void>();
  follower: ReadingFollower | null = null;
  private capture: Capture | null = null;
  private recording: Recording | null = null;
  private pieces: Blob[] = [];
  private recordedType = "";
  private timers: (() => void)[] = [];
  private startedAt = 0;
  private lastRead = 0;
  // Bumped by every new recording and by leaving: a late analysis of an older one is dropped.
  private take = 0;
  private closed = false;

  constructor(
    private readonly deps: RecorderDeps,
    public lang: string,
  ) {}

  get = () => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  private set(patch: Partial<RecorderState>) {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((l) => l());
  }

  get script(): string {
    return readingScript(scriptLanguage(this.lang));
  }

  setName = (name: string) => this.set({ name: name.slice(0, 60) });

  start = async () => {
    const { stage } = this.state;
    if (stage !== "idle" && stage !== "done") return;
    this.take++;
    this.forgetRecording();
    this.set({ error: null, prepared: null, quality: null, finished: false, elapsed: 0, stage: "idle" });
    this.follower = new ReadingFollower(this.script, scriptLanguage(this.lang));
    if (!this.deps.supported()) return this.set({ error: translate("recorder.unsupported") });
    const take = this.take;
    let capture: Capture;
    try {
      capture = await this.deps.openMic();
    } catch {
      return this.set({ error: translate("recorder.micDenied") });
    }
    if (take !== this.take || this.closed) return capture.stop();
    this.pieces = [];
    try {
      this.recording = this.deps.record(
        capture,
        (piece) => this.pieces.push(piece),
        () => void this.finish(take),
      );
    } catch {
      // An engine that refuses to record must not be left holding the microphone.
      capture.stop();
      return this.set({ error: translate("recorder.unsupported") });
    }
    this.capture = capture;
    this.startedAt = this.lastRead = this.deps.now();
    this.recordedType = this.recording.type;
    this.set({ stage: "recording" });
    this.timers.push(this.deps.every(50, this.readLevel));
    this.timers.push(this.deps.every(100, this.tick));
  };

  private readLevel = () => {
    const capture = this.capture;
    if (!capture) return;
    const now = this.deps.now();
    const { rms, peak } = capture.read();
    const level = levelSample(rms, peak);
    this.follower?.feed(level.levelDb, now - this.lastRead);
    this.lastRead = now;
    this.set({ level });
  };

  private tick = () => {
    const elapsed = (this.deps.now() - this.startedAt) / 1000;
    this.set({ elapsed: Math.min(elapsed, MAX_RECORDING_S), finished: !!this.follower?.done });
    if (elapsed >= MAX_RECORDING_S) this.stop();
  };

  // Ends the capture; the recording's own stop event carries on with the analysis.
  stop = () => {
    if (this.state.stage !== "recording" || !this.recording) return;
    const recording = this.recording;
    this.recording = null;
    this.set({ elapsed: Math.min((this.deps.now() - this.startedAt) / 1000, MAX_RECORDING_S) });
    this.releaseMic();
    recording.stop();
  };

  private releaseMic() {
    this.timers.splice(0).forEach((cancel) => cancel());
    this.capture?.stop();
    this.capture = null;
    this.set({ level: null });
  }

  private async finish(take: number) {
    if (take !== this.take) return;
    this.releaseMic();
    const type = this.pieces[0]?.type || this.recordedType || "audio/webm";
    const blob = new Blob(this.pieces, { type });
    this.pieces = [];
    const durationS = this.state.elapsed;
    const url = this.deps.makeUrl(blob);
    this.set({ stage: "analyzing", blob, url });
    const language = scriptLanguage(this.lang);
    const [local, prepared] = await Promise.all([
      this.deps.analyse(blob).catch(() => null),
      durationS >= MIN_RECORDING_S
        ? this.deps.session.prepareVoice({ file: blob, language, durationS: Math.round(durationS * 10) / 10 })
        : Promise.resolve(null),
    ]);
    if (take !== this.take) {
      if (prepared) void this.deps.session.discardRecording(prepared.recordingId);
      return;
    }
    const server = prepared ? parseServerQuality(prepared.quality) : null;
    this.set({ prepared, quality: server ?? local, stage: "recorded" });
  }

  save = async () => {
    const { stage, blob, prepared, elapsed } = this.state;
    if (stage !== "recorded" || !blob || elapsed < MIN_RECORDING_S) return;
    this.set({ stage: prepared ? "clone" : "upload", error: null });
    const name = this.state.name.trim() || translate("recorder.defaultName", { date: this.deps.today() });
    try {
      const voice: Voice = await this.deps.session.cloneVoice(
        {
          file: blob,
          name,
          language: scriptLanguage(this.lang),
          durationS: Math.round(elapsed * 10) / 10,
          recordingId: prepared?.recordingId ?? null,
        },
        (s) => this.set({ stage: s }),
      );
      this.set({ prepared: null, stage: "done" });
      return voice;
    } catch (e) {
      const text = message(e);
      if (text === "step_up_required") return this.set({ stepUp: true, stage: "recorded" });
      this.set({ error: text, stage: "recorded" });
    }
  };

  // The authenticator code of the step-up box: an error text, or nothing and the save again.
  verify = async (code: string): Promise<string | null> => {
    try {
      await this.deps.session.verifyMfa(code);
    } catch {
      return translate("mfa.err.code");
    }
    this.set({ stepUp: false });
    void this.save();
    return null;
  };

  rerecord = () => {
    this.take++;
    this.releaseMic();
    this.recording = null;
    this.forgetRecording();
    this.set({ stage: "idle", elapsed: 0, error: null, quality: null, finished: false, stepUp: false });
  };

  private forgetRecording() {
    const { prepared, url } = this.state;
    if (prepared) void this.deps.session.discardRecording(prepared.recordingId);
    if (url) this.deps.freeUrl(url);
    this.set({ prepared: null, url: null, blob: null });
  }

  // Shown (again, as a development build remounts every view once).
  attach = () => {
    this.closed = false;
    return this.close;
  };

  // Leaving: the microphone goes, an unsaved prepared recording is discarded.
  close = () => {
    this.closed = true;
    this.take++;
    const recording = this.recording;
    this.recording = null;
    this.releaseMic();
    recording?.stop();
    this.forgetRecording();
  };
}
