// What the voice views need of the backend context (useApp's value), so tests can hand a
// plain object instead of a signed-in page.
import type { AppSession, AppState } from "../auth/app";

export type VoiceSession = Pick<
  AppSession,
  | "setVoiceChoice"
  | "setActiveVoice"
  | "renameVoice"
  | "deleteVoice"
  | "voiceRecordingUrl"
  | "voiceLimit"
  | "prepareVoice"
  | "cloneVoice"
  | "discardRecording"
  | "verifyMfa"
  | "web"
>;

export type VoiceAccount = Pick<AppState, "user" | "voices" | "voiceChoice" | "lastVoice" | "busy"> & {
  session: VoiceSession;
};
