// The island's phone in Chromium, signed in against the local hosted-backend server that stands
// in for the web application's phone side: dial, the call's room, hang up, the summary.
// With TOLVERA_SHOTS set, the views are saved there as PNG files to be looked at.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import ar from "../../src/i18n/tables/ui/ar.json";
import en from "../../src/i18n/tables/ui/en-US.json";
import { BackendServer, startBackend } from "../servers/backend";
import { IslandHarness } from "./island_harness";
import { saveShot as shot } from "./shots";

const WAIT = { timeout: 20_000, interval: 25 };
const ANON_KEY = "anon-key-of-the-local-test-server";
const EMAIL = "ana@example.com";
const base = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island" };
const h = new IslandHarness();
let server: BackendServer;

beforeAll(async () => {
  await h.setUp();
  server = await startBackend();
  const account = server.addAccount(EMAIL);
  server.rows.vq_profiles = [{ id: account.id, display_name: "Ana Lima", email: EMAIL }];
});
afterAll(async () => {
  await h.tearDown();
  await server?.close();
});
afterEach(() => h.closePages());
beforeEach(() => {
  server.phoneCalls.clear();
  server.received.length = 0;
  server.web.clear();
  const session = JSON.stringify(server.sessionFor(EMAIL));
  // The engine as native code keeps it: running in the call's room once it is started there.
  let engine: Record<string, unknown> = { status: "idle" };
  h.reset({
    get_state: () => ({ ok: engine }),
    stop_translation: () => ({ ok: (engine = { status: "idle" }) }),
    get_settings: { ok: base },
    app_info: { ok: { supabaseUrl: server.url, supabaseAnonKey: ANON_KEY, webUrl: server.url, releaseBuild: true } },
    kv_get: (args) => ({ ok: (args as { key: string }).key === "sb-127-auth-token" ? session : null }),
    start_sala: (args) => ({
      ok: (engine = { status: "running", room: (args as { join: { room: string } }).join.room }),
    }),
  });
});

const received = (method: string, path: string) =>
  server.received.filter((r) => r.method === method && r.path.startsWith(path));

async function dialer() {
  // Time flows as usual; the test moves it ahead where it waits for the page's own delays.
  const page = await h.open((p) => p.clock.install());
  await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
  await page.locator("[data-phase-dot]").click();
  const button = page.locator("[data-phone-button]");
  await expect.poll(() => button.count(), WAIT).toBe(1);
  await button.click();
  await expect.poll(() => page.locator("[data-phone-dialer]").count(), WAIT).toBe(1);
  return page;
}

describe("phone", () => {
  it("dials from the keypad into a room of its own, hangs up and sums the call up", async () => {
    const page = await dialer();
    const field = page.locator("[data-phone-number]");
    // Typed without a plus: it is put in front, the space dropped.
    await field.fill("11 98765");
    await expect.poll(() => field.inputValue(), WAIT).toBe("+1 (198) 765");
    expect(await page.locator("[data-phone-call]").isDisabled()).toBe(true);
    await field.fill("55 11 98765 4321");
    await expect.poll(() => field.inputValue(), WAIT).toBe("+55 11 98765-4321");
    await expect.poll(() => page.locator("[data-phone-who]").textContent(), WAIT).toContain("Brazil");
    await shot(page, "phone-dialer");
    await page.locator("[data-phone-call]").click();

    await expect.poll(() => received("POST", "/api/phone/calls").length, WAIT).toBe(1);
    expect(received("POST", "/api/phone/calls")[0].body).toEqual({
      to: "+5511987654321",
      remote_lang: "en",
      seller_lang: "pt",
      from: "num-1",
    });
    await expect.poll(() => h.calls("start_sala").length, WAIT).toBe(1);
    const join = (h.calls("start_sala")[0] as { join: Record<string, unknown> }).join;
    expect(join).toMatchObject({
      speaks: "pt",
      hears: "pt",
      role: "participant",
      callVoice: "original",
      owner: true,
    });
    expect(String(join.room)).toMatch(/^ph_/);
    h.push("vq://session", { direction: "room", state: "ready" });

    const view = page.locator("[data-phone-view]");
    await expect.poll(() => view.getAttribute("data-phase"), WAIT).toBe("calling");
    await shot(page, "phone-calling");
    const [id] = [...server.phoneCalls.keys()];
    server.phoneMove(id, "answered", { answered_at: new Date(Date.now() - 8_000).toISOString() });
    await expect.poll(() => view.getAttribute("data-phase"), WAIT).toBe("talking");
    await expect.poll(() => page.locator("[data-call-pill]").textContent(), WAIT).toMatch(/00:\d\d/);
    await shot(page, "phone-talking");

    await view.getByRole("button", { name: en["phone.hangup"] }).last().click();
    await expect.poll(() => received("POST", `/api/phone/calls/${id}/hangup`).length, WAIT).toBe(1);
    await expect.poll(() => h.calls("stop_translation").length, WAIT).toBe(1);
    const summary = page.locator("[data-phone-summary]");
    await expect.poll(() => summary.count(), WAIT).toBe(1);
    await expect.poll(() => summary.textContent(), WAIT).toContain(en["phone.end.title"]);
    await shot(page, "phone-summary");
    // A name being typed keeps the card; left alone it closes after 30 s.
    const name = summary.getByLabel(en["phone.end.save.name"]);
    await name.fill("Rita");
    await page.clock.fastForward(31_000);
    expect(await summary.count()).toBe(1);
    await name.fill("");
    await page.clock.fastForward(31_000);
    await expect.poll(() => summary.count(), WAIT).toBe(0);
  });

  it("in Arabic reads numbers left to right and keeps the keypad's telephone order", async () => {
    h.answers.get_settings = { ok: { ...base, uiLocale: "ar" } };
    const page = await dialer();
    expect(await page.evaluate(() => document.documentElement.dir)).toBe("rtl");
    // Each shown number: its plus drawn left of its last digit, whatever the text around it.
    const leftToRight = (selector: string) =>
      page.locator(selector).evaluateAll((all) =>
        all.map((e) => {
          const text = e.firstChild as Text;
          const at = (i: number) => {
            const r = document.createRange();
            r.setStart(text, i);
            r.setEnd(text, i + 1);
            return r.getBoundingClientRect().left;
          };
          return at(0) < at(text.length - 1);
        }),
      );
    const field = page.locator("[data-phone-number]");
    await field.fill("+1 212 555 1234");
    await expect.poll(() => field.inputValue(), WAIT).toBe("+1 (212) 555-1234");
    expect(await field.evaluate((e) => getComputedStyle(e).direction)).toBe("ltr");
    const x = (key: string) =>
      page.locator(`[data-keypad] [data-key="${key}"]`).evaluate((e) => e.getBoundingClientRect().x);
    expect((await x("1")) < (await x("3"))).toBe(true);
    await shot(page, "phone-dialer-ar");
    await page.locator("[data-phone-call]").click();
    await expect.poll(() => received("POST", "/api/phone/calls").length, WAIT).toBe(1);
    const [id] = [...server.phoneCalls.keys()];
    server.phoneMove(id, "answered", { answered_at: new Date(Date.now() - 8_000).toISOString() });
    await expect.poll(() => page.locator("[data-call-pill] [data-number]").count(), WAIT).toBe(1);
    await expect
      .poll(() => leftToRight("[data-call-pill] [data-number], [data-phone-who] [data-number]"), WAIT)
      .toEqual([true, true]);
    await shot(page, "phone-talking-ar");
    await page.locator("[data-phone-view]").getByRole("button", { name: ar["phone.hangup"] }).last().click();
    await expect.poll(() => page.locator("[data-phone-summary] [data-number]").count(), WAIT).toBe(1);
    expect(await leftToRight("[data-phone-summary] [data-number]")).toEqual([true]);
    await shot(page, "phone-summary-ar");
  });

  it("keeps the call button off for a destination whose tariff is closed", async () => {
    server.phoneTariffs["+4930123456789"] = { country: "DE", allowed: false, plan_minutes_per_call_minute: 2 };
    const page = await dialer();
    await page.locator("[data-phone-number]").fill("+49 30 123456789");
    await expect.poll(() => page.locator("[data-phone-who]").textContent(), WAIT).toContain("not available");
    expect(await page.locator("[data-phone-call]").isDisabled()).toBe(true);
  });
});
