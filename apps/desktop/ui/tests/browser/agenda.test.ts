// The built agenda window in Chromium, signed in against the local hosted-backend server.
// With TOLVERA_SHOTS set, its three views in pt-BR and ja are saved there as PNG files.
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BackendServer, startBackend } from "../servers/backend";
import { drained, exposedHostDouble, launchChromium, servePages, type ServedPages } from "./served";
import { saveShot } from "./shots";

const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });
const ANON_KEY = "anon-key-of-the-local-test-server";
const EMAIL = "ana@example.com";

let pages: ServedPages;
let browser: Browser;
let server: BackendServer;
let locale = "en-US";
let invoked: { cmd: string; args: Record<string, unknown> }[] = [];
let vault = new Map<string, string>();

function answer(cmd: string, args: Record<string, unknown>): unknown {
  switch (cmd) {
    case "app_info":
      return { supabaseUrl: server.url, supabaseAnonKey: ANON_KEY, webUrl: server.url, releaseBuild: true };
    case "get_settings":
      return { uiLocale: locale, myLang: "pt" };
    case "kv_get":
      return vault.get(args.key as string) ?? null;
    case "kv_set":
      vault.set(args.key as string, args.value as string);
      return null;
    default:
      return null;
  }
}

// Meetings of the current week, a live room, and one without anybody in it.
function stock() {
  const today = new Date();
  const at = (dayOffset: number, h: number, m = 0) =>
    new Date(today.getFullYear(), today.getMonth(), today.getDate() + dayOffset, h, m).toISOString();
  server.web.set("/api/rooms/upcoming", {
    status: 200,
    body: {
      meetings: [
        { id: "standup-01", title: "Daily stand-up", starts_at: at(0, 10), duration_min: 60 },
        { id: "review-02", title: "Design review", starts_at: at(0, 10, 30), duration_min: 60 },
        { id: "untitled-3", title: "", starts_at: at(0, 11, 30), duration_min: 30 },
        { id: "client-04", title: "Cliente Lisboa", starts_at: at(1, 14), duration_min: 45 },
      ],
    },
  });
  server.web.set("/api/rooms/live", {
    status: 200,
    body: {
      rooms: [
        { id: "live-room-1", title: "Sala aberta", owner_name: "Rita", participants: 3 },
        { id: "empty-room-2", title: "Nobody here", owner_name: "Bo", participants: 0 },
      ],
    },
  });
}

beforeAll(async () => {
  pages = await servePages("agenda.html");
  server = await startBackend();
  server.addAccount(EMAIL);
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  pages?.close();
  await server?.close();
});
beforeEach(() => {
  vault = new Map([["sb-127-auth-token", JSON.stringify(server.sessionFor(EMAIL))]]);
  invoked = [];
  server.web.clear();
  server.received.length = 0;
  stock();
});
afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

async function open(options: { timezoneId?: string; now?: string } = {}): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 980, height: 680 }, timezoneId: options.timezoneId });
  const page = await context.newPage();
  if (options.now) await page.clock.setFixedTime(new Date(options.now));
  await page.exposeFunction("__invoke", (cmd: string, args: Record<string, unknown>) => {
    invoked.push({ cmd, args });
    return { ok: answer(cmd, args) };
  });
  await page.addInitScript(exposedHostDouble("agenda"));
  await page.goto(`${pages.origin}/agenda.html`);
  await eventually(() => page.locator("[data-block]").count()).toBeGreaterThan(0);
  await drained(page);
  return page;
}

const received = (path: string) => server.received.filter((r) => r.method === "GET" && r.path.startsWith(path));

describe("agenda window", () => {
  it("asks for the visible range, hides empty live rooms and copies an untitled invitation", async () => {
    locale = "en-US";
    const page = await open();
    const ask = new URL(received("/api/rooms/upcoming")[0].path, server.url);
    const from = Date.parse(ask.searchParams.get("from") ?? "");
    const to = Date.parse(ask.searchParams.get("to") ?? "");
    expect(to - from).toBeGreaterThanOrEqual(7 * 86_400_000 - 3_600_000);
    expect(new Date(from).getDay()).toBe(0);
    await eventually(() => page.locator("[data-live-room]").count()).toBe(1);
    expect(await page.locator("[data-live]").textContent()).not.toContain("Nobody here");
    await page.locator('[data-block="untitled-3"]').click();
    await page.getByRole("button", { name: "Copy invitation" }).click();
    await eventually(() => invoked.filter((i) => i.cmd === "copy_text").length).toBe(1);
    expect(String(invoked.find((i) => i.cmd === "copy_text")?.args.text)).toMatch(
      /^Join the meeting Untitled meeting \(/,
    );
    await eventually(() => page.locator("[data-detail]").textContent()).toContain("Copied");
  });

  it("keeps the shown week's meetings when a slower answer for another week arrives", async () => {
    locale = "en-US";
    const page = await open();
    const shown = await page.locator("[data-block]").count();
    const upcoming = server.web.get("/api/rooms/upcoming")!;
    // The next week answers late and empty; back on this week the answer is prompt.
    server.web.set("/api/rooms/upcoming", { status: 200, body: { meetings: [] }, delayMs: 3_000 });
    const asked = received("/api/rooms/upcoming").length;
    await page.locator('[data-step="1"]').click();
    await eventually(() => received("/api/rooms/upcoming").length).toBeGreaterThan(asked);
    const next = received("/api/rooms/upcoming").at(-1)!.path;
    const slow = page.waitForResponse((r) => r.url().endsWith(next), { timeout: 20_000 });
    server.web.set("/api/rooms/upcoming", upcoming);
    await page.locator('[data-step="-1"]').click();
    await eventually(() => page.locator("[data-block]").count()).toBe(shown);
    await slow;
    await drained(page);
    expect(await page.locator("[data-block]").count()).toBe(shown);
  });

  it("scrolls many live rooms in their own row, the window no wider", async () => {
    locale = "pt-BR";
    const rooms = Array.from({ length: 25 }, (_, i) => ({
      id: `live-${i}`,
      title: `Sala ao vivo número ${i + 1}`,
      owner_name: "Rita",
      participants: i + 1,
    }));
    server.web.set("/api/rooms/live", { status: 200, body: { rooms } });
    const page = await open();
    await eventually(() => page.locator("[data-live-room]").count()).toBe(25);
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      strip: document.querySelector("[data-live-list]")!.scrollWidth,
      view: window.innerWidth,
    }));
    expect(widths.page).toBeLessThanOrEqual(widths.view);
    expect(widths.strip).toBeGreaterThan(widths.view);
    await page.locator("[data-live-room]:last-child button").scrollIntoViewIfNeeded();
    expect(await page.locator("[data-live-room]:last-child button").isVisible()).toBe(true);
  });

  it("places meetings by the wall clock on a clock-change week", async () => {
    locale = "pt-BR";
    const at = (d: string) => new Date(d).toISOString();
    server.web.set("/api/rooms/upcoming", {
      status: 200,
      body: {
        meetings: [
          { id: "spring-10", title: "Reunião das 10h", starts_at: at("2026-03-29T10:00:00+02:00"), duration_min: 60 },
          { id: "spring-late", title: "Fim do dia", starts_at: at("2026-03-29T23:30:00+02:00"), duration_min: 30 },
          { id: "monday-0030", title: "Madrugada", starts_at: at("2026-03-30T00:30:00+02:00"), duration_min: 30 },
        ],
      },
    });
    const page = await open({ timezoneId: "Europe/Berlin", now: "2026-03-29T10:30:00+02:00" });
    const top = (id: string) =>
      page.locator(`[data-block="${id}"]`).evaluate((e) => Math.round(parseFloat((e as HTMLElement).style.top)));
    expect(await top("spring-10")).toBe(10 * 52 + 1);
    const line = await page.locator("[data-now-line]").evaluate((e) => parseFloat((e as HTMLElement).style.top));
    expect(line).toBeCloseTo(10.5 * 52, 0);
    expect(await page.locator('[data-block="monday-0030"]').count()).toBe(1);
    await page.evaluate(() => document.querySelector("[data-time-grid] .overflow-y-auto")?.scrollTo(0, 8 * 52));
    await saveShot(page, "agenda-pt-BR-clock-change");
  });

  for (const lang of ["pt-BR", "ja"]) {
    it(`shows the week, day and month in ${lang}`, async () => {
      locale = lang;
      const page = await open();
      for (const view of ["week", "day", "month"] as const) {
        await page.locator(`[role="radio"]`).nth(["day", "week", "month"].indexOf(view)).click();
        await eventually(() => page.locator("[data-agenda]").getAttribute("data-view")).toBe(view);
        await eventually(() => page.locator("[data-block], [data-pill-meeting]").count()).toBeGreaterThan(0);
        if (view === "month") expect(await page.locator("[data-cell]").count()).toBe(42);
        // The grid opens on the current hour; the pictures show the morning's meetings.
        await page.evaluate(() => document.querySelector("[data-time-grid] .overflow-y-auto")?.scrollTo(0, 9 * 52));
        await saveShot(page, `agenda-${lang}-${view}`);
      }
    });
  }
});
