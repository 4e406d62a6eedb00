// Step 2: the microphone, the headphones and the virtual microphone.
import { useEffect, useState } from "react";
import { Button, LevelMeter, Notice, useMeterReading } from "../../kit";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { meterCopy, Ok, StepRow, VirtualMicInstall, type T } from "./common";
import { useProbeLoop, type VirtualMic } from "./useDevices";
import { cableInstallMessage, looksLikeSpeaker } from "./wizard";

export type SoundStepProps = {
  mic: string;
  phones: string;
  vmic: VirtualMic;
  os: string;
  t: T;
  onBlocked: (blocked: boolean) => void;
};

export function SoundStep({ mic, phones, vmic, os, t, onBlocked }: SoundStepProps) {
  const [tone, setTone] = useState<"idle" | "playing" | "asking" | "yes" | "no">("idle");
  const sample = useProbeLoop(true);
  const reading = useMeterReading(tone === "playing" ? null : sample, true);
  const [meterOk, setMeterOk] = useState(false);
  useEffect(() => {
    if (reading?.state === "ok") setMeterOk(true);
  }, [reading?.state]);
  // Outside Linux the calling program cannot hear us without the cable: no way on.
  const blocked = !vmic.linux && vmic.ready === false;
  useEffect(() => onBlocked(blocked), [blocked, onBlocked]);
  const play = () => {
    setTone("playing");
    const done = () => setTone("asking");
    if (!inDesktopShell) return void setTimeout(done, 600);
    void nativeCommands.playTestSound().then(done, done);
  };
  return (
    <div className="space-y-3" data-testid="onb-sound">
      <StepRow label={t("audio.mic")} detail={t("audio.system.named", { os, name: mic || t("audio.none") })}>
        <div className="flex items-center gap-2">
          <div className="min-w-0 flex-1">
            <LevelMeter size="row" reading={reading} copy={meterCopy(t)} />
          </div>
          {meterOk && <Ok />}
        </div>
      </StepRow>
      <StepRow
        label={t("audio.phones")}
        detail={t("audio.system.named", { os, name: phones || t("audio.none") })}
        testId="onb-phones"
        end={
          tone === "yes" ? (
            <Ok />
          ) : (
            <Button size="sm" variant="secondary" disabled={tone === "playing"} onClick={play} data-testid="onb-play">
              {t("onb.sound.play")}
            </Button>
          )
        }
      >
        {tone === "asking" && (
          <div className="flex items-center gap-2 text-caption">
            <span className="text-ink">{t("onb.sound.heard")}</span>
            <Button size="sm" variant="secondary" onClick={() => setTone("no")}>
              {t("onb.sound.no")}
            </Button>
            <Button size="sm" onClick={() => setTone("yes")}>
              {t("onb.sound.yes")}
            </Button>
          </div>
        )}
        {tone === "no" && <p className="text-caption text-warning-ink">{t("onb.sound.miss", { os })}</p>}
        {looksLikeSpeaker(phones) && (
          <p className="text-caption text-warning-ink" data-testid="onb-speaker">
            {t("onb.sound.speaker")}
          </p>
        )}
      </StepRow>
      {vmic.linux ? <LinuxVirtualMic vmic={vmic} t={t} /> : <VirtualMicRow vmic={vmic} os={os} t={t} />}
      <p className="text-caption text-muted">
        {t("audio.system.hint", { os })}{" "}
        <button
          type="button"
          className="underline"
          onClick={() => void nativeCommands.openSoundSettings().catch(() => undefined)}
        >
          {t("audio.system.open", { os })}
        </button>
      </p>
    </div>
  );
}

function VirtualMicRow({ vmic, os, t }: { vmic: VirtualMic; os: string; t: T }) {
  const missing = vmic.ready === false;
  const end =
    vmic.ready === null ? (
      <span className="text-caption text-muted">…</span>
    ) : vmic.ready ? (
      <Ok label={t("onb.sound.vmic.ready")} />
    ) : (
      <VirtualMicInstall vmic={vmic} t={t} />
    );
  return (
    <StepRow
      label={t("onb.sound.vmic")}
      detail={t(vmic.ready ? "onb.sound.vmic.readyDetail" : "onb.sound.vmic.missingDetail")}
      end={end}
      testId="onb-vmic"
    >
      {missing && <p className="text-caption text-warning-ink">{t("onb.sound.vmic.missing")}</p>}
      {missing && (
        <Notice variant={vmic.msg === null ? "info" : "warning"}>
          {vmic.msg === null ? t("onb.sound.vmic.permission", { os }) : cableInstallMessage(vmic.msg, t)}
        </Notice>
      )}
    </StepRow>
  );
}

// On Linux the virtual microphone is made in the user's own sound server: nothing to
// install, nothing blocks, and creating it is one press away (the last step asks again).
function LinuxVirtualMic({ vmic, t }: { vmic: VirtualMic; t: T }) {
  const state = vmic.ready === null ? "" : ` · ${vmic.ready ? t("vmic.linux.mic.detail") : t("vmic.linux.missing")}`;
  return (
    <StepRow
      label={t("vmic.linux.title")}
      detail={t("vmic.linux.lead")}
      testId="onb-vmic"
      end={
        vmic.ready === null ? (
          <span className="text-caption text-muted">…</span>
        ) : vmic.ready ? (
          <Ok label={t("vmic.linux.ready")} />
        ) : (
          <VirtualMicInstall vmic={vmic} t={t} />
        )
      }
    >
      <p className="text-caption text-muted">
        {t("vmic.linux.server")}: {t("vmic.linux.server.detail")}
      </p>
      <p className="text-caption text-muted">
        {vmic.name}
        {state}
      </p>
      {vmic.msg !== null && <Notice variant="warning">{cableInstallMessage(vmic.msg, t)}</Notice>}
    </StepRow>
  );
}
