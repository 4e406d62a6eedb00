// The script being read, three lines at a time: the words already read take the ink colour and
// the text scrolls so the line being read stays in view.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { cx } from "../kit/cx";
import { splitReadingUnits, type ReadingFollower } from "./follower";

const SHOWN_LINES = 3;
const NEW_LINE_PX = 2;

// Line number of each unit from its vertical position.
function measureLines(spans: (HTMLSpanElement | null)[]): number[] {
  const lines: number[] = [];
  let line = 0;
  let top = -Infinity;
  for (const span of spans) {
    const y = span?.offsetTop ?? top;
    if (lines.length && y > top + NEW_LINE_PX) line++;
    if (!lines.length || y > top + NEW_LINE_PX) top = y;
    lines.push(line);
  }
  return lines;
}

export function ScriptCaption({
  text,
  lang,
  dir,
  follower,
  live,
  label,
}: {
  text: string;
  lang: string;
  dir?: "ltr" | "rtl";
  follower: ReadingFollower | null;
  live: boolean;
  label?: string;
}) {
  const units = useMemo(() => follower?.units ?? splitReadingUnits(text, lang), [follower, text, lang]);
  const spans = useRef<(HTMLSpanElement | null)[]>([]);
  const box = useRef<HTMLDivElement>(null);
  const [lines, setLines] = useState<number[]>([]);
  const [lineHeight, setLineHeight] = useState(22);
  const [lit, setLit] = useState(0);

  useLayoutEffect(() => {
    const measure = () => {
      setLines(measureLines(spans.current.slice(0, units.length)));
      const height = box.current ? parseFloat(getComputedStyle(box.current).lineHeight) : NaN;
      if (Number.isFinite(height) && height > 0) setLineHeight(height);
    };
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    if (box.current) ro?.observe(box.current);
    void document.fonts?.ready.then(measure);
    return () => ro?.disconnect();
  }, [units]);

  useEffect(() => {
    if (!live || !follower) return setLit(0);
    let frame = 0;
    const read = () => {
      setLit(follower.lit);
      frame = requestAnimationFrame(read);
    };
    read();
    return () => cancelAnimationFrame(frame);
  }, [live, follower]);

  const total = lines.length ? lines[lines.length - 1] + 1 : 1;
  const current = lit > 0 ? (lines[Math.min(lit, units.length - 1)] ?? 0) : 0;
  const top = live ? Math.max(0, Math.min(current - 1, total - SHOWN_LINES)) : 0;
  const hiddenAbove = top > 0;
  const hiddenBelow = top + SHOWN_LINES < total;
  const fade = `linear-gradient(to bottom, ${hiddenAbove ? "transparent" : "#000"} 0, #000 ${lineHeight * 0.7}px, #000 calc(100% - ${lineHeight * 0.7}px), ${hiddenBelow ? "transparent" : "#000"} 100%)`;
  return (
    <div
      data-script-caption={live ? "live" : "still"}
      data-lit={lit}
      aria-label={label}
      lang={lang}
      dir={dir}
      className="overflow-hidden"
      style={{ height: lineHeight * SHOWN_LINES, maskImage: fade, WebkitMaskImage: fade }}
    >
      <div
        ref={box}
        className="text-[15px] leading-[22px] transition-transform duration-300"
        style={{ transform: `translateY(${-top * lineHeight}px)` }}
      >
        {units.map((unit, i) => (
          <span
            key={i}
            ref={(el) => void (spans.current[i] = el)}
            data-unit-lit={i < lit || undefined}
            className={cx("transition-colors duration-200", i < lit ? "text-ink" : "text-subtle")}
          >
            {unit}
          </span>
        ))}
      </div>
    </div>
  );
}
