// The usage meter as a timer (inside the power button) or as a duration (in the command row).
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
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
  tint = "",
}: {
  clock: UsageClock;
  on: boolean;
  factor: number;
  locale: string;
  form: "timer" | "label";
  // What colours the timer where it stands (the button's tone): the program is told again when
  // it changes.
  tint?: string;
}) {
  useSyncExternalStore(clock.subscribe, () => Math.floor(clock.snapshot().seconds / 60));
  if (!on) return null;
  const meter = usageMeterOf(clock.snapshot(), on, factor, locale);
  return (
    <span data-usage-meter={form} title={meter.label} className="flex items-center gap-1 tabular-nums text-micro">
      {form === "timer" ? <TimerDigits clock={clock} tint={tint} /> : <span>{meter.label}</span>}
      {meter.factor && (
        <span data-usage-factor className="opacity-80">
          {meter.factor}
        </span>
      )}
    </span>
  );
});

// The timer's digits change every second. In a box whose size comes from the same text in
// zeros (tabular digits: the same width) and whose contents cannot move anything around them.
// In the program the digits are drawn by it over the box, so that a tick makes no frame of the
// page at all: even one box laid out and painted each second was half of what the page cost
// while a run went on. React renders the box again only when its shape changes (at 10:00,
// 1:00:00).
const digitsOf = (clock: UsageClock) => timerText(clock.snapshot().seconds);

function TimerDigits({ clock, tint }: { clock: UsageClock; tint: string }) {
  const shape = useSyncExternalStore(clock.subscribe, () => digitsOf(clock).replace(/\d/g, "0"));
  const box = useRef<HTMLSpanElement>(null);
  const resend = useRef<() => void>(() => undefined);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (!inDesktopShell)
      return clock.subscribe(() => {
        if (el.firstChild) el.firstChild.nodeValue = digitsOf(clock);
      });
    const hand = handTimerToProgram(el, clock);
    resend.current = hand.send;
    return hand.stop;
  }, [clock]);
  useLayoutEffect(() => resend.current(), [tint, shape]);
  return (
    <span data-shape={shape} className="relative before:invisible before:content-[attr(data-shape)]">
      <span ref={box} data-timer-box className="absolute inset-0 [contain:strict]">
        {inDesktopShell ? "" : digitsOf(clock)}
      </span>
    </span>
  );
}

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

// What the program needs to draw the digits where the page would: the box in the window's
// pixels, the text's colour, the content's scale and the opacity of everything around it.
export function timerOf(el: HTMLElement, text: string) {
  const r = el.getBoundingClientRect();
  const [red, green, blue] = (getComputedStyle(el).color.match(/\d+(\.\d+)?/g) ?? ["255", "255", "255"]).map(Number);
  let opacity = 1;
  let scale = 1;
  for (let e: Element | null = el; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    opacity *= Number(style.opacity);
    if (style.transform !== "none") scale *= new DOMMatrix(style.transform).a;
  }
  return { x: r.left, y: r.top, width: r.width, height: r.height, text, r: red, g: green, b: blue, scale, opacity };
}

// Sends the digits at each tick, and the box again when the island or the pill's row around it
// changed size (the island is centred, so that moves the box) or the window did.
function handTimerToProgram(el: HTMLElement, clock: UsageClock): { send: () => void; stop: () => void } {
  let last = "";
  const send = () => {
    const timer = timerOf(el, digitsOf(clock));
    const text = JSON.stringify(timer);
    if (text === last) return;
    last = text;
    quiet(nativeCommands.setPillTimer(timer));
  };
  const stop = clock.subscribe(send);
  const watch = new ResizeObserver(send);
  for (const around of [el.closest("[data-island]"), el.closest("[data-pill]")]) if (around) watch.observe(around);
  window.addEventListener("resize", send);
  send();
  return {
    send,
    stop: () => {
      stop();
      watch.disconnect();
      window.removeEventListener("resize", send);
      quiet(nativeCommands.setPillTimer(null));
    },
  };
}
