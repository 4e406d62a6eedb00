// Pieces every step of the wizard draws with.
import type { ReactNode } from "react";
import { Button, CheckIcon, Spinner, type MeterCopy } from "../../kit";
import type { VirtualMic } from "./useDevices";

export type T = (key: string, params?: Record<string, unknown>) => string;

export function meterCopy(t: T): MeterCopy {
  return {
    ok: t("meter.ok"),
    wait: t("meter.wait"),
    low: t("meter.low"),
    hot: t("meter.hot"),
    noise: t("meter.noise"),
    dead: t("meter.dead"),
    lowTip: t("meter.low.tip"),
    hotTip: t("meter.hot.tip"),
    noiseTip: t("meter.noise.tip"),
    deadTip: t("meter.dead.tip"),
    off: t("meter.off"),
    scaleSil: t("meter.scale.sil"),
    scaleLow: t("meter.scale.low"),
    scaleOk: t("meter.scale.ok"),
    scaleHot: t("meter.scale.hot"),
  };
}

export function takeCopy(t: T) {
  const verdicts = ["good", "low", "hot", "noise", "cutEnd", "none"] as const;
  const copy: Record<string, string> = { play: t("take.play"), playing: t("take.playing"), redo: t("take.redo") };
  for (const v of verdicts) {
    copy[v] = t(`take.${v}`);
    copy[`${v}Tip`] = t(`take.${v}.tip`);
  }
  return copy;
}

// The text around a placeholder set to U+0001, with the value in bold where it stood.
export function bold(text: string, value: ReactNode): ReactNode {
  const [before, after = ""] = text.split("\u0001");
  return (
    <>
      {before}
      <strong className="text-ink">{value}</strong>
      {after}
    </>
  );
}

export function Ok({ label }: { label?: string }) {
  return (
    <span className="inline-flex items-center gap-1 text-caption text-accent" data-ok>
      <CheckIcon />
      {label}
    </span>
  );
}

// One line of a step: a label, what it is about, and what it shows or offers at its end.
export function StepRow({
  label,
  detail,
  end,
  children,
  testId,
}: {
  label: ReactNode;
  detail?: ReactNode;
  end?: ReactNode;
  children?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="space-y-2 rounded-lg bg-surface-2 px-4 py-3" data-testid={testId}>
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <p className="text-body text-ink">{label}</p>
          {detail && <p className="break-words text-caption text-muted">{detail}</p>}
        </div>
        {end && <div className="shrink-0">{end}</div>}
      </div>
      {children}
    </div>
  );
}

// The one press that makes the virtual microphone: created in the sound server on Linux,
// installed elsewhere.
export function VirtualMicInstall({ vmic, t }: { vmic: VirtualMic; t: T }) {
  if (vmic.linux)
    return vmic.busy ? (
      <Spinner label={t("audio.cable.installing")} />
    ) : (
      <Button size="sm" onClick={vmic.install}>
        {t("vmic.linux.create")}
      </Button>
    );
  return (
    <Button size="sm" title={t("audio.cable.install.hint")} disabled={vmic.busy} onClick={vmic.install}>
      {vmic.busy ? t("audio.cable.installing") : t("island.cable.install")}
    </Button>
  );
}
