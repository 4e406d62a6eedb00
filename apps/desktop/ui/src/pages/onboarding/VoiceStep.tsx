// Step 3: the voice that speaks the user's translation. The choice itself is the voice
// choice panel's; recording switches to the calibration recorder in the user's language.
import { useState, type ReactNode } from "react";
import { Button, Card } from "../../kit";
import { CalibrationRecorder } from "./CalibrationRecorder";
import type { ReadingTexts } from "./calibration";
import { Ok, type T } from "./common";
import type { VoiceBackend } from "./voiceBackend";

export type VoicePanelProps = {
  lang: string;
  justRecorded: boolean;
  onRecord: () => void;
};

// Draws the voice choice panel; without one the step offers recording alone.
export type VoicePanel = (props: VoicePanelProps) => ReactNode;

export type VoiceStepProps = {
  lang: string;
  locale: string;
  t: T;
  backend: VoiceBackend | null;
  texts: ReadingTexts;
  panel?: VoicePanel;
  onCalibrating: (on: boolean) => void;
};

export function VoiceStep({ lang, locale, t, backend, texts, panel, onCalibrating }: VoiceStepProps) {
  const [calibrating, setCalibrating] = useState(false);
  const [justRecorded, setJustRecorded] = useState(false);
  const switchTo = (on: boolean) => {
    setCalibrating(on);
    onCalibrating(on);
  };
  if (calibrating)
    return (
      <CalibrationRecorder
        backend={backend}
        lang={lang}
        texts={texts}
        locale={locale}
        t={t}
        onDone={() => {
          setJustRecorded(true);
          switchTo(false);
        }}
        onCancel={() => switchTo(false)}
      />
    );
  const record = () => switchTo(true);
  if (panel) return <>{panel({ lang, justRecorded, onRecord: record })}</>;
  return (
    <Card>
      <div className="space-y-2 p-4" data-testid="onb-voice-own">
        <div className="flex items-center gap-2">
          <p className="flex-1 font-head text-body text-ink">{t("onb.voice.own.title")}</p>
          {justRecorded && <Ok label={t("onb.voice.own")} />}
        </div>
        <p className="text-caption text-muted">{t("onb.voice.own.detail")}</p>
        <Button data-testid="onb-voice-record" onClick={record}>
          {t(justRecorded ? "onb.3.recordAgain" : "onb.voice.own.record")}
        </Button>
      </div>
    </Card>
  );
}
