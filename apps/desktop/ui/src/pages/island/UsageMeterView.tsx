// The usage meter as a timer (inside the power button) or as a duration (in the command row).
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from "react";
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

// Memoised: it follows its own clock, not the island's renders; by the minute, which is all its
// label and title show. The timer's digits follow the second themselves.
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
  useSyncExternalStore(clock.subscribe, () => Math.floor(clock.snapshot().seconds / 60));
  if (!on) return null;
  const meter = usageMeterOf(clock.snapshot(), on, factor, locale);
  return (
    <span data-usage-meter={form} title={meter.label} className="flex items-center gap-1 tabular-nums text-micro">
      {form === "timer" ? <TimerDigits clock={clock} /> : <span>{meter.label}</span>}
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
// a tick lays out and repaints that box alone, not the island around it with its shadow. The
// digits are written into their text by the clock itself: React renders them again only when
// their shape changes (at 10:00, 1:00:00).
const digitsOf = (clock: UsageClock) => timerText(clock.snapshot().seconds);

function TimerDigits({ clock }: { clock: UsageClock }) {
  const shape = useSyncExternalStore(clock.subscribe, () => digitsOf(clock).replace(/\d/g, "0"));
  const box = useRef<HTMLSpanElement>(null);
  useLayoutEffect(
    () =>
      clock.subscribe(() => {
        const text = box.current?.firstChild;
        if (text) text.nodeValue = digitsOf(clock);
      }),
    [clock],
  );
  return (
    <span data-shape={shape} className="relative before:invisible before:content-[attr(data-shape)]">
      <span ref={box} className="absolute inset-0 [contain:strict]">
        {digitsOf(clock)}
      </span>
    </span>
  );
}
