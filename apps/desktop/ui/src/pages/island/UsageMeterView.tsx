// The usage meter as a timer (inside the power button) or as a duration (in the command row).
import { memo, useEffect, useMemo, useSyncExternalStore } from "react";
import { timerText } from "./status";
import { UsageClock, usageMeterOf } from "./usage";

export function useUsageClock(on: boolean): UsageClock {
  const clock = useMemo(
    () =>
      new UsageClock(() => Date.now(), {
        setInterval: (fn, ms) => window.setInterval(fn, ms),
        clearInterval: (h) => window.clearInterval(h as number),
      }),
    [],
  );
  useEffect(() => () => clock.dispose(), [clock]);
  useEffect(() => clock.set(on), [clock, on]);
  return clock;
}

// Memoised: it follows its own clock, not the island's renders.
export const UsageMeterView = memo(function UsageMeterView({
  clock,
  on,
  factor,
  locale,
  form,
}: {
  clock: UsageClock;
  on: boolean;
  factor: number;
  locale: string;
  form: "timer" | "label";
}) {
  const count = useSyncExternalStore(clock.subscribe, clock.snapshot);
  if (!on) return null;
  const meter = usageMeterOf(count, on, factor, locale);
  return (
    <span data-usage-meter={form} title={meter.label} className="flex items-center gap-1 tabular-nums text-micro">
      {form === "timer" ? <TimerDigits text={timerText(meter.seconds)} /> : <span>{meter.label}</span>}
      {meter.factor && (
        <span data-usage-factor className="opacity-80">
          {meter.factor}
        </span>
      )}
    </span>
  );
});

// The timer's digits change every second. In a box whose size comes from the same text in
// zeros (tabular digits: the same width) and whose contents cannot move anything around them,
// a tick lays out and repaints that box alone, not the island around it with its shadow.
function TimerDigits({ text }: { text: string }) {
  return (
    <span data-shape={text.replace(/\d/g, "0")} className="relative before:invisible before:content-[attr(data-shape)]">
      <span className="absolute inset-0 [contain:strict]">{text}</span>
    </span>
  );
}
