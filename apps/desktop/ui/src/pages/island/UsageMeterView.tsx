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
      <span>{form === "timer" ? timerText(meter.seconds) : meter.label}</span>
      {meter.factor && (
        <span data-usage-factor className="opacity-80">
          {meter.factor}
        </span>
      )}
    </span>
  );
});
