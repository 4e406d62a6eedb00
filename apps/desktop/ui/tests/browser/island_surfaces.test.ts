// The island's surfaces in Chromium against a scripted host: the bell, the meeting window,
// the call offer, the language card and the close menu.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import en from "../../src/i18n/tables/ui/en-US.json";
import { IslandHarness } from "./island_harness";
import { drained } from "./served";
import { saveShot } from "./shots";

const WAIT = { timeout: 20_000, interval: 25 };
const h = new IslandHarness();
const base = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island" };

beforeAll(() => h.setUp());
afterAll(() => h.tearDown());
afterEach(() => h.closePages());
beforeEach(() => h.reset({ get_settings: { ok: base } }));

async function expanded() {
  const page = await h.open();
  await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
  await expect.poll(h.connected, WAIT).toBe(true);
  await page.locator("[data-phase-dot]").click();
  await expect.poll(() => page.locator("[data-strip]").count(), WAIT).toBe(1);
  return page;
}

describe("bell", () => {
  it("shows server texts as plain text, reads through native code and opens a meeting", async () => {
    const at = Date.now() - 5_000;
    const list = [
      {
        id: "meeting:abc-defg-hij:1",
        kind: "meeting",
        at,
        read: false,
        params: { title: "<img src=x onerror=alert(1)>Board", time: "10:00", room: "abc-defg-hij" },
      },
      { id: "server:2026", kind: "server", at: at - 120_000, read: false, params: {} },
    ];
    h.reset({
      get_settings: { ok: { ...base, notifications: list } },
      notifications_update: (args) => {
        const { op, id } = args as { op: string; id: string | null };
        return { ok: op === "read" ? list.map((n) => (id === null || n.id === id ? { ...n, read: true } : n)) : [] };
      },
    });
    const page = await expanded();
    const bell = page.locator("[data-bell]");
    await expect.poll(() => bell.getAttribute("data-bell"), WAIT).toBe("2");
    await bell.click();
    const card = page.locator("[data-notifications]");
    await expect.poll(() => card.textContent(), WAIT).toContain("Board");
    expect(await card.locator("img").count()).toBe(0);
    await card.getByText(en["notif.markRead"]).click();
    await expect.poll(() => h.calls("notifications_update"), WAIT).toContainEqual({ op: "read", item: null, id: null });
    await expect.poll(() => bell.getAttribute("data-bell"), WAIT).toBe("0");
    await card.getByText(en["agenda.joinApp"]).click();
    await expect
      .poll(() => h.calls("open_meeting"), WAIT)
      .toEqual([{ room: "abc-defg-hij", url: "https://rooms.tolvera.com/abc-defg-hij?embed=app" }]);
  });
});

describe("meeting window", () => {
  it("shows the pill, asks before closing and stays on request; a closed meeting clears the question", async () => {
    h.reset({
      get_settings: { ok: base },
      meeting_status: {
        ok: { open: true, room: "abcd", since: Date.now() - 65_000, people: 2, muted: true, title: "Weekly" },
      },
      dock_state: { ok: { target: "Meet", candidate: "Meet", released: false } },
    });
    const page = await h.open();
    await expect.poll(() => page.locator("[data-meeting-pill]").textContent(), WAIT).toContain(en["meeting.in"]);
    await expect.poll(() => h.listening("vq://meeting-close", "vq://meeting"), WAIT).toBe(true);
    h.push("vq://meeting-close", null);
    const question = page.locator("[data-meeting-close]");
    await expect.poll(() => question.textContent(), WAIT).toContain("Weekly");
    await question.getByText(en["meeting.stay"]).click();
    await expect.poll(() => h.calls("focus_meeting").length, WAIT).toBe(1);
    await expect.poll(() => question.count(), WAIT).toBe(0);
    h.push("vq://meeting-close", null);
    await expect.poll(() => question.count(), WAIT).toBe(1);
    h.push("vq://meeting", { open: false });
    await expect.poll(() => question.count(), WAIT).toBe(0);
    await expect.poll(() => page.locator("[data-meeting-pill]").count(), WAIT).toBe(0);
  });

  it("the expanded meeting view undocks the island", async () => {
    h.reset({
      get_settings: { ok: base },
      meeting_status: { ok: { open: true, room: "abcd", since: Date.now(), people: 0, muted: false, title: "" } },
      dock_state: { ok: { target: "Meet", candidate: "Meet", released: false } },
    });
    const page = await h.open();
    await expect.poll(() => page.locator("[data-meeting-pill]").count(), WAIT).toBe(1);
    await page.locator("[data-phase-dot]").click();
    const view = page.locator("[data-meeting-view]");
    await expect.poll(() => view.textContent(), WAIT).toContain(en["meeting.captions.empty"]);
    await view.getByText(en["dock.release"]).click();
    await expect.poll(() => h.calls("undock_bar").length, WAIT).toBe(1);
  });
});

describe("call detection", () => {
  // The island open on a held clock, a calling program detected.
  async function openWithACall() {
    h.reset({ get_settings: { ok: base }, call_detect: { ok: { key: "zoom", speakerWrong: false, micWrong: false } } });
    const page = await h.open((p) => p.clock.install());
    // Time stands still but for runFor: the seconds a loaded machine spends in between do not count.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10_000);
    await page.clock.runFor(500);
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await page.locator("[data-phase-dot]").click();
    await expect.poll(() => h.calls("call_detect").length, WAIT).toBeGreaterThan(0);
    return page;
  }

  it("offers a call application after 20 s and keeps a dismissal", async () => {
    const page = await openWithACall();
    // The call is seen from when the page takes the first answer: only then may the clock move.
    await h.settled(page);
    await page.clock.runFor(18_000);
    await page.clock.runFor(1_000);
    // What the last answer drew is on screen before the offer's absence is read.
    await h.settled(page);
    await drained(page);
    expect(await page.locator("[data-call-offer]").count()).toBe(0);
    await page.clock.runFor(3_000);
    await expect.poll(() => page.locator("[data-call-offer]").count(), WAIT).toBe(1);
    await page.getByLabel(en["meet.detect.later"]).click();
    await expect.poll(() => page.locator("[data-call-offer]").count(), WAIT).toBe(0);
    await page.clock.runFor(9_000);
    expect(await page.locator("[data-call-offer]").count()).toBe(0);
  });

  it("its invite opens the room entry for the call", async () => {
    const page = await openWithACall();
    await h.settled(page);
    await page.clock.runFor(22_000);
    await expect.poll(() => page.locator("[data-call-offer]").count(), WAIT).toBe(1);
    await page.getByText(en["meet.detect.invite"]).click();
    await expect.poll(() => h.calls("open_window").length, WAIT).toBe(1);
  });
});

describe("language card", () => {
  it("a fourth other language shows the limit; hearing off sends only translateIn", async () => {
    h.reset({
      get_settings: {
        ok: { ...base, myLang: "en", targetLang: "", otherLangs: ["es", "fr", "de"], translateIn: true },
      },
    });
    const page = await h.open();
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await expect.poll(h.connected, WAIT).toBe(true);
    await page.locator("[data-lang-chip]").click();
    const home = page.locator('[data-lang-card="home"]');
    await expect.poll(() => home.count(), WAIT).toBe(1);
    // The other languages read as words apart, not run together.
    expect(await home.locator('[data-lang-row="other"]').textContent()).toContain("Spanish and French and German");
    await home.locator('[data-lang-row="other"]').click();
    const other = page.locator('[data-lang-card="other"]');
    await other.locator('[data-code="it"]').click();
    await expect.poll(() => other.locator("[data-lang-max]").textContent(), WAIT).toBe(en["lang.other.max"]);
    await other.getByText(en["lang.card.title"]).first().click();
    await expect.poll(() => home.count(), WAIT).toBe(1);
    await home.getByText(en["lang.in.off"]).click();
    await expect.poll(() => h.calls("save_settings_patch"), WAIT).toContainEqual({ patch: { translateIn: false } });
    expect(h.calls("save_settings_patch").some((c) => "otherLangs" in (c as { patch: object }).patch)).toBe(false);
    expect(h.calls("set_original_mode")).toEqual([]);
  });
});

describe("close menu", () => {
  it("hides the island and sets the opacity", async () => {
    const page = await expanded();
    await page.locator("[data-close-menu-button]").click();
    await page.locator('[data-menu-item="opacity"]').click();
    const slider = page.locator("[data-opacity] input[type=range]");
    await slider.fill("50");
    await expect.poll(() => h.calls("save_settings_patch"), WAIT).toContainEqual({ patch: { barOpacity: 50 } });
    await page.locator("[data-close-menu-button]").click();
    await page.locator('[data-menu-item="hide"]').click();
    await expect.poll(() => h.calls("hide_bar").length, WAIT).toBe(1);
  });
});

describe("tour and profile", () => {
  const demoUser = JSON.stringify({
    id: "demo-user",
    email: "demo@example.com",
    accessToken: "fake-badge",
    name: "Demo Person",
    avatarUrl: "",
  });
  const signedIn = (settings: Record<string, unknown>) =>
    h.reset({
      get_settings: { ok: { ...base, ...settings } },
      app_info: { ok: { version: "1.0.0" } },
      kv_get: (args) => ({ ok: (args as { key: string }).key === "mock-user" ? demoUser : null }),
    });

  it("a pending tour starts by itself, steps on and is recorded done when closed after a tip", async () => {
    signedIn({ tourState: "pending" });
    const page = await h.open();
    const tip = page.locator("[data-tour-tip]");
    await expect.poll(() => tip.getAttribute("data-tour-tip"), WAIT).toBe("1");
    expect(await tip.textContent()).toContain(en["tour.1.t"]);
    await tip.getByText(en["tour.next"]).click();
    await expect.poll(() => tip.getAttribute("data-tour-tip"), WAIT).toBe("2");
    await page.keyboard.press("Escape");
    await expect.poll(() => tip.count(), WAIT).toBe(0);
    await expect.poll(() => h.calls("save_settings_patch"), WAIT).toContainEqual({ patch: { tourState: "done" } });
    expect(h.calls("hide_bar")).toEqual([]);
  });

  it("in Arabic draws the tour's bubble inside the island, under its anchor, where it can be skipped", async () => {
    signedIn({ tourState: "pending", uiLocale: "ar" });
    const page = await h.open();
    const tip = page.locator("[data-tour-tip]");
    await expect.poll(() => tip.getAttribute("data-tour-tip"), WAIT).toBe("1");
    expect(await page.evaluate(() => document.documentElement.dir)).toBe("rtl");
    for (let shown = 0; shown < 3; shown++) {
      const step = await tip.getAttribute("data-tour-tip");
      const inside = await tip.evaluate((e) => {
        const card = e.firstElementChild!.getBoundingClientRect();
        const row = e.getBoundingClientRect();
        return card.left >= row.left && card.right <= row.right && card.right <= window.innerWidth;
      });
      expect([step, inside]).toEqual([step, true]);
      if (shown === 0) await saveShot(page, "island-tour-ar");
      await tip.locator("button").last().click();
      await expect.poll(() => tip.getAttribute("data-tour-tip"), WAIT).not.toBe(step);
    }
    expect(await tip.locator("button").first().isVisible()).toBe(true);
  });

  it("the language card's voice row opens the voice choice, and a pick names the voice there", async () => {
    signedIn({ tourState: "done" });
    const page = await h.open();
    await expect.poll(() => page.locator("[data-lang-chip]").isEnabled(), WAIT).toBe(true);
    await page.locator("[data-lang-chip]").click();
    const row = page.locator('[data-lang-row="voice"]');
    await expect.poll(() => row.isEnabled(), WAIT).toBe(true);
    await row.click();
    const card = page.locator('[data-lang-card="voice"]');
    await expect.poll(() => card.locator("[data-own-voice]").count(), WAIT).toBe(2);
    await card.locator('[data-own-voice="demo-voice-2"]').click();
    await expect
      .poll(() => card.locator('[data-own-voice="demo-voice-2"]').getAttribute("aria-selected"), WAIT)
      .toBe("true");
    await saveShot(page, "island-voice");
    await card.getByText(en["lang.card.title"]).first().click();
    await expect.poll(() => row.textContent(), WAIT).toContain("Demo voice (older)");
  });

  it("the profile card asks before signing out", async () => {
    signedIn({ tourState: "done" });
    const page = await h.open();
    await page.locator("[data-profile-button]").click();
    const card = page.locator("[data-profile-card]");
    await expect.poll(() => card.textContent(), WAIT).toContain("Demo Person");
    await card.getByText(en["account.signOut"], { exact: true }).click();
    await expect.poll(() => card.textContent(), WAIT).toContain(en["account.signOut.confirm"]);
    await card.getByText(en["account.signOut.cancel"]).click();
    await expect.poll(() => card.textContent(), WAIT).not.toContain(en["account.signOut.confirm"]);
  });
});
