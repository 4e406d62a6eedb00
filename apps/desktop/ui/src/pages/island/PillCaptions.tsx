// The pill's captions are drawn by the program over this page: laid out and painted here they
// cost the web process several times what the line itself does, three times a second. The
// page hands over the newest pair and the live line, keeps an empty box of the size the
// program says they take, and tells it where that box stands.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { shownPairs, type CaptionPair } from "../../captions/pairs";
import type { CaptionLive } from "../../captions/views";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import { useNativeEvent } from "./useSurroundings";

type Size = { width: number; height: number };
type Slot = { x: number; y: number; width: number; height: number; scale: number; opacity: number };

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function pillPairOf(pair: CaptionPair | undefined, now: number) {
  if (!pair) return null;
  return {
    key: pair.key,
    self: pair.self,
    srcLang: pair.srcLang,
    src: pair.src,
    dst: pair.dst,
    same: pair.same,
    mtPending: pair.mtPending,
    age: Math.max(0, Math.round(now - pair.at)),
    ...(pair.voiceUntil !== undefined && pair.voiceUntil > now ? { voiceIn: Math.round(pair.voiceUntil - now) } : {}),
  };
}

export function pillLiveOf(live: CaptionLive | null) {
  if (!live) return null;
  return { key: live.key, self: live.self, srcLang: live.srcLang, text: live.text, closing: live.closing };
}

function sizeOf(v: unknown): Size | null {
  const s = v as Partial<Size> | null;
  return s && typeof s.width === "number" && typeof s.height === "number" ? { width: s.width, height: s.height } : null;
}

// Where the box stands, in the window's pixels: after the content's scale, which the program
// draws at too. Sent when it moved: the box or the island around it changed size (the island
// is centred, so a wider one moves the box), or the window did.
function useSlotReport(box: React.RefObject<HTMLDivElement>, scale: number, opacity: number) {
  useEffect(() => {
    const el = box.current;
    if (!inDesktopShell || !el) return;
    let last = "";
    const report = () => {
      const r = el.getBoundingClientRect();
      const slot: Slot = { x: r.left, y: r.top, width: r.width, height: r.height, scale, opacity };
      const text = JSON.stringify(slot);
      if (text === last) return;
      last = text;
      quiet(nativeCommands.setPillCaptionSlot(slot));
    };
    const watch = new ResizeObserver(report);
    watch.observe(el);
    const island = el.closest("[data-island]");
    if (island) watch.observe(island);
    window.addEventListener("resize", report);
    report();
    return () => {
      watch.disconnect();
      window.removeEventListener("resize", report);
      quiet(nativeCommands.setPillCaptionSlot(null));
    };
  }, [box, scale, opacity]);
}

export const PillCaptions = memo(function PillCaptions({
  pairs,
  live,
  scale,
  opacity,
}: {
  pairs: readonly CaptionPair[];
  live: CaptionLive | null;
  scale: number;
  opacity: number;
}) {
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  const box = useRef<HTMLDivElement>(null);
  const newest = useMemo(() => shownPairs(pairs, { max: 1, liveClosing: false })[0]?.pair, [pairs]);
  useEffect(() => {
    if (!inDesktopShell) return;
    nativeCommands
      .setPillCaptions(pillPairOf(newest, Date.now()), pillLiveOf(live))
      .then((s) => {
        const next = sizeOf(s);
        if (next) setSize((old) => (old.width === next.width && old.height === next.height ? old : next));
      })
      .catch(() => undefined);
  }, [newest, live]);
  // The size let go once the lines have stood still, which the program tells on its own.
  useNativeEvent(nativeEvents.onPillCaptions, (p: unknown) => {
    const next = sizeOf(p);
    if (next) setSize((old) => (old.width === next.width && old.height === next.height ? old : next));
  });
  useSlotReport(box, scale, opacity);
  return <div ref={box} data-pill-captions style={{ width: size.width, height: size.height }} />;
});
