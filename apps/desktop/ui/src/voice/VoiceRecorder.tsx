// The in-page voice recorder (filled in by the next change).
import type { Voice } from "../api/voice";
import type { VoiceAccount } from "./account";

export type VoiceRecorderProps = {
  account: VoiceAccount;
  lang: string;
  compact?: boolean;
  onCancel?: () => void;
  onDone?: () => void;
  onSaved?: (voice: Voice) => void;
};

export function VoiceRecorder(props: VoiceRecorderProps) {
  return <div data-recorder={props.compact ? "compact" : "full"} />;
}
