// What the calibration recorder needs of the account to turn its recording into a voice. The
// app context provides these as it grows its voice operations; until one is there the recorder
// still records and reviews, and saving says it failed.
import type { RecordingQuality } from "../../kit";

export type PreparedRecording = {
  recordingId: string;
  cleaned: boolean;
  quality: RecordingQuality | null;
  afterUrl: string | null;
};

export type VoiceBackend = {
  prepareVoice(sample: { file: Blob; language: string; durationS: number }): Promise<PreparedRecording | null>;
  discardRecording(id: string): Promise<void>;
  cloneVoice(sample: {
    file: Blob;
    name: string;
    language: string;
    durationS: number;
    recordingId?: string;
  }): Promise<unknown>;
  enrollSpeaker(sample: { file: Blob; device: string; durationS: number; source: string }): Promise<string>;
  verifyMfa(code: string): Promise<void>;
  chooseOwnVoice(): void;
};

const ISSUES = new Set(["noisy", "echo", "clipping", "too_quiet", "too_short"]);

// The web application's quality answer: {grade, issues}; anything else reads as none.
export function qualityOf(value: unknown): RecordingQuality | null {
  const v = value as { grade?: unknown; issues?: unknown } | null;
  if (!v || (v.grade !== "good" && v.grade !== "fair" && v.grade !== "poor")) return null;
  const issues = Array.isArray(v.issues)
    ? v.issues.filter((i): i is RecordingQuality["issues"][number] => ISSUES.has(i))
    : [];
  return { grade: v.grade, issues };
}

type Operations = Record<string, unknown>;
const isFn = (x: unknown): x is (...args: never[]) => unknown => typeof x === "function";

// The recorder's backend out of the app context's operations, when it has the ones needed.
export function voiceBackendOf(
  web: Operations | null | undefined,
  session: { verifyMfa(code: string): Promise<void>; setVoiceChoice(choice: "own"): void },
): VoiceBackend | null {
  if (!web || !isFn(web.prepareVoice) || !isFn(web.cloneVoice) || !isFn(web.enrollSpeaker)) return null;
  const call = (name: string, ...args: unknown[]) => (web[name] as (...a: unknown[]) => Promise<unknown>)(...args);
  return {
    prepareVoice: async (sample) => {
      const answer = (await call("prepareVoice", sample).catch(() => null)) as Record<string, unknown> | null;
      if (!answer || typeof answer.recordingId !== "string") return null;
      return {
        recordingId: answer.recordingId,
        cleaned: answer.cleaned === true,
        quality: qualityOf(answer.quality),
        afterUrl: typeof answer.afterUrl === "string" ? answer.afterUrl : null,
      };
    },
    discardRecording: (id) =>
      call("discardRecording", id).then(
        () => undefined,
        () => undefined,
      ),
    cloneVoice: (sample) => call("cloneVoice", sample),
    enrollSpeaker: (sample) =>
      call("enrollSpeaker", sample).then(
        (r) => String(r),
        () => "unavailable",
      ),
    verifyMfa: (code) => session.verifyMfa(code),
    chooseOwnVoice: () => session.setVoiceChoice("own"),
  };
}
