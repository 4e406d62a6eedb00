// What the calibration recorder needs of the account to turn its recording into a voice, taken
// from the app context; tests hand a plain object.
import type { RecordingQuality } from "../../kit";
import { parseServerQuality, type VoiceSession } from "../../voice";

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
  // "ok" once the account knows the voice; anything else did not enrol it.
  enrollSpeaker(sample: { file: Blob; device: string; durationS: number; source: string }): Promise<string>;
  verifyMfa(code: string): Promise<void>;
  chooseOwnVoice(): void;
};

type Enrolling = {
  enrollSpeaker?: (sample: { file: Blob; device: string; durationS: number; source: string }) => Promise<string>;
};

export function voiceBackendOf(
  session: Pick<
    VoiceSession,
    "prepareVoice" | "cloneVoice" | "discardRecording" | "verifyMfa" | "setVoiceChoice" | "web"
  >,
): VoiceBackend {
  return {
    prepareVoice: async (sample) => {
      const answer = await session.prepareVoice(sample).catch(() => null);
      if (!answer) return null;
      return {
        recordingId: answer.recordingId,
        cleaned: answer.cleaned === true,
        quality: parseServerQuality(answer.quality),
        afterUrl: answer.afterUrl,
      };
    },
    discardRecording: (id) => session.discardRecording(id).catch(() => undefined),
    cloneVoice: (sample) => session.cloneVoice(sample, () => undefined),
    // The speaker filter's enrolment is the web application's; an account without it answers
    // as the service does when it cannot take the sample.
    enrollSpeaker: async (sample) => {
      const web = session.web() as Enrolling | null;
      if (!web?.enrollSpeaker) return "unavailable";
      return web.enrollSpeaker(sample).catch(() => "unavailable");
    },
    verifyMfa: (code) => session.verifyMfa(code),
    chooseOwnVoice: () => session.setVoiceChoice("own"),
  };
}
