export type { VoiceAccount, VoiceSession } from "./account";
export {
  BankVoiceList,
  CurrentVoiceSample,
  OnboardingVoiceStep,
  OwnVoiceList,
  SampleButton,
  VoiceChoicePanel,
  voiceChoiceLabel,
} from "./VoiceChoicePanel";
export { VoiceRecorder, type VoiceRecorderProps } from "./VoiceRecorder";
export { useSamplePlayer, useVoiceBank, type CatalogVoice, type SampleItem } from "./samples";
export {
  analyseBlob,
  analyseRecording,
  parseServerQuality,
  qualityTexts,
  qualityThresholds,
  recordingGrade,
  type RecordingQuality,
} from "./quality";
