// The island's settings panel in Chromium against a scripted host: native code opens it, and the
// settings window, Escape, its close button or a pop card close it; requests may aim it at a
// section or turn into the avatar picker.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import en from "../../src/i18n/tables/ui/en-US.json";
import { IslandHarness } from "./island_harness";
import { drained } from "./served";

const WAIT = { timeout: 20_000, interval: 25 };
const h = new IslandHarness();
const base = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island" };

beforeAll(() => h.setUp());
afterAll(() => h.tearDown());
afterEach(() => h.closePages());
beforeEach(() => h.reset({ get_settings: { ok: base } }));

describe("settings panel", () => {
  it("opens on the native request with the compact settings body and closes on every way out", async () => {
    const page = await h.open();
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await expect.poll(() => h.listening("vq://settings-panel", "vq://settings-shown"), WAIT).toBe(true);
    const panel = page.locator("[data-settings-panel]");
    const open = async () => {
      h.push("vq://settings-panel", null);
      await expect.poll(() => panel.count(), WAIT).toBe(1);
    };
    expect(await panel.count()).toBe(0);

    await open();
    expect(await page.locator("[data-island]").getAttribute("data-view")).toBe("transcript");
    expect(await panel.textContent()).toContain(en["bar.settings.panel"]);
    expect(await panel.locator('[data-testid="settings-body"]').count()).toBe(1);
    expect(await panel.locator('[data-testid="ui-lang"]').count()).toBe(1);
    await expect.poll(() => h.calls("hide_settings").length, WAIT).toBe(1);
    // Kept within the height the island computed for its cards.
    const room = Number(await page.locator("[data-panel-max]").getAttribute("data-panel-max"));
    expect((await panel.boundingBox())!.height).toBeLessThanOrEqual(room + 1);

    h.push("vq://settings-shown", null);
    await expect.poll(() => panel.count(), WAIT).toBe(0);

    await open();
    await page.keyboard.press("Escape");
    await expect.poll(() => panel.count(), WAIT).toBe(0);
    expect(await page.locator("[data-island]").getAttribute("data-view")).toBe("transcript");

    await open();
    await panel.locator("[data-settings-close]").click();
    await expect.poll(() => panel.count(), WAIT).toBe(0);

    await open();
    await page.locator("[data-lang-chip]").click();
    await expect.poll(() => page.locator('[data-lang-card="home"]').count(), WAIT).toBe(1);
    await expect.poll(() => panel.count(), WAIT).toBe(0);

    // The panel takes the slot from an open pop card in turn.
    await open();
    await expect.poll(() => page.locator('[data-lang-card="home"]').count(), WAIT).toBe(0);
  });

  it("shows the whole text of the language select in Portuguese, and no scroll bars of the page's own", async () => {
    h.reset({
      get_settings: { ok: { ...base, uiLocale: "" } },
      app_info: { ok: { systemLocale: "pt-BR", platform: "linux" } },
    });
    const page = await h.open();
    await expect.poll(() => h.listening("vq://settings-panel"), WAIT).toBe(true);
    h.push("vq://settings-panel", null);
    const select = page.locator('[data-settings-panel] [data-testid="ui-lang"]');
    await expect.poll(() => select.count(), WAIT).toBe(1);
    await expect.poll(() => page.evaluate(() => document.documentElement.lang), WAIT).toBe("pt-BR");
    const fit = await select.evaluate((e) => {
      const el = e as HTMLSelectElement;
      const style = getComputedStyle(el);
      const ctx = document.createElement("canvas").getContext("2d")!;
      ctx.font = style.font;
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text: el.selectedOptions[0].text, fits: ctx.measureText(el.selectedOptions[0].text).width <= room };
    });
    expect(fit).toEqual({ text: fit.text, fits: true });
    // A window still smaller than the island (native code catching up with a change of size)
    // has no page scroll of its own: a wheel over the window's edge moves nothing.
    await page.setViewportSize({ width: 420, height: 240 });
    await page.mouse.move(415, 235);
    await page.mouse.wheel(300, 300);
    await drained(page);
    expect(await page.evaluate(() => [window.scrollX, window.scrollY])).toEqual([0, 0]);
  });

  it("lands where the request aims: another window's avatar request, or the microphone section", async () => {
    // This build has no microphone section yet: one is put at the far end of the panel's body
    // as soon as the body appears, before the delayed scroll could look for it.
    const page = await h.open((p) =>
      p.addInitScript(() => {
        const w = window as unknown as { __picks: number };
        w.__picks = 0;
        window.addEventListener("vq-avatar-pick", () => w.__picks++);
        new MutationObserver(() => {
          const body = document.querySelector('[data-settings-panel] [data-testid="settings-body"]');
          if (!body || document.getElementById("vq-mic")) return;
          const spacer = document.createElement("div");
          spacer.style.height = "3000px";
          const mic = document.createElement("div");
          mic.id = "vq-mic";
          mic.textContent = "mic";
          body.append(spacer, mic);
        }).observe(document, { childList: true, subtree: true });
      }),
    );
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await expect.poll(() => h.listening("vq://settings-panel"), WAIT).toBe(true);
    const panel = page.locator("[data-settings-panel]");
    const picks = () => page.evaluate(() => (window as unknown as { __picks: number }).__picks);

    await page.evaluate(() => localStorage.setItem("vq-settings-focus", "avatar"));
    h.push("vq://settings-panel", null);
    await expect.poll(picks, WAIT).toBe(1);
    expect(await panel.count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("vq-settings-focus"))).toBeNull();

    // The request was used up: the next one opens the panel, unscrolled.
    h.push("vq://settings-panel", null);
    await expect.poll(() => panel.count(), WAIT).toBe(1);
    expect(await picks()).toBe(1);
    await panel.locator("[data-settings-close]").click();
    await expect.poll(() => panel.count(), WAIT).toBe(0);

    const calls = h.calls("hide_settings").length;
    await page.locator("[data-mic-chip]").click();
    await expect.poll(() => panel.count(), WAIT).toBe(1);
    await expect.poll(() => h.calls("hide_settings").length, WAIT).toBe(calls + 1);
    const inside = async () => {
      const box = (await panel.boundingBox())!;
      const mic = (await page.locator("#vq-mic").boundingBox())!;
      return mic.y >= box.y && mic.y < box.y + box.height;
    };
    await expect.poll(inside, WAIT).toBe(true);
  });
});
