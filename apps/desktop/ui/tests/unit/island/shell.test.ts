import { describe, expect, it } from "vitest";
import {
  AutoCollapse,
  BarSizer,
  HitRectSender,
  barSizeOf,
  barStateOf,
  escapeAction,
  isDrag,
  islandViewOf,
  nextSurface,
  noSurface,
  opacityAfterWheel,
  surfacesOf,
  type HitRect,
} from "../../../src/pages/island/shell";

function fakeTimers() {
  let now = 0;
  const pending: { at: number; fn: () => void; id: number }[] = [];
  let id = 0;
  return {
    setTimeout: (fn: () => void, ms: number) => (pending.push({ at: now + ms, fn, id: ++id }), id),
    clearTimeout: (h: unknown) => {
      const i = pending.findIndex((p) => p.id === h);
      if (i >= 0) pending.splice(i, 1);
    },
    advance(ms: number) {
      now += ms;
      for (const p of pending.filter((p) => p.at <= now)) {
        pending.splice(pending.indexOf(p), 1);
        p.fn();
      }
    },
  };
}

describe("window size", () => {
  it("scales, rounds up and adds the slack", () => {
    expect(barSizeOf(400, 120, 1.5)).toEqual({ width: 664, height: 244, clipped: false });
    expect(barSizeOf(100.2, 50.1, 0)).toEqual({ width: 165, height: 115, clipped: false });
  });

  it("clips to the free height only when the room is worth it", () => {
    expect(barSizeOf(300, 900, 1, { avail: 600, pillHeight: 40 })).toEqual({
      width: 364,
      height: 534 + 64,
      clipped: true,
    });
    expect(barSizeOf(300, 900, 1, { avail: 300, pillHeight: 40 }).clipped).toBe(false);
  });

  it("sends growth at once and a shrink once, 750 ms after the last change", () => {
    const timers = fakeTimers();
    const sent: string[] = [];
    const sizer = new BarSizer((w, h) => sent.push(`${w}x${h}`), timers);
    sizer.measure(300, 100);
    sizer.measure(300, 101);
    expect(sent).toEqual(["300x100", "300x101"]);
    sizer.measure(300, 90);
    timers.advance(700);
    sizer.measure(300, 80);
    timers.advance(749);
    expect(sent).toHaveLength(2);
    timers.advance(1);
    expect(sent).toEqual(["300x100", "300x101", "300x80"]);
    timers.advance(5_000);
    expect(sent).toHaveLength(3);
  });

  it("measures growth and shrink against the window it asked for, and asks for no size twice", () => {
    const timers = fakeTimers();
    const sent: string[] = [];
    const sizer = new BarSizer((w, h) => sent.push(`${w}x${h}`), timers);
    sizer.measure(400, 170);
    // Content that shrinks and grows back inside the window, as captions do while they flow.
    for (const [w, h] of [
      [380, 150],
      [400, 170],
      [390, 160],
      [395, 170],
      [400, 170],
    ]) {
      sizer.measure(w, h);
      timers.advance(100);
    }
    timers.advance(5_000);
    expect(sent).toEqual(["400x170"]);
    // A shrink that comes back before its time is no resize at all; one that stays goes out once.
    sizer.measure(300, 170);
    timers.advance(700);
    sizer.measure(350, 170);
    timers.advance(749);
    expect(sent).toEqual(["400x170"]);
    timers.advance(1);
    expect(sent).toEqual(["400x170", "350x170"]);
    // Wider but lower is a growth: nothing may be cut.
    sizer.measure(351, 100);
    expect(sent).toEqual(["400x170", "350x170", "351x100"]);
  });
});

describe("click-through rectangles", () => {
  it("grows each by 2 px, drops empty ones and sends only changes", async () => {
    const sent: HitRect[][] = [];
    const sender = new HitRectSender(async (r) => void sent.push(r));
    const rect = { x: 10.5, y: 3.2, width: 100.1, height: 20 };
    sender.offer([rect, { x: 0, y: 0, width: 0, height: 5 }]);
    sender.offer([rect]);
    sender.offer([]);
    sender.offer([]);
    // The native record's own keys: it refuses a list with any other.
    expect(sent).toEqual([[{ x: 8, y: 1, w: 105, h: 25 }], []]);
  });

  it("resends after a failed send", async () => {
    let fail = true;
    const sent: number[] = [];
    const sender = new HitRectSender((r) => (sent.push(r.length), fail ? Promise.reject("x") : Promise.resolve()));
    sender.offer([]);
    await Promise.resolve();
    await Promise.resolve();
    fail = false;
    sender.offer([]);
    sender.offer([]);
    expect(sent).toEqual([0, 0]);
  });
});

describe("surfaces", () => {
  it("toggling an open surface closes it; opening the room entry replaces the panel", () => {
    const lang = surfacesOf("lang");
    expect(nextSurface(lang, "lang", true)).toBeNull();
    expect(nextSurface(lang, "lang", false)).toBe("lang");
    expect(surfacesOf(nextSurface(surfacesOf("settings"), "sala", false))).toEqual({
      pop: null,
      panel: false,
      entry: true,
    });
    expect(nextSurface(noSurface, null, false)).toBeNull();
  });
});

describe("state and view", () => {
  const bar = {
    status: "running",
    alert: false,
    cableMissing: false,
    translateOut: true,
    cableBusy: false,
    pttEnabled: false,
    pttLatched: false,
    pttTail: false,
  };
  it.each<[string, Partial<typeof bar>, string]>([
    ["a missing cable with outgoing translation", { cableMissing: true }, "alert"],
    ["a missing cable while it installs", { cableMissing: true, cableBusy: true }, "on"],
    ["starting", { status: "starting" }, "busy"],
    ["idle", { status: "idle" }, "off"],
    ["push-to-talk released", { pttEnabled: true }, "off"],
    ["push-to-talk held", { pttEnabled: true, pttLatched: true }, "listening"],
    ["running", {}, "on"],
  ])("%s", (_n, patch, want) => expect(barStateOf({ ...bar, ...patch })).toBe(want));

  it("chooses the view in order", () => {
    const v = { forced: null, phoneLive: false, opened: false, attention: false, bar: "on" as const };
    expect(islandViewOf(v)).toBeNull();
    expect(islandViewOf({ ...v, forced: "alert" })).toBe("transcript");
    expect(islandViewOf({ ...v, attention: true })).toBe("transcript");
    expect(islandViewOf({ ...v, bar: "listening" })).toBe("listening");
    expect(islandViewOf({ ...v, phoneLive: true, opened: true })).toBe("phone");
  });
});

describe("pointer, keyboard and wheel", () => {
  it("a press that moves 4 px is a click, 5 px a drag", () => {
    expect(isDrag(4, 0)).toBe(false);
    expect(isDrag(0, 5)).toBe(true);
  });

  it.each([
    [40, 100, 40],
    [100, -100, 100],
    [85, -1, 90],
    [85, 1, 80],
  ])("opacity %i with wheel %i becomes %i", (from, dy, to) => expect(opacityAfterWheel(from, dy)).toBe(to));

  it("Escape with nothing open hides the island", () => {
    expect(escapeAction({ tour: false, pop: false, panel: false, opened: false })).toBe("hide");
    expect(escapeAction({ tour: false, pop: true, panel: true, opened: true })).toBe("pop");
  });
});

describe("auto-collapse", () => {
  const x = { captionMode: "island", pillShowsCaptions: false, collapseS: 5, panelOpen: false };
  it("opens on a new caption and collapses after the wait, restarted by a newer caption", () => {
    const timers = fakeTimers();
    const seen: boolean[] = [];
    const auto = new AutoCollapse((o) => seen.push(o), timers);
    auto.caption("out-1", x);
    timers.advance(4_000);
    auto.caption("out-2", x);
    timers.advance(4_999);
    expect(seen).toEqual([true, true]);
    timers.advance(1);
    expect(seen).toEqual([true, true, false]);
    auto.caption("out-2", x);
    expect(seen).toHaveLength(3);
  });

  it.each<[string, Partial<typeof x>, boolean[]]>([
    ["captions shown elsewhere", { captionMode: "left" }, []],
    ["the pill shows them itself", { pillShowsCaptions: true }, []],
    ["collapsing switched off", { collapseS: 0 }, [true]],
    ["settings panel open", { panelOpen: true }, [true]],
  ])("%s", (_n, patch, want) => {
    const timers = fakeTimers();
    const seen: boolean[] = [];
    new AutoCollapse((o) => seen.push(o), timers).caption("k", { ...x, ...patch });
    timers.advance(60_000);
    expect(seen).toEqual(want);
  });
});
