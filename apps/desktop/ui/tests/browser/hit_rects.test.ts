// The click-through rectangles a page reports, in Debian's Chromium: a page that marks nothing
// reports the empty list once and then rests, and wakes when the document marks an element; a
// page whose marked rectangles stand still rests too, looks once at each change to the document,
// and wakes for what can move them.
import { resolve } from "node:path";
import { build } from "esbuild";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, serveBundle, type ServedPages } from "./served";

const UI = resolve(__dirname, "../..");
// Generous: the machine may be busy; a poll ends as soon as the condition holds.
const WAIT = { timeout: 20_000 };

let served: ServedPages;
let origin = "";
let browser: Browser;

beforeAll(async () => {
  const out = await build({
    stdin: {
      contents: `import { startHitRects } from "./src/pages/island/dom"; window.startHitRects = startHitRects;`,
      resolveDir: UI,
      loader: "ts",
    },
    bundle: true,
    write: false,
    format: "iife",
  });
  served = await serveBundle(out.outputFiles[0].text, '<body style="margin:0">');
  origin = served.origin;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  served?.close();
});

afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

// A page reporting its rectangles: what it sent, and how often it has looked at its document.
// No look while at rest within a test unless `restingLookMs` asks for one: only what wakes the
// page may bring a change in. `clock`: its time moves only by hand.
async function reportingPage(restingLookMs = 600_000, clock = false): Promise<Page> {
  const page = await browser.newPage();
  if (clock) await page.clock.install();
  await page.goto(origin);
  await page.evaluate((restingLookMs) => {
    const w = window as unknown as Record<string, any>;
    w.sent = [];
    w.looks = 0;
    const all = Document.prototype.querySelectorAll;
    Document.prototype.querySelectorAll = function (this: Document, s: string) {
      w.looks++;
      return all.call(this, s);
    } as typeof all;
    w.startHitRects(
      (rects: unknown) => (w.sent.push(JSON.stringify(rects)), Promise.resolve()),
      document,
      restingLookMs,
    );
  }, restingLookMs);
  return page;
}

// Resting: over half a second the page looked at its document at most once. (waitForFunction
// would take the promise itself for a truthy answer.)
async function rests(page: Page) {
  const deadline = Date.now() + WAIT.timeout;
  const halfSecond = () =>
    page.evaluate(
      () =>
        new Promise<boolean>((done) => {
          const w = window as unknown as { looks: number };
          const at = w.looks;
          setTimeout(() => done(w.looks - at <= 1), 500);
        }),
    );
  while (!(await halfSecond())) if (Date.now() > deadline) throw new Error("the page never came to rest");
}
const sentNow = (page: Page, rects: unknown) =>
  page.waitForFunction((c) => (window as unknown as { sent: string[] }).sent.includes(c), JSON.stringify(rects), WAIT);

const sent = (page: Page) => page.evaluate(() => (window as unknown as { sent: string[] }).sent);
const looks = (page: Page) => page.evaluate(() => (window as unknown as { looks: number }).looks);

describe("click-through rectangles", () => {
  it("rest while nothing is marked, wake for a marked element and rest again once it is gone", async () => {
    const page = await reportingPage();
    await page.waitForFunction(() => (window as unknown as { sent: string[] }).sent.length === 1, undefined, WAIT);
    expect(await sent(page)).toEqual(["[]"]);
    // Resting: a second of 80 ms ticks would have looked a dozen times.
    const before = await looks(page);
    await page.waitForTimeout(1_000);
    expect((await looks(page)) - before).toBeLessThanOrEqual(1);

    await page.evaluate(() => {
      const el = document.createElement("div");
      el.id = "card";
      el.style.cssText = "position:absolute;left:10px;top:20px;width:30px;height:40px";
      document.body.append(el);
      el.setAttribute("data-hit", "");
    });
    await sentNow(page, [{ x: 8, y: 18, w: 34, h: 44 }]);

    // Marked, it follows the element's moves on its tick.
    await page.evaluate(() => void (document.getElementById("card")!.style.left = "100px"));
    await sentNow(page, [{ x: 98, y: 18, w: 34, h: 44 }]);

    await page.evaluate(() => document.getElementById("card")!.remove());
    await page.waitForFunction(() => (window as unknown as { sent: string[] }).sent.at(-1) === "[]", undefined, WAIT);
    await rests(page);
    await page.close();
  });

  it("rest while the marked rectangles stand still, and wake for the document, the pointer and animations", async () => {
    const page = await reportingPage();
    await page.evaluate(() => {
      const style = document.createElement("style");
      style.textContent = "#bar{position:absolute;left:10px;top:10px;width:100px;height:20px} #bar:hover{width:150px}";
      document.head.append(style);
      const el = document.createElement("div");
      el.id = "bar";
      el.setAttribute("data-island", "");
      document.body.append(el);
    });
    await sentNow(page, [{ x: 8, y: 8, w: 104, h: 24 }]);
    await rests(page);

    // A change to the document: one look follows it.
    await page.evaluate(() => void (document.getElementById("bar")!.style.top = "40px"));
    await sentNow(page, [{ x: 8, y: 38, w: 104, h: 24 }]);
    await rests(page);

    // Text replaced inside it, as captions do three times a second: a look each, no tick.
    const atText = await looks(page);
    for (const text of ["a", "b", "c"]) {
      await page.evaluate((t) => void (document.getElementById("bar")!.textContent = t), text);
      await page.waitForTimeout(200);
    }
    expect((await looks(page)) - atText).toBeLessThanOrEqual(4);
    expect((await sent(page)).at(-1)).toBe(JSON.stringify([{ x: 8, y: 38, w: 104, h: 24 }]));

    // The pointer over it: the hover rule widens it with no change to the document.
    await page.mouse.move(50, 50);
    await sentNow(page, [{ x: 8, y: 38, w: 154, h: 24 }]);
    await rests(page);

    // A running animation keeps it looking, past the second after which it would rest.
    await page.evaluate(() => {
      const style = document.createElement("style");
      style.textContent = "@keyframes fade { from { opacity: 1 } to { opacity: 0.5 } }";
      document.head.append(style);
      document.getElementById("bar")!.style.animation = "fade 60s";
    });
    await page.waitForTimeout(1_500);
    const before = await looks(page);
    await page.waitForTimeout(1_500);
    expect((await looks(page)) - before).toBeGreaterThanOrEqual(5);
    await page.close();
  });

  it("at rest, look once a second with nothing new, and once for each change of a page that changes every half second", async () => {
    const page = await reportingPage(1_000, true);
    await page.evaluate(() => {
      const el = document.createElement("div");
      el.id = "meter";
      el.style.cssText = "position:absolute;left:10px;top:10px;width:60px;height:20px";
      el.setAttribute("data-island", "");
      document.body.append(el);
    });
    // The ticks see it stand still and rest: a second with a single look. The sends that let
    // them rest are answered in real time, later on a loaded machine.
    let resting = await looks(page);
    for (let s = 0, lastSecond = Infinity; s < 30 && lastSecond !== 1; s++) {
      await page.clock.runFor(1_000);
      const now = await looks(page);
      lastSecond = now - resting;
      resting = now;
    }
    await page.clock.runFor(5_000);
    // A look may fall on either edge of a window, the rest having begun at a moment real time
    // chose: one look of slack, where looking twice a second would be ten.
    const restingLooks = (await looks(page)) - resting;
    expect(restingLooks).toBeGreaterThanOrEqual(5);
    expect(restingLooks).toBeLessThanOrEqual(6);

    // A timer's text every half second: the look after each change is the only one, the resting
    // clock waits a second after it. Counted from the second change: the resting clock's look
    // may fall due before the first change's own look has put it back.
    const tick = (t: string) => page.evaluate((text) => void (document.getElementById("meter")!.textContent = text), t);
    await tick("0:00");
    await page.clock.runFor(500);
    const changing = await looks(page);
    for (let n = 1; n < 10; n++) {
      await tick(`0:0${n}`);
      await page.clock.runFor(500);
    }
    const changingLooks = (await looks(page)) - changing;
    expect(changingLooks).toBeGreaterThanOrEqual(9);
    expect(changingLooks).toBeLessThanOrEqual(10);
    expect((await sent(page)).at(-1)).toBe(JSON.stringify([{ x: 8, y: 8, w: 64, h: 24 }]));
    await page.close();
  });
});
