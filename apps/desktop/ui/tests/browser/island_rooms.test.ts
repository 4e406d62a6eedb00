// The island's part in rooms, in Chromium against a scripted host: received room links go to
// the rooms window, and a running room shows its pill, its view and the switch question.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import en from "../../src/i18n/tables/ui/en-US.json";
import { IslandHarness } from "./island_harness";

const WAIT = { timeout: 20_000, interval: 25 };
const h = new IslandHarness();
const base = { uiLocale: "en-US", onboardingDone: true, myLang: "pt", targetLang: "en", captionMode: "island" };
const link = (room: string, extra: Record<string, unknown> = {}) => ({
  room,
  hear: "",
  speak: "",
  go: false,
  invalid: false,
  ...extra,
});

// Links the native side holds until the page takes them, once.
function queued(...links: unknown[][]) {
  return () => ({ ok: links.shift() ?? [] });
}

beforeAll(() => h.setUp());
afterAll(() => h.tearDown());
afterEach(() => h.closePages());
beforeEach(() => h.reset({ get_settings: { ok: base } }));

const roster = {
  type: "roster",
  participants: [
    { participant_id: "me", display_name: "Nova Silva", hears: "pt", speaks: "pt", owner: true },
    { participant_id: "p2", display_name: "<b>Kai</b> Lee", hears: "en", speaks: "en", speaking: true },
  ],
};
const inRoom = {
  status: "running",
  sala: { room: "qqqq-rrrr", hears: "pt", speaks: "pt", owner: true, participantId: "me", roster },
};

describe("room links", () => {
  it("the later of two links queued before the island drains them opens the rooms window with its room", async () => {
    h.reset({
      get_settings: { ok: base },
      take_sala_links: queued([link("zzzz-yyyy"), link("abcd-efgh", { hear: "es" })]),
    });
    const page = await h.open();
    await expect
      .poll(() => h.calls("open_window"), WAIT)
      .toEqual([
        {
          kind: "sala",
          params: { kind: "call", mode: "join", room: "abcd-efgh", hear: "es", speak: "", invalid: false },
        },
      ]);
    // Also left for a rooms page that did not listen yet.
    const left = await page.evaluate(() => localStorage.getItem("vq.sala.handoff"));
    expect(JSON.parse(left ?? "{}").entry).toMatchObject({ room: "abcd-efgh" });
    // A later link arrives with its event.
    await expect.poll(() => h.listening("vq://sala-link"), WAIT).toBe(true);
    h.answers.take_sala_links = queued([link("ab", { invalid: true })]);
    h.push("vq://sala-link", null);
    await expect.poll(() => h.calls("open_window").length, WAIT).toBe(2);
    expect(h.calls("open_window")[1]).toEqual({
      kind: "sala",
      params: { kind: "call", mode: "join", room: "", hear: "", speak: "", invalid: true },
    });
  });

  it("in a room: the pill names who speaks as text, the view replaces the strip; its own room's link is ignored, another asks first", async () => {
    h.reset({ get_settings: { ok: base }, get_state: { ok: inRoom }, take_sala_links: queued([]) });
    const page = await h.open();
    const pill = page.locator("[data-sala-pill]");
    await expect.poll(() => pill.textContent(), WAIT).toContain(en["sala.status"]);
    await expect.poll(() => pill.textContent(), WAIT).toContain("<b>Kai</b>");
    expect(await page.locator("[data-power]").count()).toBe(0);
    // A room that starts opens the island on the room's view.
    const view = page.locator("[data-in-room]");
    await expect.poll(() => view.count(), WAIT).toBe(1);
    expect(await page.locator("[data-strip]").count()).toBe(0);
    expect(await view.locator("b").count()).toBe(0);

    // The room already running: nothing happens.
    await expect.poll(() => h.listening("vq://sala-link"), WAIT).toBe(true);
    const drained = h.calls("take_sala_links").length;
    h.answers.take_sala_links = queued([link("qqqq-rrrr")]);
    h.push("vq://sala-link", null);
    await expect.poll(() => h.calls("take_sala_links").length, WAIT).toBeGreaterThan(drained);
    // Another room: asked first.
    h.answers.take_sala_links = queued([link("abcd-efgh", { hear: "en" })]);
    h.push("vq://sala-link", null);
    const ask = page.locator("[data-switch]");
    await expect.poll(() => ask.textContent(), WAIT).toContain("abcd-efgh");
    expect(h.calls("open_window")).toEqual([]);
    await ask.getByRole("button", { name: en["sala.switch.go"] }).click();
    await expect
      .poll(() => h.calls("open_window"), WAIT)
      .toEqual([
        {
          kind: "sala",
          params: { kind: "call", mode: "join", room: "abcd-efgh", hear: "en", speak: "", invalid: false },
        },
      ]);
    await expect.poll(() => ask.count(), WAIT).toBe(0);
  });
});

describe("the tray's room items", () => {
  const entry = (kind: string, mode: string) => ({
    kind: "sala",
    params: { kind, mode, room: "", hear: "", speak: "", invalid: false },
  });

  it("open the entry in the rooms window only once the account is ready: a meeting without a call application", async () => {
    // The account context waits for the program's details.
    let release = (_: { ok: unknown }) => undefined as void;
    const held = new Promise<{ ok: unknown }>((r) => (release = r));
    h.reset({ get_settings: { ok: base }, take_sala_links: queued([]), app_info: () => held });
    await h.open();
    await expect.poll(() => h.listened, WAIT).toEqual(expect.arrayContaining(["vq://create-room", "vq://join-room"]));
    await expect.poll(() => h.calls("app_info").length, WAIT).toBeGreaterThan(0);
    h.push("vq://create-room", null);
    release({ ok: { version: "1.0.0" } });
    // Ready some time after the details arrive: the tray is clicked until the entry opens.
    await expect.poll(() => (h.push("vq://join-room", null), h.calls("open_window").length), WAIT).toBeGreaterThan(0);
    const opened = h.calls("open_window");
    expect(opened[0]).toEqual(entry("meeting", "join"));
    expect(opened.filter((c) => (c as { params: { mode: string } }).params.mode !== "join")).toEqual([]);
  });

  it("with a call application detected, create opens a call room", async () => {
    h.reset({
      get_settings: { ok: base },
      take_sala_links: queued([]),
      app_info: { ok: { version: "1.0.0" } },
      call_detect: { ok: { key: "zoom", speakerWrong: false, micWrong: false } },
    });
    const page = await h.open();
    await expect.poll(() => page.locator("[data-power]").isEnabled(), WAIT).toBe(true);
    await page.locator("[data-phase-dot]").click();
    // A second look at the call: the first answer has been taken in by then.
    await expect.poll(() => h.calls("call_detect").length, WAIT).toBeGreaterThan(1);
    await expect.poll(() => h.listening("vq://create-room"), WAIT).toBe(true);
    h.push("vq://create-room", null);
    await expect.poll(() => h.calls("open_window"), WAIT).toEqual([entry("call", "create")]);
  });
});
