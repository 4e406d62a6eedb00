// Reading the page for the native window: the rectangles that take the mouse.
import { HIT_TICK_MS, HitRectSender, type HitRect, type Rect } from "./shell";

export const HIT_SELECTOR = "[data-island], [data-pop-card], [data-hit]";

export function collectHitRects(root: ParentNode = document): Rect[] {
  return Array.from(root.querySelectorAll(HIT_SELECTOR)).map((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
}

// Sends the page's click-through rectangles every 80 ms while it changes; returns the stop.
// While the page marks no element at all (a captions window with nothing to show) and the
// empty list has gone through, the tick rests: only a change to the document can mark one, and
// a mutation observer wakes it for that.
export function startHitRects(send: (rects: HitRect[]) => Promise<unknown>, root: Document = document): () => void {
  const sender = new HitRectSender(send);
  let timer: number | undefined;
  const markedAny = () => root.querySelector(HIT_SELECTOR) !== null;
  const watch = new MutationObserver(() => markedAny() && wake());
  const tick = () => {
    sender.offer(collectHitRects(root));
    if (timer === undefined || markedAny() || !sender.settledEmpty()) return;
    window.clearInterval(timer);
    timer = undefined;
    watch.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-island", "data-pop-card", "data-hit"] });
  };
  const wake = () => {
    watch.disconnect();
    timer = window.setInterval(tick, HIT_TICK_MS);
    tick();
  };
  wake();
  return () => {
    watch.disconnect();
    window.clearInterval(timer);
  };
}
