import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, Kbd } from "./controls";
import { cx } from "./cx";
import {
  METER,
  meterFraction,
  meterZone,
  MeterState,
  type LevelSample,
  type MeterReading,
  type MeterStateName,
} from "./meter";

export type MeterCopy = Partial<
  Record<
    | MeterStateName
    | "lowTip"
    | "hotTip"
    | "noiseTip"
    | "deadTip"
    | "off"
    | "scaleSil"
    | "scaleLow"
    | "scaleOk"
    | "scaleHot",
    string
  >
>;

const STATE_COLOUR: Record<MeterStateName, string> = {
  ok: "var(--accent)",
  wait: "var(--subtle)",
  low: "var(--warning)",
  noise: "var(--warning)",
  hot: "var(--danger)",
  dead: "var(--danger)",
};
const TIP: Partial<Record<MeterStateName, keyof MeterCopy>> = {
  low: "lowTip",
  hot: "hotTip",
  noise: "noiseTip",
  dead: "deadTip",
};

function cssVar(name: string, fallback: string) {
  if (typeof document === "undefined") return fallback;
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

function zoneColour(db: number) {
  const zone = meterZone(db);
  if (zone === "sil") return cssVar("--control-off", "#48484a");
  if (zone === "low") return cssVar("--warning", "#ffb900");
  if (zone === "hot") return cssVar("--danger", "#ff6961");
  return cssVar("--accent", "#76b900");
}

// One bar per history value; a clip (1) is drawn as a hot bar at -2 dB.
export function drawLevelStrip(
  canvas: HTMLCanvasElement,
  values: number[],
  options: { fade?: boolean; centred?: boolean } = {},
) {
  const ratio = typeof window === "undefined" ? 1 : window.devicePixelRatio || 1;
  const w = canvas.clientWidth || canvas.width;
  const h = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = cssVar("--surface-2", "#2c2c2e");
  const bandTop = h - meterFraction(METER.hotDb) * h;
  ctx.fillRect(0, bandTop, w, (meterFraction(METER.hotDb) - meterFraction(METER.lowDb)) * h);
  const n = Math.max(1, values.length);
  const step = w / n;
  values.forEach((v, i) => {
    const db = v === 1 ? -2 : v;
    const bh = Math.max(1.5, meterFraction(db) * h);
    ctx.globalAlpha = options.fade ? 0.35 + (0.65 * i) / Math.max(1, n - 1) : 1;
    ctx.fillStyle = zoneColour(db);
    const y = options.centred ? (h - bh) / 2 : h - bh;
    ctx.fillRect(i * step + 0.5, y, Math.max(1, step - 1), bh);
  });
  ctx.globalAlpha = 1;
}

function Strip({
  values,
  fade,
  centred,
  className,
}: {
  values: number[];
  fade?: boolean;
  centred?: boolean;
  className?: string;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (ref.current) drawLevelStrip(ref.current, values, { fade, centred });
  }, [values, fade, centred]);
  return <canvas ref={ref} aria-hidden className={cx("block h-6 w-full", className)} />;
}

const ZONES = [
  { from: METER.silDb, to: METER.lowDb, key: "scaleLow", colour: "bg-warning-soft" },
  { from: METER.lowDb, to: METER.hotDb, key: "scaleOk", colour: "bg-accent-soft" },
  { from: METER.hotDb, to: 0, key: "scaleHot", colour: "bg-danger-soft" },
] as const;

export function LevelMeter({
  size = "full",
  reading,
  copy = {},
  device,
  off,
}: {
  size?: "full" | "row";
  reading?: MeterReading | null;
  copy?: MeterCopy;
  device?: ReactNode;
  off?: boolean;
}) {
  if (!reading) return off ? <p className="text-caption text-muted">{copy.off}</p> : null;
  const state = reading.state;
  const tip = TIP[state];
  const peakClipShown = reading.peakClip && state !== "dead";
  return (
    <div
      role="meter"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(reading.fill * 100)}
      aria-valuetext={copy[state]}
      data-state={state}
      className="space-y-1.5"
    >
      {/* Long texts (German, say) push the device name onto a line of its own rather than cut it. */}
      <p className="flex flex-wrap items-center gap-x-2 gap-y-0.5 text-caption">
        <span className="h-2 w-2 shrink-0 rounded-pill" style={{ background: STATE_COLOUR[state] }} />
        <span className="text-ink">{copy[state]}</span>
        {size === "full" && tip && copy[tip] && <span className="text-muted">{copy[tip]}</span>}
        {device && (
          <span
            data-meter-device
            title={typeof device === "string" ? device : undefined}
            className="ms-auto min-w-0 max-w-full truncate text-subtle"
          >
            {device}
          </span>
        )}
      </p>
      <div className="relative h-2 overflow-hidden rounded-pill bg-surface-3">
        {ZONES.map((z) => (
          <span
            key={z.key}
            className={cx("absolute inset-y-0", z.colour)}
            style={{
              left: `${meterFraction(z.from) * 100}%`,
              width: `${(meterFraction(z.to) - meterFraction(z.from)) * 100}%`,
            }}
          />
        ))}
        <span
          className="absolute inset-y-0 left-0 rounded-pill"
          style={{ width: `${reading.fill * 100}%`, background: zoneColour(reading.fillDb) }}
        />
        {state !== "dead" && (
          <span
            className="absolute inset-y-0"
            style={{
              left: `${reading.peak * 100}%`,
              width: peakClipShown ? 3 : 2,
              background: peakClipShown ? "var(--danger)" : "var(--ink-2)",
            }}
          />
        )}
      </div>
      {size === "full" && (
        <div className="relative h-3 text-micro text-subtle">
          {ZONES.map((z) => (
            <span
              key={z.key}
              className="absolute text-center"
              style={{
                left: `${meterFraction(z.from) * 100}%`,
                width: `${(meterFraction(z.to) - meterFraction(z.from)) * 100}%`,
              }}
            >
              {copy[z.key]}
            </span>
          ))}
        </div>
      )}
      <Strip values={reading.history} fade />
    </div>
  );
}

// Feeds samples into one meter with the page's monotonic clock while active.
export function useMeterReading(sample: Partial<LevelSample> | null | undefined, active: boolean): MeterReading | null {
  const meter = useMemo(() => ({ current: new MeterState() }), []);
  const [reading, setReading] = useState<MeterReading | null>(null);
  useEffect(() => {
    if (!active || !sample) {
      meter.current = new MeterState();
      setReading(null);
      return;
    }
    setReading(meter.current.push(sample, performance.now()));
  }, [sample, active, meter]);
  return reading;
}

export type TakeVerdictName = "good" | "low" | "hot" | "noise" | "cutEnd" | "none";

export function TakeVerdict({
  verdict,
  blocksDb,
  length,
  copy,
  onPlay,
  onRedo,
  playing,
  disabled,
  keys,
}: {
  verdict: TakeVerdictName;
  blocksDb: number[];
  length?: ReactNode;
  copy: Partial<Record<TakeVerdictName | `${TakeVerdictName}Tip` | "play" | "playing" | "redo", string>>;
  onPlay?: () => void;
  onRedo?: () => void;
  playing?: boolean;
  disabled?: boolean;
  keys?: { play?: string; redo?: string };
}) {
  const tone =
    verdict === "good"
      ? "bg-accent-soft text-accent-ink"
      : verdict === "none"
        ? "bg-danger-soft text-danger"
        : "bg-warning-soft text-warning-ink";
  return (
    <div className="space-y-2" data-verdict={verdict}>
      <div className="flex items-center gap-2">
        <span className={cx("rounded-pill px-2 text-caption", tone)}>{copy[verdict]}</span>
        <span className="text-caption text-muted">{copy[`${verdict}Tip`]}</span>
        {length && <span className="ms-auto tabular-nums text-caption text-subtle">{length}</span>}
      </div>
      <Strip values={blocksDb} centred />
      <div className="flex gap-2">
        <Button
          variant="secondary"
          size="sm"
          onClick={onPlay}
          disabled={disabled || verdict === "none"}
          iconEnd={keys?.play && <Kbd>{keys.play}</Kbd>}
        >
          {playing ? copy.playing : copy.play}
        </Button>
        <Button
          variant={verdict === "good" ? "secondary" : "primary"}
          size="sm"
          onClick={onRedo}
          disabled={disabled}
          iconEnd={keys?.redo && <Kbd>{keys.redo}</Kbd>}
        >
          {copy.redo}
        </Button>
      </div>
    </div>
  );
}
