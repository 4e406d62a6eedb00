// The island's own views in Chromium against a scripted host: push-to-talk listening, the
// power button's wave and usage timer, and panel heights from the monitor's work area.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import en from "../../src/i18n/tables/ui/en-US.json";
import { IslandHarness } from "./island_harness";

const WAIT = { timeout: 20_000, interval: 25 };
const h = new IslandHarness();
const base = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island" };
const running = { status: "running", micDb: -20, micVoice: true };
const monitor = (height: number, scaleFactor = 1) => ({
  ok: {
    name: "X",
    position: { x: 0, y: 0 },
    size: { width: 1920, height },
    workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height } },
    scaleFactor,
  },
});

beforeAll(() => h.setUp());
afterAll(() => h.tearDown());
afterEach(() => h.closePages());
beforeEach(() => h.reset({ get_settings: { ok: base } }));

describe("listening view", () => {
  it("shows the held keys in order, the partial on one line, and the release tail", async () => {
    h.reset({
      get_settings: { ok: { ...base, activation: "ptt", pttKeys: ["K", "Alt", "Ctrl"] } },
      get_state: { ok: { ...running, pttEnabled: true } },
    });
    const page = await h.open();
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await expect.poll(() => h.listening("vq://ptt", "vq://event"), WAIT).toBe(true);
    const view = page.locator("[data-listening]");
    expect(await view.count()).toBe(0);

    h.push("vq://ptt", { latched: true });
    await expect.poll(() => view.count(), WAIT).toBe(1);
    expect(await page.locator("[data-island]").getAttribute("data-view")).toBe("listening");
    expect(await view.textContent()).toContain(en["bar.status.listening"]);
    expect(await view.locator("[data-ptt-keys] kbd").allTextContents()).toEqual(["Ctrl", "Alt", "K"]);

    h.push("vq://event", {
      direction: "out",
      event: { type: "partial", text: `<b>bom</b>\ndia ${"x".repeat(10_000)}` },
    });
    const line = view.locator("[data-listening-line]");
    await expect.poll(() => line.textContent(), WAIT).toMatch(/^<b>bom<\/b> dia x+…$/);
    expect((await line.textContent())!.length).toBe(140);
    expect(await view.locator("b").count()).toBe(0);
    const box = await line.boundingBox();
    expect(box!.height).toBeLessThan(30);
    expect(await page.locator("[data-level-wave=voice]").count()).toBeGreaterThan(0);

    h.push("vq://ptt", { latched: false, releaseMs: 60_000 });
    await expect.poll(() => view.locator("[data-ptt-finishing]").textContent(), WAIT).toBe(en["bar.ptt.finishing"]);
  });
});

describe("power button", () => {
  it("carries the level wave and the usage timer while live, and neither when off", async () => {
    // The engine polls the status while running: the host answers what it last pushed.
    let status: Record<string, unknown> = { status: "idle" };
    const set = (s: Record<string, unknown>) => ((status = s), h.push("vq://state", s));
    h.reset({ get_settings: { ok: base }, get_state: () => ({ ok: status }) });
    const page = await h.open();
    await expect.poll(() => h.listening("vq://state", "vq://session"), WAIT).toBe(true);
    const power = page.locator("[data-power]");
    await expect.poll(() => power.isEnabled(), WAIT).toBe(true);
    expect(await power.locator("[data-level-wave]").count()).toBe(0);
    expect(await power.locator("[data-usage-meter]").count()).toBe(0);

    set({ ...running, micDb: -70, micVoice: false });
    h.push("vq://session", { direction: "out", state: "ready", src: "pt", dst: "en" });
    await expect.poll(() => power.getAttribute("data-power"), WAIT).toBe("live");
    await expect.poll(() => power.locator("[data-level-wave]").getAttribute("data-level-wave"), WAIT).toBe("quiet");
    // Its ticking digits are drawn by the program, over a box the page keeps exactly as wide as
    // their text: a tick makes no frame of the page.
    type Timer = {
      x: number;
      y: number;
      width: number;
      height: number;
      text: string;
      r: number;
      g: number;
      b: number;
      scale: number;
      opacity: number;
    };
    const timer = () => (h.calls("set_pill_timer").at(-1) as { timer: Timer | null } | undefined)?.timer;
    await expect.poll(() => timer()?.text, WAIT).toMatch(/^0:0[1-9]$/);
    expect(await power.locator("[data-usage-meter=timer]").textContent()).toBe("");
    const box = await power.locator("[data-timer-box]").evaluate((el) => {
      const text = document.createElement("span");
      text.textContent = el.parentElement!.getAttribute("data-shape");
      el.closest("[data-usage-meter]")!.append(text);
      const width = text.getBoundingClientRect().width;
      text.remove();
      const r = el.getBoundingClientRect();
      return { contain: getComputedStyle(el).contain, widthOff: Math.abs(width - r.width), x: r.left, y: r.top };
    });
    expect(box).toMatchObject({ contain: "strict", widthOff: 0 });
    expect(timer()).toMatchObject({ x: box.x, y: box.y, scale: 1, opacity: 0.85 });

    set(running);
    await expect.poll(() => power.locator("[data-level-wave]").getAttribute("data-level-wave"), WAIT).toBe("voice");
    set({ status: "idle" });
    await expect.poll(() => power.locator("[data-usage-meter]").count(), WAIT).toBe(0);
    await expect.poll(timer, WAIT).toBeNull();
    expect(await power.locator("[data-level-wave]").count()).toBe(0);
  });
});

describe("press on the island", () => {
  // A press, moves and a release on the island's own body (no control), each at a point of the
  // page (client) and of the screen.
  const press = (page: import("playwright-core").Page, points: { client: number; screen: number }[]) =>
    page.locator("[data-island]").evaluate((island, points) => {
      const at = (type: string, p: { client: number; screen: number }) =>
        island.dispatchEvent(
          new PointerEvent(type, {
            bubbles: true,
            button: 0,
            isPrimary: true,
            clientX: p.client,
            clientY: 40,
            screenX: p.screen,
            screenY: 400,
          }),
        );
      at("pointerdown", points[0]);
      for (const p of points.slice(1)) at("pointermove", p);
      at("pointerup", points[points.length - 1]);
    }, points);
  const drags = () => h.invoked.filter((i) => i.cmd === "plugin:window|start_dragging").length;

  it("toggles when the window moved under a still pointer, and drags when the pointer moved on the screen", async () => {
    const page = await h.open();
    const island = page.locator("[data-island]");
    await expect.poll(() => island.getAttribute("data-view"), WAIT).toBe("compact");
    await expect.poll(() => h.listening("vq://state"), WAIT).toBe(true);

    // The window re-centred 20 px while the pointer stayed put: a click.
    await press(page, [
      { client: 60, screen: 500 },
      { client: 40, screen: 500 },
    ]);
    await expect.poll(() => island.getAttribute("data-view"), WAIT).toBe("transcript");
    expect(drags()).toBe(0);

    // 6 px on the screen: a drag, and no toggle.
    await press(page, [
      { client: 60, screen: 500 },
      { client: 66, screen: 506 },
    ]);
    await expect.poll(drags, WAIT).toBe(1);
    expect(await island.getAttribute("data-view")).toBe("transcript");
  });

  it("undocks a docked island before dragging it, and only a docked one", async () => {
    for (const target of ["meeting", null]) {
      h.reset({ get_settings: { ok: base }, dock_state: { ok: { target, candidate: target, released: false } } });
      const page = await h.open();
      await expect.poll(() => page.locator("[data-island]").getAttribute("data-view"), WAIT).toBe("compact");
      await expect.poll(() => h.calls("dock_state").length, WAIT).toBe(1);
      await h.settled(page);
      await press(page, [
        { client: 60, screen: 500 },
        { client: 66, screen: 506 },
      ]);
      await expect.poll(drags, WAIT).toBe(1);
      const order = h.invoked
        .map((i) => i.cmd)
        .filter((c) => c === "undock_bar" || c === "plugin:window|start_dragging");
      expect(order, String(target)).toEqual(
        target ? ["undock_bar", "plugin:window|start_dragging"] : ["plugin:window|start_dragging"],
      );
      await h.closePages();
    }
  });
});

describe("panel height", () => {
  const pill = async (page: import("playwright-core").Page) =>
    page.locator("[data-pill]").evaluate((e) => (e as HTMLElement).offsetHeight);
  const expected = (workBottom: number, windowTop: number, pill: number) => {
    const top = 32 + pill + 8;
    return Math.max(220, Math.floor(Math.min(workBottom - windowTop - top - 40, 900 - top - 32)));
  };
  // The pill is measured with each look: it may still be taking its final height.
  const fits = (page: import("playwright-core").Page, workBottom: number, windowTop: number) => async () => {
    const shown = Number(await page.locator("[data-panel-max]").getAttribute("data-panel-max"));
    const want = expected(workBottom, windowTop, await pill(page));
    return shown === want ? "fits" : `${shown} instead of ${want}`;
  };

  it("follows the work area below the window, again after the window moves", async () => {
    let y = 100;
    h.reset({
      get_settings: { ok: base },
      "plugin:window|current_monitor": monitor(700),
      "plugin:window|outer_position": () => ({ ok: { x: 10, y } }),
    });
    const page = await h.open();
    await expect.poll(() => h.listening("window://moved"), WAIT).toBe(true);
    const max = page.locator("[data-panel-max]");
    await expect.poll(fits(page, 700, 100), WAIT).toBe("fits");
    expect(await max.getAttribute("data-panel-max")).not.toBe("560");

    y = 380;
    h.push("window://moved", { x: 10, y });
    await expect.poll(async () => Number(await max.getAttribute("data-panel-max")), WAIT).toBe(220);
    y = 0;
    h.push("window://moved", { x: 10, y });
    await expect.poll(fits(page, 700, 0), WAIT).toBe("fits");
  });

  it("falls back to the screen's free height when native code cannot say", async () => {
    h.reset({ get_settings: { ok: base }, "plugin:window|current_monitor": { error: "no monitor" } });
    const page = await h.open();
    await expect.poll(h.connected, WAIT).toBe(true);
    const avail = await page.evaluate(() => window.screen.availHeight);
    await expect.poll(fits(page, avail, 0), WAIT).toBe("fits");
  });

  it("keeps the window inside the free height when an opened island is taller", async () => {
    h.reset({
      get_settings: { ok: base },
      "plugin:window|current_monitor": monitor(420),
      "plugin:window|outer_position": { ok: { x: 0, y: 0 } },
    });
    const page = await h.open();
    await expect.poll(h.connected, WAIT).toBe(true);
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await page.locator("[data-island]").evaluate((e) => {
      const tall = document.createElement("div");
      tall.style.height = "900px";
      e.appendChild(tall);
    });
    // avail = 420 + 32; the request stops at avail - 64 - 2 plus the window's slack.
    await expect.poll(() => h.calls("set_bar_size").at(-1), WAIT).toMatchObject({ height: 452 - 2 });
  });
});

describe("language and locale at start", () => {
  // The system speaks `systemLang`; an own language left empty follows it, as native code's
  // session does, and the document takes the interface locale before any panel opens.
  it.each([
    ["", "en-US", "en", "EN→PT", "English", "en-US", "ltr"],
    ["ar", "pt-BR", "pt", "PT→EN", "البرتغالية (البرازيل)", "ar", "rtl"],
    ["en-US", "xx", "xx", "PT→EN", "Portuguese (Brazil)", "en-US", "ltr"],
  ])("uiLocale %j on a %s system", async (uiLocale, systemLocale, systemLang, chip, mineName, lang, dir) => {
    h.reset({
      get_settings: { ok: { ...base, uiLocale, myLang: "", targetLang: "en", otherLangs: [] } },
      app_info: { ok: { systemLocale, systemLang, platform: "linux" } },
    });
    const page = await h.open();
    const chipButton = page.locator("[data-lang-chip]");
    await expect.poll(() => chipButton.textContent(), WAIT).toBe(chip);
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual([
      lang,
      dir,
    ]);
    await chipButton.click();
    await expect.poll(() => page.locator("[data-lang-row=mine]").textContent(), WAIT).toContain(mineName);
  });
});

describe("idle words", () => {
  it("the idle pill offers to start and says how; once running, that it is ready", async () => {
    let status: Record<string, unknown> = { status: "idle" };
    h.reset({ get_settings: { ok: { ...base, barCompact: "buttons" } }, get_state: () => ({ ok: status }) });
    const page = await h.open();
    const hint = page.locator("[data-pill-hint]");
    await expect.poll(() => hint.textContent(), WAIT).toBe("Press to start translating");
    expect(await page.locator("[data-power-text]").textContent()).toBe("Start");
    await expect.poll(() => h.listening("vq://state"), WAIT).toBe(true);
    status = { ...running, micVoice: false };
    h.push("vq://state", status);
    h.push("vq://session", { direction: "out", state: "ready", src: "pt", dst: "en" });
    await expect.poll(() => hint.textContent(), WAIT).toBe("Ready: speak normally");
  });
});

describe("icons", () => {
  // Drawn from the bundle, never from a font: this machine, like many, has no emoji or symbol
  // font, where such characters come out as empty boxes.
  const SYMBOLS = /[\u2300-\u23FF\u2460-\u27BF\u2B00-\u2BFF\u25A0-\u25FF\u{1F000}-\u{1FFFF}\uFF00-\uFFEF]/u;

  it("the opened island draws every icon as an SVG and shows no symbol character", async () => {
    const page = await h.open();
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await page.locator("[data-pill-hint]").click();
    await expect.poll(() => page.locator("[data-strip]").count(), WAIT).toBe(1);
    const found = await page.evaluate((source) => {
      const symbols = new RegExp(source, "u");
      const island = document.querySelector("[data-island]")!;
      const bare = [...island.querySelectorAll("button")]
        .filter((b) => !(b.textContent ?? "").trim() && !b.querySelector("svg, img"))
        .map((b) => b.outerHTML.slice(0, 80));
      return {
        bare,
        symbols: (island.textContent ?? "").match(symbols),
        icons: island.querySelectorAll("svg[data-icon]").length,
      };
    }, SYMBOLS.source);
    expect(found.symbols).toBeNull();
    expect(found.bare).toEqual([]);
    expect(found.icons).toBeGreaterThanOrEqual(6);
  });
});
