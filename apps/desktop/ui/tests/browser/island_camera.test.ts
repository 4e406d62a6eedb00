// The island's camera in Chromium against a scripted host: the card, the badge overlay drawn
// with the page's canvas, the picture delay, and camera time billed against the local stand-in
// for the web application.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import camEn from "../../src/i18n/tables/cam/en-US.json";
import { BackendServer, startBackend } from "../servers/backend";
import { IslandHarness } from "./island_harness";
import { drained } from "./served";
import { saveShot } from "./shots";

const WAIT = { timeout: 20_000, interval: 25 };
const ANON_KEY = "anon-key-of-the-local-test-server";
const EMAIL = "ana@example.com";
const base = {
  uiLocale: "en-US",
  onboardingDone: true,
  myLang: "pt",
  targetLang: "en",
  captionMode: "island",
  translateOut: true,
};
const status = (over: Record<string, unknown> = {}) => ({
  supported: true,
  installed: true,
  backend: "v4l2",
  enabled: true,
  state: "live",
  source: "camera",
  ...over,
});
const h = new IslandHarness();
let server: BackendServer;

beforeAll(async () => {
  await h.setUp();
  server = await startBackend();
  server.addAccount(EMAIL);
});
afterAll(async () => {
  await h.tearDown();
  await server?.close();
});
afterEach(() => h.closePages());
beforeEach(() => {
  server.received.length = 0;
  server.web.clear();
});

type Overlay = { rgba: number[] | null; width: number; height: number };
const overlays = () => h.calls("vcam_set_overlay") as Overlay[];

// The width of a badge pill as the page's canvas measures its text.
const pillWidth = (page: Page, text: string) =>
  page.evaluate((t) => {
    const ctx = document.createElement("canvas").getContext("2d")!;
    ctx.font =
      '600 21px "Segoe UI", "Segoe UI Variable", system-ui, "Noto Sans", "Microsoft YaHei", "Yu Gothic UI", "Malgun Gothic", "Nirmala UI", sans-serif';
    return Math.ceil(ctx.measureText(t).width) + 54;
  }, text);

async function expanded() {
  const page = await h.open();
  await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
  await expect.poll(h.connected, WAIT).toBe(true);
  await page.locator("[data-phase-dot]").click();
  await expect.poll(() => page.locator("[data-strip]").count(), WAIT).toBe(1);
  return page;
}

describe("camera overlay", () => {
  it("draws both badges 44 px high, the two pills plus 10 wide, then one, then clears", async () => {
    let stored: Record<string, unknown> = base;
    h.reset({
      get_settings: { ok: base },
      // As native code answers: the settings with the patch applied.
      save_settings_patch: (args) => ({ ok: (stored = { ...stored, ...(args as { patch: object }).patch }) }),
      get_state: { ok: { status: "running" } },
      vcam_status: { ok: status({ source: "own_avatar", avatarReady: true }) },
    });
    const page = await expanded();
    await expect.poll(() => overlays().length, WAIT).toBeGreaterThan(0);
    const two = overlays().at(-1)!;
    const [avatar, translation] = [
      await pillWidth(page, "AI-generated avatar"),
      await pillWidth(page, "AI translation"),
    ];
    expect([two.width, two.height]).toEqual([avatar + translation + 10, 44]);
    expect(two.rgba).toHaveLength(two.width * 44 * 4);
    // The first pill's fill at its middle row, away from the sparkle and the text: alpha 0.82.
    const at = (x: number, y: number) => two.rgba!.slice((y * two.width + x) * 4, (y * two.width + x) * 4 + 4);
    const fill = at(2, 22);
    expect(fill[3]).toBe(209);
    // Read back through premultiplied alpha: the colour within one step.
    fill.slice(0, 3).forEach((c, i) => expect(Math.abs(c - [10, 10, 14][i])).toBeLessThanOrEqual(1));
    expect(at(avatar + 5, 22)).toEqual([0, 0, 0, 0]);

    await page.locator("[data-camera-button]").click();
    await page.locator("[data-camera-card]").getByRole("switch", { name: camEn["cam.mode.badge"] }).click();
    await expect.poll(() => overlays().at(-1)?.width, WAIT).toBe(avatar);
    await expect.poll(() => h.calls("save_settings_patch"), WAIT).toContainEqual({ patch: { aiBadge: false } });
    h.push("vcam-status", status({ source: "camera" }));
    await expect.poll(() => overlays().at(-1), WAIT).toEqual({ rgba: null, width: 0, height: 0 });
  });
});

describe("camera delay", () => {
  it("sends the manual delay, nothing for a 30 ms change, the new value for 50 ms", async () => {
    const delayed = (ms: number) => ({ ...base, cameraDelay: { enabled: true, auto: false, manualMs: ms } });
    h.reset({
      get_settings: { ok: delayed(1_500) },
      get_state: { ok: { status: "running" } },
      vcam_status: { ok: status() },
    });
    const page = await h.open();
    // Before the settings and the engine arrive the camera is told 0.
    await expect.poll(() => h.calls("vcam_set_delay").at(-1), WAIT).toEqual({ ms: 1_500 });
    const before = h.calls("vcam_set_delay");
    await expect.poll(() => h.listening("vq://settings"), WAIT).toBe(true);
    // Drawn before the next: a send for 1,530 would come before the one for 1,550.
    h.push("vq://settings", delayed(1_530));
    await h.settled(page);
    await drained(page);
    h.push("vq://settings", delayed(1_550));
    await expect.poll(() => h.calls("vcam_set_delay"), WAIT).toEqual([...before, { ms: 1_550 }]);
  });
});

describe("camera card", () => {
  it("offers the install where the camera is not installed but can be, with the Linux error text", async () => {
    h.reset({
      get_settings: { ok: base },
      vcam_status: {
        ok: status({
          installed: false,
          enabled: false,
          state: "notInstalled",
          error: { code: "missing", support: "V-VC05" },
        }),
      },
      vcam_install: { ok: status({ enabled: false, state: "off" }) },
    });
    const page = await expanded();
    await page.locator("[data-camera-button]").click();
    const card = page.locator("[data-camera-card]");
    await expect.poll(() => card.textContent(), WAIT).toContain(camEn["cam.body.notInstalled"]);
    await saveShot(page, "island-camera-not-installed");
    expect(await card.locator("[data-cam-error]").textContent()).toContain(camEn["cam.err.missing.linux"]);
    expect(await card.locator("[data-cam-error]").textContent()).toContain("V-VC05");
    expect(await card.getByRole("switch", { name: camEn["cam.switch"] }).count()).toBe(0);
    await card.locator('[data-cam-action="install"]').click();
    await expect.poll(() => h.calls("vcam_install").length, WAIT).toBe(1);
    // The install's answer makes the camera switchable.
    await expect.poll(() => card.getByRole("switch", { name: camEn["cam.switch"] }).count(), WAIT).toBe(1);
    await card.getByRole("switch", { name: camEn["cam.switch"] }).click();
    await expect.poll(() => h.calls("vcam_set_enabled"), WAIT).toEqual([{ enabled: true }]);
    await saveShot(page, "island-camera-installed");
  });
});

describe("camera billing", () => {
  it("reports camera time on air; a refusal for minutes turns the camera off and opens the minutes notice", async () => {
    server.web.set("/api/translate/camera", { status: 402, body: { allowed: false, reason: "no_minutes" } });
    const session = JSON.stringify(server.sessionFor(EMAIL));
    h.reset({
      get_settings: { ok: base },
      app_info: { ok: { supabaseUrl: server.url, supabaseAnonKey: ANON_KEY, webUrl: server.url, releaseBuild: true } },
      kv_get: (args) => ({ ok: (args as { key: string }).key === "sb-127-auth-token" ? session : null }),
      vcam_status: { ok: status({ enabled: false, state: "off" }) },
      vcam_set_enabled: { ok: status({ enabled: false, state: "off" }) },
    });
    const page = await h.open();
    // On air once the account is ready (its balance asked for): the opening report goes out at once.
    await expect.poll(() => server.received.some((r) => r.path.startsWith("/api/translate/minutes")), WAIT).toBe(true);
    await expect.poll(() => h.listening("vcam-status"), WAIT).toBe(true);
    h.push("vcam-status", status());
    await expect.poll(() => h.calls("vcam_set_enabled"), WAIT).toEqual([{ enabled: false }]);
    // The opening report; the final one follows once the camera is off.
    const reports = server.received.filter((r) => r.path === "/api/translate/camera");
    expect(reports[0].body).toMatchObject({ total_s: 0 });
    expect(String((reports[0].body as { id: string }).id)).toMatch(/^[0-9a-f-]{36}$/);
    await expect.poll(() => page.locator('[data-notice="minutes"]').count(), WAIT).toBe(1);
    // The refusal's log event reaches the web application with the next flush, without the token.
    const logs = () => server.received.filter((r) => r.path === "/api/logs");
    await expect.poll(() => logs().length, WAIT).toBeGreaterThan(0);
    const shipped = logs().flatMap((r) => (r.body as { entries: { event: string; context: object }[] }).entries);
    expect(shipped).toContainEqual(
      expect.objectContaining({ event: "camera.blocked", context: { reason: "no_minutes" } }),
    );
    const token = (JSON.parse(session) as { access_token: string }).access_token;
    expect(logs()[0].auth).toBe(`Bearer ${token}`);
    expect(JSON.stringify(logs()[0].body)).not.toContain(token);
  });
});
