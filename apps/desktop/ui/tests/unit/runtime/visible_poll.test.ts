import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pollWhileVisible } from "../../../src/runtime/visiblePoll";

// A page whose window the test shows and hides.
function page(state: DocumentVisibilityState) {
  const target = new EventTarget();
  const doc = {
    visibilityState: state,
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
  };
  const set = (next: DocumentVisibilityState) => {
    doc.visibilityState = next;
    target.dispatchEvent(new Event("visibilitychange"));
  };
  return { doc: doc as unknown as Document, set };
}

describe("a poll while the page is shown", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reads at once and on its period while shown, holds no timer while hidden, and stops for good", () => {
    const reads = vi.fn();
    const p = page("hidden");
    const stop = pollWhileVisible(reads, 2_000, p.doc);
    vi.advanceTimersByTime(10_000);
    expect(reads).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);

    p.set("visible");
    expect(reads).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(4_000);
    expect(reads).toHaveBeenCalledTimes(3);

    p.set("hidden");
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(10_000);
    expect(reads).toHaveBeenCalledTimes(3);

    p.set("visible");
    p.set("visible");
    expect(reads).toHaveBeenCalledTimes(4);
    expect(vi.getTimerCount()).toBe(1);

    stop();
    p.set("hidden");
    p.set("visible");
    vi.advanceTimersByTime(10_000);
    expect(reads).toHaveBeenCalledTimes(4);
    expect(vi.getTimerCount()).toBe(0);
  });
});
