// Reading the page for the native window: the rectangles that take the mouse.
import { HIT_TICK_MS, HitRectSender, type HitRect, type Rect } from "./shell";

export const HIT_SELECTOR = "[data-island], [data-pop-card], [data-hit]";

export function collectHitRects(root: ParentNode = document): Rect[] {
  return Array.from(root.querySelectorAll(HIT_SELECTOR)).map((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
}

// What can move a marked element without a change to the document: the pointer (hover), keys
// and focus, the window, scrolling, and transitions and animations as they start.
const WAKING_EVENTS = [
  "resize",
  "scroll",
  "pointerover",
  "pointerout",
  "pointermove",
  "pointerdown",
  "pointerup",
  "wheel",
  "keydown",
  "keyup",
  "focusin",
  "focusout",
  "transitionrun",
  "animationstart",
] as const;
// About a second of ticks with nothing new: the page is at rest.
const STILL_TICKS_TO_REST = 12;
// While at rest with marked elements, a look now and then for what no event announces (a font
// that loaded, a style sheet): a little longer than the usage timer's second, whose every
// change brings a look of its own.
const RESTING_LOOK_MS = 1_500;

// Sends the page's click-through rectangles every 80 ms while it changes; returns the stop.
// A page at rest costs no tick: once the rectangles have stood still for about a second with no
// animation running, it waits for the pointer, the keyboard, the window or an animation to wake
// it, looks once at each change to the document, and 1.5 s after its last look meanwhile (a
// page that changes every second, as the usage timer does, then looks once a second, not twice).
// While the page marks no element at all (a captions window with nothing to show) and the empty
// list has gone through, only a change to the document can mark one, and nothing else wakes it.
export function startHitRects(
  send: (rects: HitRect[]) => Promise<unknown>,
  root: Document = document,
  restingLookMs = RESTING_LOOK_MS,
): () => void {
  const sender = new HitRectSender(send);
  const view = root.defaultView ?? window;
  let timer: number | undefined;
  // At rest with marked elements; `look` is then the next look of the resting clock.
  let resting = false;
  let look: number | undefined;
  let still = 0;
  const markedAny = () => root.querySelector(HIT_SELECTOR) !== null;
  const animating = () => root.getAnimations?.().some((a) => a.playState === "running") ?? false;
  const lookLater = () => {
    window.clearTimeout(look);
    look = window.setTimeout(() => (sender.offer(collectHitRects(root)) ? wake() : lookLater()), restingLookMs);
  };
  // At rest with marked elements, a change to the document gets one look: captions replace
  // their text three times a second, and a tick woken for each would never rest. What then
  // moves over time announces itself (transitionrun, animationstart). The look waits for the
  // next frame, whose layout it shares, rather than lay out a document still being changed.
  let glancing = false;
  const glance = () => {
    if (glancing) return;
    glancing = true;
    view.requestAnimationFrame(() => {
      glancing = false;
      if (!resting) return;
      if (sender.offer(collectHitRects(root)) && animating()) wake();
      else lookLater();
    });
  };
  const watch = new MutationObserver(() => (resting ? glance() : markedAny() && wake()));
  const onEvent = () => wake();

  const rest = (marked: boolean) => {
    window.clearInterval(timer);
    timer = undefined;
    if (!marked) {
      watch.observe(root, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ["data-island", "data-pop-card", "data-hit"],
      });
      return;
    }
    watch.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
    for (const name of WAKING_EVENTS) view.addEventListener(name, onEvent, { capture: true, passive: true });
    resting = true;
    lookLater();
  };
  const unrest = () => {
    watch.disconnect();
    if (!resting) return;
    resting = false;
    window.clearTimeout(look);
    look = undefined;
    for (const name of WAKING_EVENTS) view.removeEventListener(name, onEvent, { capture: true });
  };
  const tick = () => {
    still = sender.offer(collectHitRects(root)) ? 0 : still + 1;
    if (timer === undefined) return;
    if (!markedAny()) {
      if (sender.settledEmpty()) rest(false);
    } else if (still >= STILL_TICKS_TO_REST && sender.settled() && !animating()) {
      rest(true);
    }
  };
  const wake = () => {
    unrest();
    still = 0;
    if (timer !== undefined) return;
    timer = window.setInterval(tick, HIT_TICK_MS);
    tick();
  };
  wake();
  return () => {
    unrest();
    window.clearInterval(timer);
  };
}
