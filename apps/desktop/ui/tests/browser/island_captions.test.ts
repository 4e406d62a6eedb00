// The island's captions in Chromium on the page's own clock: what the pill hands the program to
// draw and the box it keeps for it, the history box of the opened island with its fades and
// the voice mark, all while the clock is moved by hand so that no test waits half a minute.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import en from "../../src/i18n/tables/ui/en-US.json";
import { IslandHarness, type Answer } from "./island_harness";
import { drained } from "./served";

const WAIT = { timeout: 20_000, interval: 25 };
const h = new IslandHarness();
const START = Date.parse("2026-03-02T10:00:00Z");
const base = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island" };

beforeAll(() => h.setUp());
afterAll(() => h.tearDown());
afterEach(() => h.closePages());
beforeEach(() => h.reset({ get_settings: { ok: base }, get_state: { ok: { status: "running" } } }));

async function live(
  settings: Record<string, unknown>,
  path?: string,
  answers: Record<string, Answer> = {},
): Promise<Page> {
  h.reset({ get_settings: { ok: { ...base, ...settings } }, get_state: { ok: { status: "running" } }, ...answers });
  const page = await h.open((p) => p.clock.install({ time: START }), path);
  // Time stands still but for runFor: every age below is exact.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10_000);
  // Sentences and sessions are pushed: each only once the page listens for it.
  await expect.poll(() => h.listening("vq://event", ...(path ? [] : ["vq://session"])), WAIT).toBe(true);
  if (path) return page;
  h.push("vq://session", { direction: "out", state: "ready", src: "pt", dst: "en" });
  await expect.poll(() => page.locator("[data-power]").getAttribute("data-power"), WAIT).toMatch(/^(live|voice)$/);
  return page;
}

// The fade's next timer is set by an effect after each render: it must be set before the clock moves.
async function runFor(page: Page, ms: number) {
  await drained(page);
  await page.clock.runFor(ms);
}

const sentence = (seq: number) =>
  h.push("vq://event", {
    direction: "out",
    event: { type: "sentence", seq, src: `frase ${seq}`, dst: `sentence ${seq}` },
  });
const opacities = (page: Page, scope: string) =>
  page
    .locator(`${scope} [data-caption-row]`)
    .evaluateAll((rows) => rows.map((r) => [r.getAttribute("data-caption-row"), (r as HTMLElement).style.opacity]));

type PillCall = { pair: Record<string, unknown> | null; live: Record<string, unknown> | null };
const pillCalls = () => h.calls("set_pill_captions") as PillCall[];
const lastPill = () => pillCalls().at(-1);
const slots = () => h.calls("set_pill_caption_slot") as { slot: Record<string, number> | null }[];

describe("the pill's captions", () => {
  it("go to the program, which draws them in a box the page keeps at the size it is told", async () => {
    const page = await live({}, undefined, { set_pill_captions: { ok: { width: 180, height: 40 } } });
    // A page loaded anew first clears what the program drew for the page before it.
    expect(h.invoked.find((i) => i.cmd === "set_pill_caption_slot")?.args).toEqual({ slot: null });
    expect(h.invoked.find((i) => i.cmd === "set_pill_timer")?.args).toEqual({ timer: null });
    sentence(1);
    const pair = { key: "out-1", self: true, srcLang: "pt", src: "frase 1", dst: "sentence 1", same: false };
    await expect.poll(lastPill, WAIT).toEqual({ pair: { ...pair, mtPending: false, age: 0 }, live: null });
    const box = page.locator("[data-pill-captions]");
    await expect.poll(() => box.boundingBox(), WAIT).toMatchObject({ width: 180, height: 40 });
    // The page draws no caption of its own in the pill.
    expect(await page.locator("[data-island] [data-caption-row], [data-island] [data-caption-live]").count()).toBe(0);
    // The live line goes with the pair, which is now 4 s old; it closes once it stood still.
    await runFor(page, 4_000);
    h.push("vq://event", { direction: "out", event: { type: "partial", text: "e agora" } });
    const liveLine = { key: "live-out", self: true, srcLang: "pt", text: "e agora" };
    await expect
      .poll(lastPill, WAIT)
      .toEqual({ pair: { ...pair, mtPending: false, age: 4_000 }, live: { ...liveLine, closing: false } });
    await runFor(page, 1_300);
    await expect.poll(() => lastPill()?.live, WAIT).toEqual({ ...liveLine, closing: true });
    // The size let go later comes on its own.
    h.push("vq://pill-captions", { width: 120, height: 20 });
    await expect.poll(() => box.boundingBox(), WAIT).toMatchObject({ width: 120, height: 20 });
    // Where the box stands, told as it moves: the island, centred, narrowed around it.
    const r = (await box.boundingBox())!;
    await expect
      .poll(() => slots().at(-1)?.slot, WAIT)
      .toEqual({ x: r.x, y: r.y, width: 120, height: 20, scale: 1, opacity: 0.85 });
  });

  it("are drawn at the island's scale and opacity, and not at all once the island opens", async () => {
    const page = await live({ barScale: 1.5, barOpacity: 60 }, undefined, {
      set_pill_captions: { ok: { width: 100, height: 20 } },
    });
    sentence(1);
    await expect
      .poll(() => slots().at(-1)?.slot, WAIT)
      .toMatchObject({ width: 150, height: 30, scale: 1.5, opacity: 0.6 });
    await page.locator("[data-island]").click();
    await expect.poll(() => page.locator("[data-strip]").count(), WAIT).toBe(1);
    await expect.poll(() => slots().at(-1)?.slot, WAIT).toBeNull();
  });
});

describe("island captions", () => {
  it("the opened island keeps ended pairs in its history, ranks the three newest and marks the voice", async () => {
    const page = await live({ barCompact: "buttons", barAutoCollapseS: 0 });
    const strip = "[data-strip]";
    for (const seq of [1, 2, 3, 4]) {
      sentence(seq);
      // The sentence's time is when the page takes it: only then may the clock move.
      await expect.poll(() => page.locator(`${strip} [data-caption-row="out-${seq}"]`).count(), WAIT).toBe(1);
      await runFor(page, 1_000);
    }
    await expect
      .poll(() => opacities(page, strip), WAIT)
      .toEqual([
        ["out-1", "0.45"],
        ["out-2", "0.45"],
        ["out-3", "0.6"],
        ["out-4", "1"],
      ]);
    h.push("vq://event", { direction: "out", event: { type: "audio_start", seq: 4 } });
    const voice = page.locator(`${strip} [data-caption-row="out-4"] [title="${en["captions.voicePlaying"]}"]`);
    await expect.poll(() => voice.count(), WAIT).toBe(1);
    // Without an end, the voice is taken to play for 8 s.
    await runFor(page, 7_900);
    await drained(page);
    expect(await voice.count()).toBe(1);
    await runFor(page, 200);
    await expect.poll(() => voice.count(), WAIT).toBe(0);
    // Each pair fades on its own age and rank; one that ends joins the history at its opacity.
    await runFor(page, 16_900);
    await expect
      .poll(() => opacities(page, strip), WAIT)
      .toEqual([
        ["out-1", "0.45"],
        ["out-2", "0.225"],
        ["out-3", "0.45"],
        ["out-4", "1"],
      ]);
    await runFor(page, 3_000);
    await expect
      .poll(() => opacities(page, strip), WAIT)
      .toEqual([
        ["out-1", "0.45"],
        ["out-2", "0.45"],
        ["out-3", "0.45"],
        ["out-4", "0.25"],
      ]);
  });

  // A row mounted for each line laid out a new flag image per line, and the web engine kept
  // memory for every new image it painted: the web process grew for as long as captions flowed.
  it("the live line reuses one row, flag included, which rests unseen and takes no room between lines", async () => {
    const page = await live({ barCompact: "buttons", barAutoCollapseS: 0 });
    const partial = (text: string) => h.push("vq://event", { direction: "out", event: { type: "partial", text } });
    const liveText = () => page.locator("[data-caption-live]").evaluateAll((rows) => rows.map((r) => r.textContent));
    // A first sentence opens the strip.
    sentence(1);
    await expect.poll(() => page.locator('[data-strip] [data-caption-row="out-1"]').count(), WAIT).toBe(1);
    partial("frase um");
    await expect.poll(liveText, WAIT).toEqual([expect.stringContaining("frase um…")]);
    await page.locator("[data-caption-live] [data-flag]").evaluate((flag) => {
      (window as unknown as { firstFlag: Element }).firstFlag = flag;
    });
    sentence(2);
    await expect.poll(liveText, WAIT).toEqual([]);
    const rows = page.locator("[data-strip] [data-caption-pairs] > *");
    await expect.poll(() => rows.count(), WAIT).toBe(3);
    expect(await rows.nth(2).isVisible()).toBe(false);
    const [pairs, newest] = await page
      .locator('[data-strip] [data-caption-pairs], [data-strip] [data-caption-row="out-2"]')
      .evaluateAll((els) => els.map((el) => el.getBoundingClientRect().bottom));
    expect(pairs).toBe(newest);
    partial("frase dois");
    await expect.poll(liveText, WAIT).toEqual([expect.stringContaining("frase dois…")]);
    const same = await page
      .locator("[data-caption-live] [data-flag]")
      .evaluate((flag) => flag === (window as unknown as { firstFlag: Element }).firstFlag);
    expect(same).toBe(true);
  });
});

describe("flags", () => {
  it("are shown from a bitmap drawn once at their size, the same for every row that carries one", async () => {
    const page = await live({ barCompact: "buttons", barAutoCollapseS: 0 });
    sentence(1);
    const flag = page.locator('[data-strip] [data-caption-row="out-1"] img[data-flag]');
    await expect.poll(() => flag.getAttribute("src"), WAIT).toMatch(/^data:image\/png;/);
    const drawn = await flag.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight, img.width]);
    const px = Math.round(12 * (await page.evaluate(() => window.devicePixelRatio)));
    expect(drawn).toEqual([px, px, 12]);
    // A row made later takes the bitmap already drawn: no vector image even in its first frame.
    const first = await flag.getAttribute("src");
    h.push("vq://event", { direction: "out", event: { type: "partial", text: "agora" } });
    const next = page.locator("[data-caption-live] img[data-flag]");
    await expect.poll(() => next.count(), WAIT).toBe(1);
    expect(await next.getAttribute("src")).toBe(first);
  });
});

describe("island captions at length", () => {
  it("a flow of captions leaves no updates queued on components that did not render", async () => {
    const page = await live({});
    // A partial and a sentence in turn, as speech comes: the pill hands each over.
    for (let seq = 1; seq <= 120; seq++) {
      h.push("vq://event", {
        direction: "out",
        event: { type: "partial", text: `frase número ${seq} dita na chamada` },
      });
      await drained(page);
      h.push("vq://event", {
        direction: "out",
        event: { type: "sentence", seq, src: `frase ${seq}`, dst: `sentence ${seq}` },
      });
      await drained(page);
    }
    await expect.poll(() => lastPill()?.pair?.key, WAIT).toBe("out-120");
    await drained(page);
    // React keeps an update that changed nothing queued on its component until that component
    // renders again: count what waits in every hook of every component on the page.
    const queued = await page.evaluate(() => {
      type Hook = { queue?: { pending?: { next: unknown } | null } | null; next: Hook | null };
      type Fiber = { memoizedState: unknown; return: Fiber | null; tag: number };
      const fibers = new Set<Fiber>();
      for (const el of Array.from(document.querySelectorAll("*"))) {
        const key = Object.keys(el).find((k) => k.startsWith("__reactFiber$"));
        for (
          let f = key ? ((el as unknown as Record<string, Fiber>)[key] ?? null) : null;
          f && !fibers.has(f);
          f = f.return
        )
          fibers.add(f);
      }
      let count = 0;
      for (const f of fibers) {
        // Function components, plain or memoised, hold their hooks in a list.
        if (![0, 11, 14, 15].includes(f.tag)) continue;
        for (let hook = f.memoizedState as Hook | null; hook; hook = hook.next) {
          const last = hook.queue?.pending;
          if (!last) continue;
          let u = last.next as { next: unknown };
          for (count++; u !== last && count < 10_000; u = u.next as { next: unknown }) count++;
        }
      }
      return count;
    });
    expect(queued).toBeLessThan(20);
  });
});
